// The enrolment broker, the agents' files, the Codex catalogue and the setup
// scripts' quoting of outside values.
#include "internal/codingagents/codingagents.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace halyx::codingagents {
namespace {

namespace json = boost::json;

struct FakeClock {
  timex::Time now = timex::Time::from_unix_milli(1700000000000);
};

TEST(Broker, CodesAreSingleUseAndExpire) {
  auto clock = std::make_shared<FakeClock>();
  Broker broker({.TTL = std::chrono::minutes(15), .Now = [clock] { return clock->now; }});
  Enrollment e{.Agent = "codex", .ModelName = "m", .ContextLength = 10};
  auto minted = broker.Mint(e);
  ASSERT_TRUE(minted.has_value());
  EXPECT_EQ(minted->code.size(), 60u);
  EXPECT_TRUE(minted->code.starts_with("quav_halyx_agent_"));
  EXPECT_EQ(minted->expiresAt, clock->now + std::chrono::minutes(15));
  EXPECT_EQ(*broker.Verify(minted->code), e);
  EXPECT_EQ(*broker.Verify(minted->code), e);
  std::string changed = minted->code;
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  for (std::string_view bad : {std::string_view(changed), std::string_view()}) {
    EXPECT_TRUE(errs::is(broker.Verify(bad).error(), ErrEnrollmentInvalid));
  }
  EXPECT_EQ(*broker.Consume(minted->code), e);
  EXPECT_TRUE(errs::is(broker.Consume(minted->code).error(), ErrEnrollmentInvalid));
  EXPECT_TRUE(errs::is(broker.Verify(minted->code).error(), ErrEnrollmentInvalid));

  auto later = broker.Mint(e);
  clock->now = later->expiresAt;  // expiry equal to now: already invalid
  EXPECT_TRUE(errs::is(broker.Verify(later->code).error(), ErrEnrollmentInvalid));
}

TEST(Broker, SixteenPendingAtMostAndOneRedeemOfConcurrentConsumers) {
  auto clock = std::make_shared<FakeClock>();
  Broker broker({.Now = [clock] { return clock->now; }});
  std::vector<std::string> codes;
  for (int i = 0; i < 16; i++) {
    auto m = broker.Mint({.Agent = "codex"});
    ASSERT_TRUE(m.has_value());
    codes.push_back(m->code);
    clock->now = clock->now + std::chrono::seconds(1);
  }
  EXPECT_TRUE(errs::is(broker.Mint({.Agent = "codex"}).error(), ErrEnrollmentLimit));
  // The first code expires: room for one more.
  clock->now = timex::Time::from_unix_milli(1700000000000) + std::chrono::minutes(15);
  EXPECT_TRUE(broker.Mint({.Agent = "codex"}).has_value());

  std::atomic<int> won{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; i++) racers.emplace_back([&] { won += broker.Consume(codes[5]).has_value(); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(broker.RevokeAll(), 15u);
  Broker failing({.RandRead = [](unsigned char*, size_t) { return false; }});
  EXPECT_FALSE(failing.Mint({.Agent = "codex"}).has_value());
}

TEST(ConfigFiles, PerAgentPathsModesAndInertValues) {
  RenderParams p{.Agent = "codex", .BaseURL = "http://h:3939", .Token = "tok", .ModelName = "a\"b\\c\nd\x01", .ContextLength = 4096};
  auto codex = ConfigFiles(p);
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0].Path, "~/.halyx-agents/codex/config.toml");
  EXPECT_EQ(codex[0].Mode, "0644");
  EXPECT_EQ(codex[1], (File{"~/.halyx-agents/codex/halyx-token", "0600", "tok"}));
  EXPECT_EQ(codex[0].Content,
            "model_catalog_json = \"__HALYX_HOME__/.halyx-agents/codex/catalog.json\"\n"
            "model_provider = \"halyx\"\n"
            "model = \"a\\\"b\\\\c\\nd\\u0001\"\n"
            "\n[model_providers.halyx]\n"
            "name = \"Quav Halyx\"\n"
            "base_url = \"http://h:3939/v1\"\n"
            "wire_api = \"responses\"\n"
            "env_key = \"HALYX_API_KEY\"\n"
            "stream_idle_timeout_ms = 900000\n");
  p.Agent = "codex-app";
  auto app = ConfigFiles(p);
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].Path, "~/.codex/config.toml");
  EXPECT_EQ(app[0].Mode, "0600");
  EXPECT_NE(app[0].Content.find("experimental_bearer_token = \"tok\"\n"), std::string::npos);
  EXPECT_NE(app[0].Content.find("codex-app/catalog.json"), std::string::npos);
  p.Agent = "claude-code";
  auto claude = ConfigFiles(p);
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].Path, "~/.halyx-agents/claude-code/settings.json");
  auto doc = json::parse(claude[0].Content);
  EXPECT_EQ(doc.at("env").at("ANTHROPIC_MODEL").as_string(), p.ModelName);
  EXPECT_EQ(doc.at("env").at("CLAUDE_CODE_MAX_CONTEXT_TOKENS").as_string(), "4096");
  EXPECT_TRUE(claude[0].Content.starts_with("{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://h:3939\",\n"));
  EXPECT_TRUE(claude[0].Content.ends_with("\n  }\n}\n"));
}

TEST(Catalog, ResponsesModelsByFirstAliasOnce) {
  auto model = [](std::string id, std::vector<std::string> aliases, json::value context,
                  std::vector<std::string> families = {"openai.responses"}) {
    domain::Model m;
    m.ID = std::move(id);
    m.Aliases = std::move(aliases);
    m.EndpointFamilies = std::move(families);
    if (!context.is_null()) m.Metadata["contextLength"] = context;
    return m;
  };
  auto entries = BuildCatalog({model("p/one", {"one", "uno"}, 8192), model("p/two", {"one"}, 1),
                               model("p/chat", {}, 5, {"openai.chat_completions"}), model("p/zero", {}, 0),
                               model("p/text", {}, "big"), model("p/float", {}, 1000.9)});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Slug, "one");
  EXPECT_EQ(entries[0].ContextWindow, 8192);
  EXPECT_EQ(entries[1].Slug, "p/zero");
  EXPECT_EQ(entries[1].ContextWindow, DefaultContextLength);
  EXPECT_EQ(entries[1].Priority, 1);
  EXPECT_EQ(entries[2].ContextWindow, DefaultContextLength);
  EXPECT_EQ(entries[3].ContextWindow, 1000);
  auto doc = json::parse(CatalogJSON(entries));
  const auto& first = doc.at("models").at(0).as_object();
  EXPECT_EQ(first.begin()->key(), "slug");
  EXPECT_EQ(first.at("truncation_policy").at("limit").as_int64(), 10000);
  EXPECT_TRUE(first.at("upgrade").is_null());
  EXPECT_EQ(json::parse(CatalogJSON({})).at("models").as_array().size(), 0u);
}

TEST(SetupScripts, OutsideValuesAreQuotedForEachShell) {
  SetupScriptParams p{.BaseURL = "http://h:3939",
                      .enrollment = {.Agent = "codex", .ModelName = "it's \"x\"", .ContextLength = 1},
                      .Code = "quav_halyx_agent_abc"};
  std::string sh = RenderSetupScript(p);
  EXPECT_NE(sh.find("HALYX_MODEL='it'\\''s \"x\"'\n"), std::string::npos) << sh.substr(0, 600);
  EXPECT_NE(sh.find("HALYX_CODE='quav_halyx_agent_abc'\n"), std::string::npos);
  // The files travel encoded: no raw configuration text in the script.
  EXPECT_EQ(sh.find("model_provider"), std::string::npos);
  EXPECT_NE(sh.find("halyx_write_file \"$HOME/.halyx-agents/codex/config.toml\" 0644 '"), std::string::npos);
  std::string ps = RenderSetupScriptPowerShell(p);
  EXPECT_NE(ps.find("$HalyxModel = 'it''s \"x\"'\n"), std::string::npos);
  EXPECT_NE(ps.find("Write-HalyxFile '.halyx-agents/codex/halyx-token' '"), std::string::npos);
  EXPECT_EQ(powerShellQuote("a'b"), "'a''b'");
}

// The PowerShell script runs nowhere here: its whole text is pinned, so a
// change to it is a deliberate one (HALYX_UPDATE_GOLDEN=1 rewrites the file).
TEST(SetupScripts, PowerShellScriptMatchesItsGoldenText) {
  SetupScriptParams p{.BaseURL = "http://box.tail.ts.net:3939",
                      .enrollment = {.Agent = "codex", .ModelName = "coder 'x'", .ContextLength = 32768},
                      .Code = "quav_halyx_agent_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"};
  std::string got = RenderSetupScriptPowerShell(p);
  std::string path = std::filesystem::path(__FILE__).parent_path() / "testdata" / "setup_codex.ps1";
  if (std::getenv("HALYX_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

}  // namespace
}  // namespace halyx::codingagents
