#include "internal/toolgateway/remote.h"

#include <gtest/gtest.h>

#include "internal/mcpwire/mcpwire.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolstore/fixture_test.h"
#include "testing/fakemcpremote/fakemcpremote.h"

namespace halyx::toolgateway {
namespace {

using toolstore::testutil::bg;

std::string textOf(const ToolResult& r) {
  const auto* content = r.find("content");
  if (content == nullptr || content->items().empty()) return "";
  const auto* t = content->items()[0].find("text");
  return t ? t->text() : "";
}

class RemoteTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  std::shared_ptr<credentials::MemoryVault> vault = credentials::NewMemoryVault();

  domain::ToolIntegration remote(const std::string& url) {
    SecretConfig secret;
    secret.Headers = {{"X-Api-Key", "k-123"}};
    auto text = EncodeSecret(secret);
    auto sec = credentials::NewSecret(*text);
    EXPECT_TRUE(vault->Store(bg, IntegrationCredentialRef("rem"), *sec).has_value());
    domain::ToolIntegration i;
    i.ID = "rem";
    i.Name = "Remote";
    i.Transport = std::string(domain::ToolTransportStreamableHTTP);
    i.URL = url;
    i.CredentialRef = IntegrationCredentialRef("rem");
    i.Enabled = true;
    i.CreatedAt = i.UpdatedAt = timex::Time::from_unix(1700000000);
    return i;
  }
};

TEST_F(RemoteTest, ListsAndCallsOverBothProtocols) {
  struct Case {
    bool modern, sse;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "modern " << c.modern << " sse " << c.sse);
    testing::FakeMCPRemote fake({.modern = c.modern, .sse = c.sse});
    Manager m(store, vault);
    auto integration = remote(fake.url());
    auto tools = m.ListIntegrationTools(bg, integration);
    ASSERT_TRUE(tools.has_value()) << tools.error().message();
    ASSERT_EQ(tools->size(), 1u);
    // Clients see the schema without the header annotation.
    EXPECT_EQ(tools->front().InputSchema, R"({"type":"object","properties":{"region":{"type":"string"}}})");
    auto r = m.Call(bg, integration, "lookup", R"({"region":"eu west"})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(textOf(*r), "region eu west");
    auto unknown = m.Call(bg, integration, "missing", "{}");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(errs::is(unknown.error(), ErrToolNotFound)) << unknown.error().message();
    auto seen = fake.requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& h : seen) EXPECT_EQ(h.get("X-Api-Key"), "k-123");
    if (c.modern) {
      EXPECT_EQ(seen.front().get("Mcp-Method"), "server/discover");
      EXPECT_EQ(seen.front().get("Mcp-Protocol-Version"), "2026-07-28");
    }
  }
}

TEST_F(RemoteTest, RefusalsOfTheServer) {
  struct Case {
    testing::FakeMCPRemote::Options options;
    const errs::Error* want;
    std::string text;
  } cases[] = {
      {{.status = 401}, &ErrAuthenticationRequired, ""},
      {{.status = 403}, &ErrAuthenticationRequired, ""},
      {{.status = 500}, nullptr, "remote MCP returned HTTP 500"},
      {{.redirect = "http://127.0.0.1:1/elsewhere"}, &errMCPRedirect, ""},
  };
  for (const auto& c : cases) {
    testing::FakeMCPRemote fake(c.options);
    Manager m(store, vault);
    auto integration = remote(fake.url());
    auto r = m.ListIntegrationTools(bg, integration);
    ASSERT_FALSE(r.has_value());
    if (c.want) {
      EXPECT_TRUE(errs::is(r.error(), *c.want)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.text);
    }
    if (c.options.status == 401) {
      EXPECT_EQ(m.AuthenticationRequiredIntegrationsForToken(bg, "tok"), std::vector<std::string>{});
    }
  }
}

TEST(ToolParameterHeaders, AnnotatedArgumentsBecomeHeaders) {
  auto schema = [](std::string type, std::string annotation, std::string second = "") {
    std::string props = R"({"a":{"type":")" + type + R"(","x-mcp-header":")" + annotation + R"("}})";
    if (!second.empty()) props.insert(props.size() - 1, R"(,"b":{"type":"string","x-mcp-header":")" + second + R"("})");
    auto v = rawjson::parse(R"({"properties":)" + props + "}");
    EXPECT_TRUE(v.has_value()) << props;
    return v ? *v : rawjson::Value::object();
  };
  struct Case {
    rawjson::Value schema;
    std::string arguments;
    std::string header;  // Mcp-Param-* value, or the error text
    bool ok;
  } cases[] = {
      {schema("string", "Region"), R"({"a":"eu west"})", "eu west", true},
      {schema("string", "Region"), R"({"a":" lead"})", "=?base64?IGxlYWQ=?=", true},
      {schema("string", "Region"), R"({"a":"é"})", "=?base64?w6k=?=", true},
      {schema("integer", "Region"), R"({"a":3.0})", "3", true},
      {schema("integer", "Region"), R"({"a":-9007199254740991})", "-9007199254740991", true},
      {schema("integer", "Region"), R"({"a":3.5})", "tool header argument must be a safe integer", false},
      {schema("integer", "Region"), R"({"a":9007199254740992})", "tool header argument must be a safe integer", false},
      {schema("boolean", "Region"), R"({"a":"yes"})", "tool header argument must be a boolean", false},
      {schema("object", "Region"), "", "remote MCP tool header annotation requires a primitive schema", false},
      {schema("string", "X-Id", "x-id"), "", "remote MCP tool has duplicate header annotations", false},
      {schema("string", "Bad Name"), "", "remote MCP tool has an invalid header annotation", false},
      {schema("string", "Region"), "[1]", "tool arguments are invalid", false},
  };
  for (const auto& c : cases) {
    auto h = toolParameterHeaders(c.schema, c.arguments);
    ASSERT_EQ(h.has_value(), c.ok) << c.arguments << " " << (h ? "" : h.error().message());
    if (c.ok) {
      EXPECT_EQ(h->get("Mcp-Param-Region"), c.header) << c.arguments;
    } else {
      EXPECT_EQ(h.error().message(), c.header);
    }
  }
}

TEST(EventStream, TheLastResponseWins) {
  struct Case {
    std::string body;
    std::string want;  // the result's "n", or empty for a failure
  } cases[] = {
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":\"a\"}}\n\n",
       "a"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":\"a\"}}\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"n\":\"b\"}}",
       "b"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\r\ndata: \"result\":{\"n\":\"c\"}}\r\n\r\n", "c"},
      {": comment only\n\n", ""},
  };
  for (const auto& c : cases) {
    auto env = envelopeFromSSE(c.body);
    if (c.want.empty()) {
      EXPECT_FALSE(env.has_value()) << c.body;
      continue;
    }
    ASSERT_TRUE(env.has_value()) << c.body;
    ASSERT_TRUE(env->result.has_value());
    EXPECT_EQ(env->result->find("n")->text(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace halyx::toolgateway
