#include <gtest/gtest.h>

#include "internal/toolstore/fixture_test.h"

namespace halyx::toolstore::tool_gateway_tests {
namespace {

using namespace store;
using testutil::at;
using testutil::bg;
using testutil::ToolTestStore;

domain::ToolIntegration remote(std::string id) {
  domain::ToolIntegration t;
  t.ID = id;
  t.Name = "Remote " + id;
  t.Transport = "streamable_http";
  t.URL = "https://mcp.example.test/" + id;
  t.Enabled = true;
  t.CreatedAt = at("2026-03-01T10:00:00Z");
  t.UpdatedAt = at("2026-03-01T10:00:00Z");
  return t;
}

domain::AuditEvent audit(std::string id) {
  return domain::AuditEvent{
      id, "tool_profile.updated", "tool_profile", "p", "local_token", "tok", "req", at("2026-03-01T00:00:00Z"), {}};
}

TEST(ToolIntegrations, RefusalsNameTheFirstFailedCheckAndWriteNothing) {
  ToolTestStore ts;
  struct Case {
    std::string name;
    std::function<void(domain::ToolIntegration&)> change;
    std::string detail;
  } cases[] = {
      {"blank name", [](auto& t) { t.Name = " \t"; }, "id and name are required"},
      {"transport", [](auto& t) { t.Transport = "http"; }, "unsupported transport"},
      {"auth mode", [](auto& t) { t.AuthMode = "oauth"; }, "unsupported authentication mode"},
      {"per-token stdio",
       [](auto& t) {
         t.Transport = "stdio";
         t.Command = "mcp-server";
         t.AuthMode = "per_token";
       },
       "per-token sign-in requires a remote integration"},
      {"blank url", [](auto& t) { t.URL = "   "; }, "url is required"},
      {"stdio without command",
       [](auto& t) {
         t.Transport = "stdio";
         t.Command = "";
       },
       "command is required"},
      {"no update time", [](auto& t) { t.UpdatedAt = timex::Time(); }, "timestamps are required"},
  };
  for (const auto& tc : cases) {
    auto t = remote("r1");
    tc.change(t);
    auto st = ts.tools.PutToolIntegration(bg, t);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(errs::is(st.error(), ErrToolIntegrationInvalid)) << tc.name;
    EXPECT_EQ(st.error().message(), "invalid tool integration: " + tc.detail) << tc.name;
  }
  EXPECT_EQ(ts.raw().one("select count(*) from tool_integrations"), "0");

  // The per-token case with no auth mode passes and is stored as shared.
  auto local = remote("l1");
  local.Transport = "stdio";
  local.URL = "";
  local.Command = "mcp-server";
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, local));
  EXPECT_EQ(ts.raw().one("select auth_mode from tool_integrations"), "shared");
}

TEST(ToolIntegrations, AnUpsertKeepsTheFirstCreationAndAbsentListsReadBackEmpty) {
  ToolTestStore ts;
  auto t = remote("r1");
  t.HeaderNames = std::vector<std::string>{};
  t.EnvironmentNames = std::vector<std::string>{"TOKEN"};
  t.CredentialRef = "credential://tool-integration/r1";
  t.CallerTokenID = "tok-1";
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, t));
  EXPECT_EQ(ts.raw().one("select args_json, header_names_json, environment_names_json from tool_integrations"),
            "null|[]|[\"TOKEN\"]");

  auto again = t;
  again.Name = "Renamed";
  again.AuthMode = "per_token";
  again.RecordInputs = true;
  again.CreatedAt = at("2026-04-01T00:00:00Z");
  again.UpdatedAt = at("2026-04-01T00:00:00Z");
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, again));
  auto found = ts.tools.FindToolIntegration(bg, "r1");
  ASSERT_TRUE(found && *found) << (found ? "missing" : found.error().message());
  EXPECT_EQ((*found)->Name, "Renamed");
  EXPECT_EQ((*found)->AuthMode, "per_token");
  EXPECT_TRUE((*found)->RecordInputs);
  EXPECT_EQ((*found)->CreatedAt, at("2026-03-01T10:00:00Z"));
  EXPECT_EQ((*found)->UpdatedAt, at("2026-04-01T00:00:00Z"));
  EXPECT_FALSE((*found)->Args.has_value());
  EXPECT_EQ((*found)->CredentialRef, "credential://tool-integration/r1");
  EXPECT_EQ((*found)->CallerTokenID, "");
  // Empty and absent lists alike stay out of the record's JSON; no secret reference in it.
  auto json = jsonx::encode(**found);
  EXPECT_EQ(json.find("headerNames"), std::string::npos) << json;
  EXPECT_EQ(json.find("credential"), std::string::npos) << json;

  EXPECT_FALSE(*ts.tools.FindToolIntegration(bg, "nope"));
  EXPECT_FALSE(*ts.tools.FindToolProfile(bg, "nope"));
  EXPECT_FALSE(*ts.tools.FindToolTokenSignIn(bg, "r1", "nope"));
}

TEST(ToolIntegrations, AnUnreadableRowFailsTheWholeList) {
  ToolTestStore ts;
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, remote("a")));
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, remote("b")));
  ts.raw().exec("update tool_integrations set args_json = '[1,' where id = 'b'");
  auto list = ts.tools.ListToolIntegrations(bg);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("decode json: ")) << list.error().message();
  EXPECT_EQ(ts.raw().one("select args_json from tool_integrations where id = 'b'"), "[1,");
}

TEST(AcceptedTools, SixteenNewestFingerprintsStayPerTool) {
  ToolTestStore ts;
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, remote("r1")));
  std::vector<domain::AcceptedTool> batch;
  for (int i = 0; i < 17; ++i) {
    batch.push_back(
        {"r1", "r1.search", fmt::format("fp-{:02}", i), at("2026-03-01T10:00:00Z") + std::chrono::minutes(i)});
  }
  batch.push_back({"r1", "r1.fetch", "fp-x", at("2026-03-01T09:00:00Z")});
  ASSERT_TRUE(ts.tools.PutAcceptedTools(bg, batch));
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select count(*) from tool_accepted_versions where tool_id = 'r1.search'"), "16");
  EXPECT_EQ(raw.one("select count(*) from tool_accepted_versions where fingerprint = 'fp-00'"), "0");

  // Accepting a stored fingerprint again only moves its time.
  ASSERT_TRUE(ts.tools.PutAcceptedTools(bg, {{"r1", "r1.fetch", "fp-x", at("2026-05-01T00:00:00Z")}}));
  EXPECT_EQ(raw.one("select count(*), accepted_at from tool_accepted_versions where tool_id = 'r1.fetch'"),
            "1|2026-05-01T00:00:00Z");
  auto listed = ts.tools.ListAcceptedTools(bg, "r1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 17u);
  EXPECT_EQ(listed->front().ToolID, "r1.fetch");
}

TEST(AcceptedTools, OneBadEntryRefusesTheWholeList) {
  ToolTestStore ts;
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, remote("r1")));
  auto t0 = at("2026-03-01T10:00:00Z");
  // "*" needs no fingerprint; any other tool does.
  auto st = ts.tools.PutAcceptedTools(bg, {{"r1", "*", "", t0}, {"r1", "r1.search", " ", t0}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::is(st.error(), ErrAcceptedToolInvalid));
  EXPECT_EQ(st.error().message(), "invalid accepted tool: fingerprint is required");
  st = ts.tools.PutAcceptedTools(bg, {{"r1", "*", "", t0}, {"r1", "r1.search", "fp", timex::Time()}});
  EXPECT_EQ(st.error().message(), "invalid accepted tool: integration, tool, and accepted_at are required");
  EXPECT_EQ(ts.raw().one("select count(*) from tool_accepted_versions"), "0");
  ASSERT_TRUE(ts.tools.PutAcceptedTools(bg, {{"r1", "*", "", t0}}));
  // A statement failing half-way (no such integration) keeps nothing of the batch.
  st = ts.tools.PutAcceptedTools(bg, {{"r1", "r1.a", "fp", t0}, {"missing", "x", "fp", t0}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(sqlite::is_constraint(st.error()));
  EXPECT_EQ(ts.raw().one("select group_concat(tool_id) from tool_accepted_versions"), "*");
}

TEST(ToolTokenSignIns, CascadesFromIntegrationsAndTokens) {
  ToolTestStore ts;
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, remote("r1")));
  ASSERT_TRUE(ts.tools.PutToolIntegration(bg, remote("r2")));
  auto t0 = at("2026-03-01T10:00:00Z");
  for (auto [integration, token] : {std::pair{"r1", "tok-a"}, {"r2", "tok-a"}, {"r2", "tok-b"}}) {
    ASSERT_TRUE(ts.tools.PutToolTokenSignIn(bg, {integration, token, "credential://x", t0, t0}));
  }
  ASSERT_TRUE(ts.tools.PutAcceptedTools(bg, {{"r1", "*", "", t0}}));
  // A second sign-in replaces the credential and keeps the first creation time.
  ASSERT_TRUE(ts.tools.PutToolTokenSignIn(
      bg, {"r1", "tok-a", "credential://y", t0 + std::chrono::hours(1), t0 + std::chrono::hours(1)}));
  auto one = ts.tools.FindToolTokenSignIn(bg, "r1", "tok-a");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->CredentialRef, "credential://y");
  EXPECT_EQ((*one)->CreatedAt, t0);

  auto bad = ts.tools.PutToolTokenSignIn(bg, {"r1", "tok-c", "", t0, t0});
  EXPECT_EQ(bad.error().message(),
            "invalid tool token sign-in: integration, token, and credential reference are required");
  EXPECT_TRUE(errs::is(bad.error(), ErrToolTokenSignInInvalid));

  ASSERT_TRUE(ts.tools.DeleteToolIntegration(bg, "r1"));
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select count(*) from tool_accepted_versions"), "0");
  EXPECT_EQ(raw.rows("select integration_id || ':' || token_id from tool_token_sign_ins order by 1"),
            (std::vector<std::string>{"r2:tok-a", "r2:tok-b"}));
  raw.exec(
      "insert into halyx_tokens (id, name, scope, token_prefix, token_hash, created_at) "
      "values ('tok-a', 'a', 'local', 'p', 'h', 't')");
  raw.exec("delete from halyx_tokens where id = 'tok-a'");
  auto left = ts.tools.ListToolTokenSignIns(bg, "");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().TokenID, "tok-b");
  EXPECT_TRUE(ts.tools.ListToolTokenSignIns(bg, "tok-a")->empty());
}

TEST(ToolProfiles, WrittenOnlyWithTheirAuditEvent) {
  ToolTestStore ts;
  domain::ToolProfile p;
  p.Managed = true;
  p.ID = "prof-1";
  p.Name = "Research";
  p.CreatedAt = p.UpdatedAt = at("2026-03-01T10:00:00Z");
  ASSERT_TRUE(ts.tools.WithToolIntegrationAuditEvent(
      bg, audit("e1"), [&](const ctx::Context& c, ToolIntegrationWriter& w) { return w.PutToolProfile(c, p); }));
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select tool_access_json from tool_profiles"), "null");
  EXPECT_EQ(raw.one("select count(*) from audit_events"), "1");
  auto found = ts.tools.FindToolProfile(bg, "prof-1");
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->Managed);
  EXPECT_EQ(ts.store.CatalogVersion(), 0u);

  // A failing callback leaves neither the change nor the audit row.
  auto boom = errs::sentinel("callback failed");
  auto st =
      ts.tools.WithToolIntegrationAuditEvent(bg, audit("e2"), [&](const ctx::Context& c, ToolIntegrationWriter& w) {
        if (auto s = w.PutToolIntegration(c, remote("r9")); !s) return s;
        if (auto s = w.DeleteToolProfile(c, "prof-1"); !s) return s;
        return errs::Status(errs::fail(boom));
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
  EXPECT_EQ(raw.one("select count(*) from tool_integrations"), "0");
  EXPECT_EQ(raw.one("select count(*) from tool_profiles"), "1");
  EXPECT_EQ(raw.one("select count(*) from audit_events"), "1");

  // An event without an actor type fails before the callback runs.
  auto event = audit("e3");
  event.ActorType = " ";
  bool called = false;
  st = ts.tools.WithToolIntegrationAuditEvent(bg, event, [&](const ctx::Context&, ToolIntegrationWriter&) {
    called = true;
    return errs::Status();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid audit event: actor type is required");
  EXPECT_FALSE(called);

  p.Name = "";
  st = ts.tools.WithToolIntegrationAuditEvent(
      bg, audit("e4"), [&](const ctx::Context& c, ToolIntegrationWriter& w) { return w.PutToolProfile(c, p); });
  EXPECT_EQ(st.error().message(), "invalid tool profile: id and name are required");
  EXPECT_TRUE(errs::is(st.error(), ErrToolProfileInvalid));
}

}  // namespace
}  // namespace halyx::toolstore::tool_gateway_tests
