#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/store/records.h"
#include "internal/store/testutil_test.h"

namespace halyx::store::recordstest {
namespace {

using testutil::at;
using testutil::TestStore;
namespace json = boost::json;

const ctx::Context bg = ctx::background();

domain::Provider provider(std::string id) {
  domain::Provider p;
  p.ID = id;
  p.Name = "Provider " + id;
  p.Kind = "ollama";
  p.Scope = "local";
  p.Enabled = true;
  p.AutoProxyModels = true;
  return p;
}

domain::Model model(std::string id, std::string provider_id) {
  domain::Model m;
  m.ID = id;
  m.ProviderID = provider_id;
  m.Name = id;
  m.EndpointFamilies = {"openai.chat_completions"};
  m.IsLocal = true;
  return m;
}

domain::Preset preset(std::string id, std::string slug) {
  domain::Preset p;
  p.ID = id;
  p.Slug = slug;
  p.Name = "Preset " + slug;
  p.Scope = "local";
  p.ModelID = "ollama/llama3";
  return p;
}

domain::InferencePool pool(std::string id, std::string slug, std::vector<std::string> models) {
  domain::InferencePool p;
  p.ID = id;
  p.Slug = slug;
  p.Name = slug;
  p.Enabled = true;
  int n = 0;
  for (auto& m : models) {
    domain::InferenceTarget t;
    t.ID = "t" + std::to_string(++n);
    t.ModelID = m;
    t.Enabled = true;
    t.Priority = n;
    t.CapacityWeight = 1;
    p.Targets.push_back(t);
  }
  return p;
}

TEST(RecordWrites, EmptyColumnsGetTheirStoredForms) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutProvider(bg, provider("p")));
  ASSERT_TRUE(ts.store.PutPreset(bg, preset("pr1", "fast")));
  domain::RoutePack pack;
  pack.ID = "rp1";
  pack.Slug = "smart";
  pack.Name = "Smart";
  ASSERT_TRUE(ts.store.PutRoutePack(bg, pack));
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select metadata_json from providers"), "null");
  EXPECT_EQ(raw.one("select acceleration_json, thinking_json, prompt_cache_json, data_protection_json, decision_json, "
                    "web_search_json, created_at from presets"),
            "{}|{}|{}|{}|null|{}|");
  EXPECT_EQ(raw.one("select scope, rules_json, guards_json, budget_json, data_protection_json from route_packs"),
            "local|[]|[]|null|null");
}

TEST(RecordWrites, PresetSavedUnderNewIDWithTakenSlugTakesOverTheRow) {
  TestStore ts;
  auto first = preset("old", "fast");
  first.CreatedAt = at("2026-01-01T00:00:00Z");
  ASSERT_TRUE(ts.store.PutPreset(bg, first));
  ASSERT_TRUE(ts.store.PutPreset(bg, preset("other", "slow")));
  auto raw = ts.raw();
  std::string rowid = raw.one("select rowid from presets where id = 'old'");

  auto second = preset("new", "fast");
  second.CreatedAt = at("2026-06-01T00:00:00Z");
  second.Name = "Renamed";
  ASSERT_TRUE(ts.store.PutPreset(bg, second));
  EXPECT_EQ(raw.rows("select id from presets order by id"), (std::vector<std::string>{"new", "other"}));
  EXPECT_EQ(raw.one("select rowid, created_at, name from presets where slug = 'fast'"),
            rowid + "|2026-01-01T00:00:00Z|Renamed");

  // Saved under its id with a new slug, a preset takes the new slug.
  auto moved = preset("new", "faster");
  ASSERT_TRUE(ts.store.PutPreset(bg, moved));
  EXPECT_EQ(raw.one("select slug from presets where id = 'new'"), "faster");
}

TEST(RecordWrites, PoolIdentityConflictsChangeNothing) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutInferencePool(bg, pool("p1", "alpha", {"a", "b", "c"})));
  ASSERT_TRUE(ts.store.PutInferencePool(bg, pool("p2", "beta", {"x"})));
  auto raw = ts.raw();
  auto before = raw.rows("select * from inference_pools order by id");
  auto targets_before = raw.rows("select * from inference_pool_targets order by rowid");
  uint64_t version = ts.store.CatalogVersion();

  for (const auto& p : {pool("p1", "renamed", {"z"}), pool("p3", "alpha", {"z"})}) {
    auto st = ts.store.PutInferencePool(bg, p);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errs::is(st.error(), ErrInferencePoolIdentityConflict));
    EXPECT_EQ(st.error().message(), "inference pool ID or slug is already in use");
  }
  EXPECT_EQ(raw.rows("select * from inference_pools order by id"), before);
  EXPECT_EQ(raw.rows("select * from inference_pool_targets order by rowid"), targets_before);
  EXPECT_EQ(ts.store.CatalogVersion(), version);
}

TEST(RecordWrites, PoolTargetsAreRewrittenWholeWithThePoolTimes) {
  TestStore ts;
  auto p = pool("p1", "alpha", {"a", "b", "c"});
  ASSERT_TRUE(ts.store.PutInferencePool(bg, p));
  auto raw = ts.raw();
  std::string created = raw.one("select created_at from inference_pools");
  EXPECT_TRUE(timex::parse_rfc3339(created).has_value()) << "a zero creation time stores the current time";

  auto again = pool("p1", "alpha", {"c", "a"});
  again.CreatedAt = at("2020-01-01T00:00:00Z");
  again.UpdatedAt = at("2026-02-02T02:02:02.5Z");
  ASSERT_TRUE(ts.store.PutInferencePool(bg, again));
  EXPECT_EQ(raw.one("select created_at, updated_at from inference_pools"), created + "|2026-02-02T02:02:02.5Z");
  // The target rows carry the times the save was given; the pool row keeps its first creation time.
  EXPECT_EQ(raw.rows("select model_id, created_at, updated_at from inference_pool_targets order by rowid"),
            (std::vector<std::string>{"c|2020-01-01T00:00:00Z|2026-02-02T02:02:02.5Z",
                                      "a|2020-01-01T00:00:00Z|2026-02-02T02:02:02.5Z"}));
  auto found = ts.store.FindInferencePoolBySlug(bg, "alpha");
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->Targets.size(), 2u);
  EXPECT_EQ((*found)->Targets[0].ModelID, "c");
  EXPECT_EQ((*found)->Targets[1].ModelID, "a");

  // A model named twice in one pool breaks the table's key: nothing of the save stays.
  auto twice = pool("p1", "alpha", {"m", "m"});
  ASSERT_FALSE(ts.store.PutInferencePool(bg, twice));
  EXPECT_EQ(raw.rows("select model_id from inference_pool_targets order by rowid"),
            (std::vector<std::string>{"c", "a"}));
}

TEST(RecordWrites, ActiveJobUpdateNeverRevivesAFinishedJob) {
  TestStore ts;
  domain::Job job{"j1", "runtime.install", "cancelled", 40, {}};
  ASSERT_TRUE(ts.store.PutJob(bg, job));
  domain::Job late{"j1", "other.kind", "running", 90, json::object{{"stage", "download"}}};
  auto r = ts.store.PutActiveJob(bg, late);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ((*ts.store.FindJob(bg, "j1"))->State, "cancelled");

  ASSERT_TRUE(ts.store.PutJob(bg, domain::Job{"j2", "runtime.install", "running", 10, {}}));
  late.ID = "j2";
  r = ts.store.PutActiveJob(bg, late);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto j2 = ts.store.FindJob(bg, "j2");
  ASSERT_TRUE(j2 && *j2);
  EXPECT_EQ((*j2)->Kind, "runtime.install");
  EXPECT_EQ((*j2)->State, "running");
  EXPECT_EQ((*j2)->Progress, 90);
  EXPECT_EQ(jsonx::encode((*j2)->Metadata), R"({"stage":"download"})");

  r = ts.store.PutActiveJob(bg, domain::Job{"missing", "k", "running", 0, {}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(RecordWrites, TokenDefaultsAndNulls) {
  TestStore ts;
  domain::Token t;
  t.ID = "tok_1";
  t.Name = "cli";
  t.Scope = "local";
  t.TokenPrefix = "quav_hlx_abcdefgh";
  t.Hash = std::string(64, 'a');
  t.CreatedAt = at("2026-03-01T10:20:30.5Z");
  ASSERT_TRUE(ts.store.PutToken(bg, t));
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select role, expires_at, last_used_at, labels_json, app_access_json, created_at from halyx_tokens"),
            "admin|NULL|NULL|[]|[]|2026-03-01T10:20:30.5Z");
  auto back = ts.store.FindTokenByID(bg, "tok_1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Role, "admin");
  EXPECT_FALSE((*back)->ExpiresAt);
  EXPECT_FALSE((*back)->LastUsedAt);

  auto dup = t;
  dup.ID = "tok_2";
  auto st = ts.store.PutToken(bg, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(sqlite::is_constraint(st.error()));

  uint64_t v = ts.store.TokenVersion();
  ASSERT_TRUE(ts.store.TouchTokenLastUsedAt(bg, "nobody", at("2026-03-02T00:00:00Z")));
  EXPECT_EQ(ts.store.TokenVersion(), v + 1);
  ASSERT_TRUE(ts.store.TouchTokenLastUsedAt(bg, "tok_1", at("2026-03-02T00:00:00Z")));
  EXPECT_EQ(raw.one("select last_used_at from halyx_tokens"), "2026-03-02T00:00:00Z");
}

// Settings changes and secret replacements touch only their columns and
// never bring back a deleted token; only credential changes move the
// credential counter, in a transaction too.
TEST(RecordWrites, TokenUpdatesInPlace) {
  TestStore ts;
  domain::Token t;
  t.ID = "tok_1";
  t.Name = "cli";
  t.Scope = "team";
  t.TokenPrefix = "quav_hlx_abcdefgh";
  t.Hash = std::string(64, 'a');
  t.CreatedAt = at("2026-03-01T10:20:30Z");
  t.LastUsedAt = at("2026-03-02T00:00:00Z");
  ASSERT_TRUE(ts.store.PutToken(bg, t));

  uint64_t cred = ts.store.TokenCredentialVersion();
  ASSERT_TRUE(ts.store.TouchTokenLastUsedAt(bg, "tok_1", at("2026-03-03T00:00:00Z")));
  EXPECT_EQ(ts.store.TokenCredentialVersion(), cred);

  domain::Token change = t;
  change.Name = "renamed";
  change.Role = "inference";
  change.Limits.MaxConcurrentRequests = 4;
  change.Labels = {"ops"};
  change.Scope = "account";         // not a settings column
  change.TokenPrefix = "quav_hlx_zz";  // nor is the secret
  change.Hash = std::string(64, 'b');
  auto updated = ts.store.UpdateTokenSettings(bg, change);
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(ts.store.TokenCredentialVersion(), cred + 1);
  auto raw = ts.raw();
  EXPECT_EQ(raw.one("select name, role, scope, max_concurrent_requests, labels_json, token_prefix, token_hash, "
                    "last_used_at from halyx_tokens"),
            "renamed|inference|team|4|[\"ops\"]|quav_hlx_abcdefgh|" + std::string(64, 'a') +
                "|2026-03-03T00:00:00Z");

  auto audited = ts.store.WithAuditEvent(
      bg, domain::AuditEvent{"e1", "token.rotated", "token", "tok_1", "system", "", "", at("2026-03-04T00:00:00Z"), {}},
      [](const ctx::Context& c, Writer& w) {
    auto* u = as<TokenUpdater>(&w);
    if (!u) return errs::Status(errs::fail("no token updater"));
    auto replaced = u->ReplaceTokenSecret(c, "tok_1", "quav_hlx_newprefx", std::string(64, 'c'));
    if (!replaced) return errs::Status(errs::fail(replaced.error()));
    return errs::Status();
  });
  ASSERT_TRUE(audited) << audited.error().message();
  EXPECT_EQ(ts.store.TokenCredentialVersion(), cred + 2);
  EXPECT_EQ(raw.one("select name, token_prefix, token_hash from halyx_tokens"),
            "renamed|quav_hlx_newprefx|" + std::string(64, 'c'));

  ASSERT_TRUE(ts.store.DeleteToken(bg, "tok_1"));
  EXPECT_FALSE(*ts.store.UpdateTokenSettings(bg, change));
  EXPECT_FALSE(*ts.store.ReplaceTokenSecret(bg, "tok_1", "p", "h"));
  EXPECT_EQ(raw.one("select count(*) from halyx_tokens"), "0");
}

TEST(RecordWrites, TraceRetentionAndCORSOverrideRules) {
  struct Case {
    bool set;
    int64_t days;
    std::string stored;
  };
  TestStore ts;
  auto raw = ts.raw();
  for (const auto& c : std::vector<Case>{{true, 45, "30"}, {true, -3, "0"}, {true, 12, "12"}, {false, 45, "7"}}) {
    domain::SettingsOverride s;
    s.InferenceTraceRetentionDaysSet = c.set;
    s.InferenceTraceRetentionDays = c.days;
    ASSERT_TRUE(ts.store.PutSettingsOverride(bg, s));
    EXPECT_EQ(raw.one("select inference_trace_retention_days from settings"), c.stored) << c.days;
  }
  domain::SettingsOverride s;
  ASSERT_TRUE(ts.store.PutSettingsOverride(bg, s));
  EXPECT_EQ(raw.one("select cors_override_enabled from settings"), "0");
  s.CORSAllowedOrigins = {"https://app.example"};
  s.BindHost = "  0.0.0.0\n";
  ASSERT_TRUE(ts.store.PutSettingsOverride(bg, s));
  EXPECT_EQ(raw.one("select cors_override_enabled, bind_host from settings"), "1|0.0.0.0");
}

TEST(RecordWrites, AuditValidationNamesTheFirstMissingField) {
  struct Case {
    domain::AuditEvent event;
    std::string error;
  };
  domain::AuditEvent ok{"e1", "provider.created", "provider", "p", "local_token", "t", "r",
                        at("2026-01-01T00:00:00Z"), {}};
  auto with = [&](auto change) {
    auto e = ok;
    change(e);
    return e;
  };
  std::vector<Case> cases = {
      {with([](auto& e) { e.ID = ""; e.Action = ""; }), "invalid audit event: id is required"},
      {with([](auto& e) { e.Action = " "; }), "invalid audit event: action is required"},
      {with([](auto& e) { e.ResourceType = ""; }), "invalid audit event: resource type is required"},
      {with([](auto& e) { e.ActorType = "   "; }), "invalid audit event: actor type is required"},
      {with([](auto& e) { e.CreatedAt = timex::Time(); }), "invalid audit event: created_at is required"},
  };
  TestStore ts;
  for (const auto& c : cases) {
    auto st = ts.store.PutAuditEvent(bg, c.event);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(errs::is(st.error(), ErrAuditEventInvalid));
  }
  EXPECT_EQ(ts.raw().one("select count(*) from audit_events"), "0");
  ASSERT_TRUE(ts.store.PutAuditEvent(bg, ok));
  EXPECT_FALSE(ts.store.PutAuditEvent(bg, ok)) << "an event id is written once";
}

// A value that JSON cannot hold fails the write instead of leaving a row that
// no listing could read back.
TEST(RecordWrites, UnencodableValuesFailTheWriteAndStoreNothing) {
  TestStore ts;
  auto nan = std::numeric_limits<double>::quiet_NaN();
  auto p = preset("pr", "nan");
  p.Params["temperature"] = nan;
  auto st = ts.store.PutPreset(bg, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "encode json: json: unsupported value: NaN");

  domain::RoutePack pack;
  pack.ID = "rp";
  pack.Slug = "inf";
  pack.Name = "Inf";
  pack.Budget = domain::RoutePackBudget{std::numeric_limits<double>::infinity(), "calendar_month", "UTC"};
  st = ts.store.PutRoutePack(bg, pack);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "encode json: json: unsupported value: +Inf");

  auto d = preset("pr", "decision");
  d.Decision = domain::DecisionPreset{};
  d.Decision->Review = domain::DecisionReview{-std::numeric_limits<double>::infinity(), 0};
  st = ts.store.PutPreset(bg, d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: -Inf") << "the decision reports the encoder's error";
  EXPECT_EQ(ts.raw().one("select count(*) from presets") + ts.raw().one("select count(*) from route_packs"), "00");
  EXPECT_EQ(ts.store.CatalogVersion(), 0u);
}

TEST(RecordReads, SyntheticCreationTimes) {
  EXPECT_TRUE(parseSyntheticCreatedAt("").is_zero());
  EXPECT_TRUE(parseSyntheticCreatedAt("yesterday").is_zero());
  EXPECT_EQ(sqliteTime(parseSyntheticCreatedAt("2026-03-01T12:00:00+02:00")), "2026-03-01T10:00:00Z");
}

TEST(RecordReads, MissingRowsAreNotErrorsButCancelledLookupsAre) {
  TestStore ts;
  auto p = ts.store.FindProvider(bg, "none");
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  auto s = ts.store.GetSettingsOverride(bg);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  auto [cancelled, cancel] = ctx::with_cancel(bg);
  cancel();
  auto r = ts.store.FindProvider(cancelled, "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrCanceled));
}

TEST(RecordReads, FlagsScopesAndSettingsRow) {
  TestStore ts;
  auto raw = ts.raw();
  raw.exec("insert into providers (id, name, kind, scope, enabled) values ('p', 'P', 'ollama', '', 2)");
  raw.exec("insert into models (id, provider_id, name, is_local, scope, hidden) values ('p/m', 'p', 'm', 2, '', 1)");
  raw.exec("insert into settings (id, updated_at, gauge_enabled, bind_host, models_directory, "
           "data_protection_pseudonym_secret, inference_trace_retention_days) values ('local', 't', 2, ' h ', "
           "'\t/m\n', ' s ', 3)");
  auto p = ts.store.FindProvider(bg, "p");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Scope, "");
  EXPECT_FALSE((*p)->Enabled);
  auto m = ts.store.FindModel(bg, "p/m");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Scope, "local");
  EXPECT_FALSE((*m)->IsLocal);
  EXPECT_TRUE((*m)->Hidden);
  EXPECT_FALSE((*m)->Compatibility);
  auto s = ts.store.GetSettingsOverride(bg);
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->GaugeEnabled);
  EXPECT_TRUE((*s)->InferenceTraceRetentionDaysSet);
  EXPECT_EQ((*s)->InferenceTraceRetentionDays, 3);
  EXPECT_EQ((*s)->BindHost, "h");
  EXPECT_EQ((*s)->ModelsDirectory, "/m");
  EXPECT_EQ((*s)->DataProtectionPseudonymSecret, "s");
  EXPECT_FALSE((*s)->DataProtectionPolicy);
}

TEST(RecordReads, PresetSubRecords) {
  TestStore ts;
  auto raw = ts.raw();
  raw.exec(
      "insert into presets (id, slug, name, scope, model_id, thinking_json, acceleration_json, data_protection_json, "
      "prompt_cache_json, web_search_json, decision_json) values "
      "('a', 'a', 'A', '', 'm', ' {} ', '{\"enabled\":true}', '{\"enabled\":false}', '{\"enabled\":false}', "
      "'{\"enabled\":false}', 'null'), "
      "('b', 'b', 'B', '', 'm', '{\"effort\":\"\",\"display\":\"\"}', 'null', 'null', '{}', 'null', 'null')");
  auto a = ts.store.FindPresetBySlug(bg, "a");
  ASSERT_TRUE(a && *a) << (a ? "" : a.error().message());
  EXPECT_FALSE((*a)->Thinking);
  ASSERT_TRUE((*a)->Acceleration);
  EXPECT_EQ((*a)->Acceleration->Mode, "off");
  EXPECT_EQ((*a)->Acceleration->CompatibilityStatus, "unknown");
  EXPECT_EQ((*a)->Acceleration->ReloadRequirement, "none");
  EXPECT_FALSE((*a)->DataProtection);
  ASSERT_TRUE((*a)->PromptCache);
  EXPECT_FALSE((*a)->PromptCache->Enabled);
  EXPECT_TRUE((*a)->WebSearch);
  EXPECT_FALSE((*a)->Decision);
  auto b = ts.store.FindPresetBySlug(bg, "b");
  ASSERT_TRUE(b && *b);
  EXPECT_FALSE((*b)->Thinking);
  EXPECT_FALSE((*b)->Acceleration);
  EXPECT_FALSE((*b)->PromptCache);

  // An empty decision column cannot be read, and the listing that meets it fails.
  raw.exec("update presets set decision_json = '' where id = 'b'");
  EXPECT_FALSE(ts.store.FindPresetBySlug(bg, "b"));
  EXPECT_FALSE(ts.store.ListPresets(bg));
}

TEST(RecordReads, RoutePackAndTokenColumns) {
  TestStore ts;
  auto raw = ts.raw();
  raw.exec("insert into route_packs (id, slug, name, scope, enabled, fallback_model_id, rules_json, routes_json) "
           "values ('r', 'r', 'R', '', 1, 'm', '[]', '[]')");
  auto r = ts.store.FindRoutePackBySlug(bg, "r");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
  EXPECT_EQ((*r)->Scope, "local");
  EXPECT_TRUE((*r)->Rules.empty());
  EXPECT_FALSE((*r)->DataProtection);

  raw.exec("insert into halyx_tokens (id, name, scope, token_prefix, token_hash, created_at, role, last_used_at, "
           "labels_json, app_access_json) values ('t1', 'a', 'local', 'p', 'h1', '2026-01-01T00:00:00Z', '', '', '', "
           "'[\"inference\",\"tools\"]')");
  auto auth = ts.store.FindTokenAuth(bg, "h1");
  ASSERT_TRUE(auth && *auth) << (auth ? "" : auth.error().message());
  EXPECT_EQ((*auth)->Role, "admin");
  EXPECT_FALSE((*auth)->LastUsedAt);
  EXPECT_EQ((*auth)->AppAccess, (std::vector<std::string>{"inference", "tools"}));
  EXPECT_TRUE((*auth)->Labels.empty());
  // The full reader decodes the labels column and refuses the empty text.
  EXPECT_FALSE(ts.store.FindTokenByID(bg, "t1"));

  raw.exec("update halyx_tokens set labels_json = '[]', app_access_json = '[\"everything\"]'");
  auto bad = ts.store.ListTokens(bg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stored app access \"everything\" is not supported");

  raw.exec("update halyx_tokens set app_access_json = '[]', created_at = 'soon'");
  EXPECT_FALSE(ts.store.ListTokens(bg));
}

TEST(RecordReads, PoolsReadWithTheDefaultsOfAPoolWithoutTargets) {
  TestStore ts;
  auto raw = ts.raw();
  raw.exec("insert into inference_pools (id, slug, name, scope, enabled, mode, strategy, affinity_json, queue_json, "
           "created_at, updated_at) values "
           "('1', 'a', 'A', '', 1, '', '', '{\"maxSessions\":0}', '{\"maxPending\":8,\"maxPendingPerClient\":2}', "
           "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
           "('2', 'b', 'B', 'team', 1, 'exact_replicas', 'priority', '{}', "
           "'{\"maxPending\":64,\"maxPendingPerClient\":8}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  raw.exec("insert into inference_pool_targets (id, pool_id, model_id, enabled, priority, capacity_weight, "
           "created_at, updated_at) values ('t1', '1', 'x', 1, 0, 0, 't', 't'), ('t2', '1', 'y', 2, 0, 1, 't', 't'), "
           "('t3', '1', 'z', 1, 0, 1, 't', 't')");
  auto pools = ts.store.ListInferencePools(bg);
  ASSERT_TRUE(pools) << pools.error().message();
  ASSERT_EQ(pools->size(), 2u);
  const auto& a = (*pools)[0];
  EXPECT_EQ(a.Scope, "local");
  EXPECT_EQ(a.Mode, "exact_replicas");
  EXPECT_EQ(a.Strategy, "smart");
  EXPECT_EQ(a.Affinity.MaxSessions, 1024);
  EXPECT_EQ(a.Queue.MaxPending, 512);
  EXPECT_EQ(a.Queue.MaxPendingPerClient, 256);
  ASSERT_EQ(a.Targets.size(), 3u);
  EXPECT_EQ(a.Targets[0].CapacityWeight, 0) << "targets come back exactly as stored";
  EXPECT_FALSE(a.Targets[1].Enabled);
  EXPECT_EQ((*pools)[1].Queue.MaxPending, 512);
  EXPECT_TRUE((*pools)[1].Targets.empty());

  raw.exec("update inference_pools set created_at = 'later' where id = '2'");
  EXPECT_FALSE(ts.store.ListInferencePools(bg));
}

TEST(RecordReads, AuditEventsNewestFirstWithTextBounds) {
  TestStore ts;
  auto put = [&](std::string id, std::string created, std::string action = "provider.created") {
    ASSERT_TRUE(ts.store.PutAuditEvent(bg, domain::AuditEvent{id, action, "provider", "p", "system", "", "",
                                                              at(created), {}}));
  };
  put("a", "2026-03-01T10:00:00Z");
  put("b", "2026-03-01T10:00:00Z");
  put("c", "2026-03-01T10:00:00.5Z");
  put("d", "2026-03-01T10:00:01Z", "token.created");
  auto ids = [&](domain::AuditEventFilter f) {
    auto r = ts.store.ListAuditEvents(bg, f);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r)
      for (auto& e : *r) out.push_back(e.ID);
    return out;
  };
  using V = std::vector<std::string>;
  // Orders compare text: the half second (".5Z") sorts before its whole second ("Z").
  EXPECT_EQ(ids({}), (V{"d", "b", "a", "c"}));
  domain::AuditEventFilter f;
  f.Limit = -1;
  EXPECT_EQ(ids(f).size(), 4u);
  f.Limit = 3;
  EXPECT_EQ(ids(f), (V{"d", "b", "a"}));
  f = {};
  f.Action = "token.created";
  EXPECT_EQ(ids(f), (V{"d"}));
  // Bounds compare text too: an upper bound of the whole second takes the half
  // second in, a lower bound of it leaves the half second out.
  f = {};
  f.CreatedBefore = at("2026-03-01T10:00:00Z");
  EXPECT_EQ(ids(f), (V{"b", "a", "c"}));
  f = {};
  f.CreatedAfter = at("2026-03-01T10:00:00Z");
  EXPECT_EQ(ids(f), (V{"d", "b", "a"}));
}

TEST(RecordReads, PlacementRecordsTakeTheirKeyColumns) {
  TestStore ts;
  ASSERT_TRUE(ts.store.PutProvider(bg, provider("p")));
  ASSERT_TRUE(ts.store.PutModel(bg, model("p/m", "p")));
  domain::ModelPlacementProfile prof;
  prof.Object = "quav.halyx.model_placement_profile";
  prof.ModelID = "p/m";
  prof.Revision = 3;
  prof.UpdatedAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(ts.store.PutModelPlacementProfile(bg, prof));
  ts.raw().exec("update model_placement_profiles set profile_json = json_set(profile_json, '$.modelId', 'other', "
                "'$.revision', 9)");
  auto back = ts.store.FindModelPlacementProfile(bg, "p/m");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->ModelID, "p/m");
  EXPECT_EQ((*back)->Revision, 3);

  auto none = ts.store.ListModelBenchmarks(bg, "p/m");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RecordWrites, ModelsRoundTripAndForeignKeysRefuseOrphans) {
  TestStore ts;
  auto m = model("p/m", "p");
  EXPECT_TRUE(sqlite::is_constraint(ts.store.PutModel(bg, m).error()));
  ASSERT_TRUE(ts.store.PutProvider(bg, provider("p")));
  m.Aliases = {"llama"};
  m.Compatibility = domain::ModelCompatibility{};
  m.Compatibility->Modalities = {"text"};
  m.Metadata["size"] = 7;
  ASSERT_TRUE(ts.store.PutModel(bg, m));
  auto back = ts.store.FindModel(bg, "p/m");
  ASSERT_TRUE(back && *back);
  m.Scope = "local";
  EXPECT_EQ(jsonx::encode(**back), jsonx::encode(m));
  EXPECT_EQ(ts.store.CatalogVersion(), 2u);
}

}  // namespace
}  // namespace halyx::store::recordstest
