#include "internal/toolgateway/toolgateway.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/mcpwire/mcpwire.h"
#include "internal/toolstore/fixture_test.h"

namespace halyx::toolgateway {
namespace {

using toolstore::testutil::bg;

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether the process is gone or a zombie waiting for its parent.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return true;
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

bool eventually_ended(int pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (process_ended(pid)) return true;
    std::this_thread::yield();
  }
  return false;
}

std::string text_of(const ToolResult& r) {
  const auto* content = r.find("content");
  if (content == nullptr || content->items().empty()) return "";
  const auto* text = content->items()[0].find("text");
  return text ? text->text() : "";
}

class ToolGatewayTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  std::shared_ptr<credentials::MemoryVault> vault = credentials::NewMemoryVault();
  std::string starts = db.dir.path() + "/starts";
  std::atomic<bool> blocked{false};
  std::atomic<int> catalog_changes{0};

  ManagerOptions options() {
    ManagerOptions o;
    o.CheckLocalCommand = [this](const domain::ToolIntegration&) -> errs::Status {
      if (blocked) return errs::fail(ErrLocalCommandBlocked);
      return {};
    };
    o.OnCatalogChanged = [this] { ++catalog_changes; };
    o.TerminateGrace = std::chrono::milliseconds(200);
    return o;
  }

  domain::ToolIntegration put(std::string id, std::vector<std::string> args, std::string credential_ref = "") {
    domain::ToolIntegration i;
    i.ID = std::move(id);
    i.Name = i.ID;
    i.Transport = std::string(domain::ToolTransportStdio);
    i.Command = HALYX_FAKE_MCP_STDIO;
    args.insert(args.begin(), {"--starts", starts});
    i.Args = std::move(args);
    i.CredentialRef = std::move(credential_ref);
    i.Enabled = true;
    i.CreatedAt = i.UpdatedAt = timex::Time::from_unix(1700000000);
    EXPECT_TRUE(store->PutToolIntegration(bg, i).has_value());
    return i;
  }
};

TEST(GatewayToolMapping, KeepsServableToolsOnly) {
  struct Case {
    std::string upstream;
    bool maps;
    std::string input_schema;
  };
  std::string long_name(125, 'a');
  Case cases[] = {
      {R"({"name":"echo","inputSchema":{"type":"object"}})", true, R"({"type":"object"})"},
      {R"({"name":"bad name","inputSchema":{"type":"object"}})", false, ""},
      {R"({"name":"x","inputSchema":[]})", false, ""},
      {R"({"name":"x"})", false, ""},
      // The id "it." + 125 bytes is 128 bytes; one more is too long.
      {R"({"name":")" + long_name + R"(","inputSchema":{}})", true, "{}"},
      {R"({"name":")" + long_name + R"(b","inputSchema":{}})", false, ""},
      {R"({"name":"h","inputSchema":{"properties":{"q":{"type":"string","x-mcp-header":"Q"}}}})", true,
       R"({"properties":{"q":{"type":"string"}}})"},
  };
  for (const auto& c : cases) {
    auto v = rawjson::parse(c.upstream);
    ASSERT_TRUE(v.has_value()) << c.upstream;
    auto tool = gatewayTool("it", *v);
    EXPECT_EQ(tool.has_value(), c.maps) << c.upstream;
    if (tool) EXPECT_EQ(tool->InputSchema, c.input_schema) << c.upstream;
  }
}

TEST_F(ToolGatewayTest, ListsToolsAndSharesOneProcessPerIntegrationAndToken) {
  Manager m(store, vault, options());
  auto integration = put("fake", {});
  auto listing = m.ListConfiguredTools(bg, {integration});
  ASSERT_EQ(listing.Tools.size(), 6u);
  EXPECT_EQ(listing.Tools[0].ID, "fake.echo");
  EXPECT_TRUE(listing.Unavailable.empty());
  EXPECT_EQ(catalog_changes.load(), 1);
  EXPECT_EQ(lines_of(starts).size(), 1u);  // the probe's own process

  integration.CallerTokenID = "tok_a";
  // A held call and a second call in flight at once travel over one process.
  std::thread held([&] {
    auto r = m.Call(bg, integration, "hold", "{}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text_of(*r), "released");
  });
  auto echoed = m.Call(bg, integration, "echo", R"({"text":"hi"})");
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(text_of(*echoed), "hi");
  // The release waits at the server until the held call has arrived there.
  ASSERT_TRUE(m.Call(bg, integration, "release", R"({"count":1})").has_value());
  held.join();
  EXPECT_EQ(lines_of(starts).size(), 2u);

  auto other = integration;
  other.CallerTokenID = "tok_b";
  ASSERT_TRUE(m.Call(bg, other, "echo", R"({"text":"b"})").has_value());
  EXPECT_EQ(lines_of(starts).size(), 3u);
  EXPECT_EQ(m.localSessionCount(), 2);

  // Forgetting a token retires only its sessions.
  m.ForgetToken("tok_b");
  ASSERT_TRUE(m.Call(bg, integration, "echo", R"({"text":"a"})").has_value());
  EXPECT_EQ(lines_of(starts).size(), 3u);

  auto pids = lines_of(starts);
  ASSERT_TRUE(m.Close(bg).has_value());
  for (const auto& pid : pids) EXPECT_TRUE(eventually_ended(std::stoi(pid))) << pid;
}

TEST_F(ToolGatewayTest, ServerSeesOnlySafeEnvironmentAndItsSecrets) {
  ASSERT_EQ(::setenv("HALYX_TEST_PROVIDER_KEY", "sk-secret", 1), 0);
  SecretConfig secret;
  secret.Environment = {{"PATH", "/opt/tools"}, {"TOOL_TOKEN", "t0k"}};
  auto text = EncodeSecret(secret);
  ASSERT_TRUE(text.has_value());
  auto sec = credentials::NewSecret(*text);
  ASSERT_TRUE(sec.has_value());
  ASSERT_TRUE(vault->Store(bg, IntegrationCredentialRef("envs"), *sec).has_value());
  Manager m(store, vault, options());
  auto integration = put("envs", {}, IntegrationCredentialRef("envs"));
  struct Case {
    std::string name, want;
  } cases[] = {{"HALYX_TEST_PROVIDER_KEY", "<unset>"}, {"TOOL_TOKEN", "t0k"}, {"PATH", "/opt/tools"},
               {"HOME", std::getenv("HOME") ? std::getenv("HOME") : "<unset>"}};
  for (const auto& c : cases) {
    auto r = m.Call(bg, integration, "env", R"({"name":")" + c.name + R"("})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(text_of(*r), c.want) << c.name;
  }
  ::unsetenv("HALYX_TEST_PROVIDER_KEY");
}

TEST_F(ToolGatewayTest, MessageLinesAreBoundedAtEightMebibytes) {
  Manager m(store, vault, options());
  auto integration = put("big", {});
  auto exact = m.Call(bg, integration, "sized", R"({"bytes":8388608})");
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  auto over = m.Call(bg, integration, "sized", R"({"bytes":8388609})");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(errs::is(over.error(), mcpwire::ErrMessageTooLarge)) << over.error().message();
  // The broken session is gone; the next call starts a new server.
  auto again = m.Call(bg, integration, "echo", R"({"text":"ok"})");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(lines_of(starts).size(), 2u);
}

TEST_F(ToolGatewayTest, ServerExitingMidCallFailsTheCallAndTheNextCallStartsAnew) {
  Manager m(store, vault, options());
  auto integration = put("dies", {"--exit-on-call"});
  auto r = m.Call(bg, integration, "echo", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::is(r.error(), mcpwire::ErrConnectionClosed)) << r.error().message();
  ASSERT_FALSE(m.Call(bg, integration, "echo", "{}").has_value());
  EXPECT_EQ(lines_of(starts).size(), 2u);
  EXPECT_FALSE(m.Call(bg, integration, "echo", "not json").has_value());
  EXPECT_EQ(lines_of(starts).size(), 2u);
}

TEST_F(ToolGatewayTest, ServerIgnoringItsClosedInputIsInterruptedAndItsGroupKilled) {
  std::string child = db.dir.path() + "/child";
  auto integration = put("stubborn", {"--ignore-eof", "--spawn-child", child});
  {
    Manager m(store, vault, options());
    ASSERT_TRUE(m.Call(bg, integration, "echo", "{}").has_value());
    ASSERT_TRUE(m.Close(bg).has_value());
  }
  auto pids = lines_of(starts);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually_ended(std::stoi(pids[0])));
  auto child_pid = lines_of(child);
  ASSERT_EQ(child_pid.size(), 1u);
  EXPECT_TRUE(eventually_ended(std::stoi(child_pid[0])));
}

TEST_F(ToolGatewayTest, PolicyChangeKillsRunningServersAndRefusesNewOnes) {
  Manager m(store, vault, options());
  auto integration = put("pol", {});
  ASSERT_TRUE(m.Call(bg, integration, "echo", "{}").has_value());
  auto pid = std::stoi(lines_of(starts).at(0));
  blocked = true;
  m.EnforceLocalCommandPolicy();
  EXPECT_TRUE(eventually_ended(pid));
  auto r = m.Call(bg, integration, "echo", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::is(r.error(), ErrLocalCommandBlocked));
  EXPECT_TRUE(m.ListConfiguredTools(bg, {integration}).Tools.empty());
}

TEST_F(ToolGatewayTest, ChangedIntegrationRetiresItsSessionAndRefreshesItsTools) {
  Manager m(store, vault, options());
  auto integration = put("chg", {});
  ASSERT_TRUE(m.Call(bg, integration, "echo", "{}").has_value());
  auto changed = put("chg", {"--tools", "2"});
  changed.UpdatedAt = timex::Time::from_unix(1700000100);
  ASSERT_TRUE(store->PutToolIntegration(bg, changed).has_value());
  auto r = m.Call(bg, changed, "t1", "{}");
  ASSERT_FALSE(r.has_value());  // the fake answers its generated tools with an error
  EXPECT_EQ(lines_of(starts).size(), 2u);
  EXPECT_EQ(m.ListConfiguredTools(bg, {changed}).Tools.size(), 8u);
  // The caller's copy must match the stored record.
  EXPECT_FALSE(m.Call(bg, integration, "echo", "{}").has_value());
}

TEST_F(ToolGatewayTest, AtMost64LocalSessionsLiveAtOnce) {
  Manager m(store, vault, options());
  auto integration = put("many", {});
  for (int i = 0; i < maxLocalSessions; ++i) {
    integration.CallerTokenID = "tok_" + std::to_string(i);
    ASSERT_TRUE(m.Call(bg, integration, "echo", "{}").has_value()) << i;
  }
  EXPECT_EQ(m.localSessionCount(), maxLocalSessions);
  integration.CallerTokenID = "tok_over";
  auto over = m.Call(bg, integration, "echo", "{}");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(errs::is(over.error(), ErrLocalSessionLimit));
  // A retired session counts until its server has ended; then its place is free.
  m.ForgetToken("tok_0");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.localSessionCount() == maxLocalSessions && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(m.localSessionCount(), maxLocalSessions - 1);
  EXPECT_TRUE(m.Call(bg, integration, "echo", "{}").has_value());
  ASSERT_TRUE(m.Close(bg).has_value());
  EXPECT_EQ(m.localSessionCount(), 0);
}

TEST_F(ToolGatewayTest, CatalogueOfMoreThan256ToolsFailsTheProbe) {
  Manager m(store, vault, options());
  auto fits = put("fits", {"--tools", "250"});
  auto over = put("over", {"--tools", "251"});
  auto listing = m.ListConfiguredTools(bg, {fits, over});
  EXPECT_EQ(listing.Tools.size(), 256u);
  EXPECT_EQ(listing.Unavailable, std::vector<std::string>{"over"});
  auto r = m.ListIntegrationTools(bg, over);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errs::is(r.error(), errCatalogTooLarge));
  EXPECT_EQ(m.ResolveCachedToolName(fits, "hlx_fits__echo"), std::optional<std::string>("fits.echo"));
}

}  // namespace
}  // namespace halyx::toolgateway
