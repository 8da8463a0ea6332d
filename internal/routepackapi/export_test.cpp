// The Smart Route support export over the real store, the real gateway router
// and the HTTP server on loopback: the request checks, the redaction of
// private values and the bounds of the request history.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/routepackapi/fixture_test.h"
#include "internal/telemetrystore/inference_traces.h"

namespace halyx::routepackapi::testing {
namespace {

class SupportExport : public RoutePackFixture {
 protected:
  void put_pack(const std::string& slug) {
    domain::RoutePack pack;
    pack.ID = pack.Slug = slug;
    pack.Name = slug;
    pack.FallbackModelID = "cloud/chat";
    pack.Routes = {{.ID = "chat", .Name = "Chat", .Description = "d", .TargetModelID = "cloud/both"}};
    ASSERT_TRUE(st->PutRoutePack(ctx::background(), pack).has_value());
  }

  void put_traces(const std::string& slug, int n, std::vector<domain::InferenceRequestHeader> headers = {},
                  std::string requested = "@route/x") {
    std::vector<domain::InferenceTrace> traces;
    for (int i = 0; i < n; ++i) {
      domain::InferenceTrace t;
      t.RequestID = fmt::format("{}-{:05}", slug, i);
      t.TokenID = "tok_secret";
      t.TokenName = "laptop";
      t.ClientHeaders = headers;
      t.RequestedModel = requested;
      t.RoutePackSlug = slug;
      t.Endpoint = "openai.chat_completions";
      t.Outcome = "success";
      t.CreatedAt = clock->now() - std::chrono::minutes(1 + i % 50);
      t.CompletedAt = t.CreatedAt;
      traces.push_back(std::move(t));
    }
    ASSERT_TRUE(telemetrystore::PutInferenceTraces(*st, ctx::background(), traces).has_value());
  }

  json::object exported(const std::string& body) {
    auto r = call("POST", "/v1/smart-route/exports", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.json();
    return v.is_object() ? v.as_object() : json::object{};
  }

  static std::vector<std::string> codes(const json::object& doc) {
    std::vector<std::string> out;
    for (const auto& n : doc.at("omitted").as_array()) {
      const auto& o = n.as_object();
      std::string code(o.at("code").as_string());
      if (o.contains("routePackSlug")) code += "@" + std::string(o.at("routePackSlug").as_string());
      if (o.contains("count")) code += "=" + json::serialize(o.at("count"));
      out.push_back(code);
    }
    return out;
  }
};

TEST_F(SupportExport, RequestsAreCheckedBeforeAnythingIsBuilt) {
  cloud_models();
  put_pack("coding");
  start();
  std::string slugs;
  for (int i = 0; i < 201; ++i) slugs += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\"";
  struct Case {
    std::string name, body;
    int status;
    std::string code, message, details;
  } cases[] = {
      {"empty body", "", 400, "INVALID_JSON", "Request body must be a valid Smart Route export object.", ""},
      {"unknown key", R"({"include":{"tokens":true}})", 400, "INVALID_JSON",
       "Request body must be a valid Smart Route export object.", ""},
      {"window and since", R"({"include":{"requestHistory":{"window":"7d","since":"2020-01-01T00:00:00Z"}}})", 400,
       "INVALID_REQUEST", "Use either window or since, not both.", R"({"field":"include.requestHistory"})"},
      {"bad window", R"({"include":{"requestHistory":{"window":"30d"}}})", 400, "INVALID_REQUEST",
       "window must be 24h or 7d.", R"({"field":"include.requestHistory.window"})"},
      {"old since", R"({"include":{"requestHistory":{"since":"2000-01-01T00:00:00Z"}}})", 400, "INVALID_REQUEST",
       "since must be within the last 31 days.", R"({"field":"include.requestHistory.since"})"},
      {"limit -1", R"({"include":{"requestHistory":{"limitPerRoute":-1}}})", 400, "INVALID_REQUEST",
       "limitPerRoute must be between 1 and 1000.", R"({"field":"include.requestHistory.limitPerRoute"})"},
      {"limit 1001", R"({"include":{"requestHistory":{"limitPerRoute":1001}}})", 400, "INVALID_REQUEST",
       "limitPerRoute must be between 1 and 1000.", R"({"field":"include.requestHistory.limitPerRoute"})"},
      {"201 slugs", R"({"routePackSlugs":[)" + slugs + "]}", 400, "INVALID_REQUEST",
       "routePackSlugs accepts at most 200 slugs.", R"({"field":"routePackSlugs"})"},
      {"bad slug", R"({"routePackSlugs":[" ../x "]})", 400, "INVALID_REQUEST",
       "Route Pack slug must use letters, numbers, dots, underscores, or hyphens.",
       R"({"field":"routePackSlugs","slug":"../x"})"},
      {"unknown slug after a known one", R"({"routePackSlugs":["coding","missing"]})", 404, "ROUTE_PACK_NOT_FOUND",
       "Route Pack was not found.", R"({"slug":"missing"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = call("POST", "/v1/smart-route/exports", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(reply_error_code(r), tc.code);
    EXPECT_EQ(reply_error_message(r), tc.message);
    if (!tc.details.empty()) {
      EXPECT_EQ(r.json().as_object().at("error").as_object().at("details"), json::parse(tc.details));
    }
  }
  EXPECT_EQ(audit_count("smart_route.exported"), 0);
}

TEST_F(SupportExport, AnEmptyRequestExportsEveryPackOnce) {
  cloud_models();
  put_pack("coding");
  put_pack("writing");
  start();
  auto doc = exported("{}");
  EXPECT_EQ(doc.at("object"), "quav.halyx.smart_route_support_export");
  EXPECT_EQ(doc.at("schemaVersion"), 1);
  EXPECT_EQ(doc.at("include"), json::object{});
  for (const char* key : {"window", "requestHistory", "decisionStream", "insights", "models", "routerStatus", "system"}) {
    EXPECT_TRUE(doc.at(key).is_null()) << key;
  }
  EXPECT_EQ(doc.at("omitted"), json::array{});
  ASSERT_EQ(doc.at("routes").as_array().size(), 2u);
  const auto& route = doc.at("routes").as_array()[0].as_object();
  EXPECT_EQ(route.at("pack").as_object().at("slug"), "coding");
  EXPECT_TRUE(route.at("validation").is_object());
  EXPECT_EQ(route.at("tuning").as_object().at("retentionHours"), 168);
  EXPECT_EQ(audit_count("smart_route.exported"), 1);

  // A slug named twice, once with blanks around it, is exported once.
  auto once = exported(R"({"routePackSlugs":["writing"," writing "],"include":{"insights":true}})");
  ASSERT_EQ(once.at("routes").as_array().size(), 1u);
  EXPECT_EQ(once.at("routes").as_array()[0].as_object().at("pack").as_object().at("slug"), "writing");
  // Insights alone: a window of the last day without a history limit.
  const auto& window = once.at("window").as_object();
  EXPECT_FALSE(window.contains("limitPerRoute"));
  EXPECT_TRUE(once.at("requestHistory").is_null());
  EXPECT_EQ(once.at("insights").as_object().at("packs").as_array().size(), 1u);
}

TEST_F(SupportExport, PrivateValuesNeverLeave) {
  cloud_models();
  put_pack("coding");
  {
    auto pack = *st->FindRoutePackBySlug(ctx::background(), "coding");
    domain::RoutePackDataProtection dp;
    dp.OnDetected = "redact";
    domain::DataProtectionPolicyOverride policy;
    policy.Rules = {{.ID = "r1", .Name = "Alice's number", .Kind = "regex", .Pattern = "555-0100", .Effect = "redact", .Enabled = true},
                    {.ID = "r2", .Kind = "literal", .Pattern = "Project Falcon", .Effect = "block", .Enabled = true}};
    dp.Policy = policy;
    pack->DataProtection = dp;
    ASSERT_TRUE(st->PutRoutePack(ctx::background(), *pack).has_value());
  }
  put_traces("coding", 1, {{"openai-beta", "assistants=v2"}, {"origin", "https://intranet.example"}});
  {
    domain::InferenceTrace t;
    t.RequestID = "coding-line";
    t.RequestedModel = "@route/coding\nInjected";
    t.RoutePackSlug = "coding";
    t.Endpoint = "openai.chat_completions";
    t.Outcome = "success";
    t.CreatedAt = clock->now() - std::chrono::minutes(5);
    t.CompletedAt = t.CreatedAt;
    domain::InferenceTrace longest = t;
    longest.RequestID = "coding-long";
    longest.RequestedModel = std::string(256, 'm');
    domain::InferenceTrace tooLong = t;
    tooLong.RequestID = "coding-too-long";
    tooLong.RequestedModel = std::string(257, 'm');
    std::vector<domain::InferenceTrace> more = {t, longest, tooLong};
    ASSERT_TRUE(telemetrystore::PutInferenceTraces(*st, ctx::background(), more).has_value());
  }
  start();
  auto r = call("POST", "/v1/smart-route/exports", R"({"include":{"requestHistory":{},"system":true,"routerStatus":true,"decisionStream":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* secret : {"555-0100", "Project Falcon", "Alice", "tok_secret", "tokenId", "intranet.example", "Injected"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
  auto doc = r.json().as_object();
  const auto& rules = doc.at("routes").as_array()[0].as_object().at("pack").as_object().at("dataProtection").as_object().at("policy").as_object().at("rules").as_array();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].as_object().at("pattern"), "[redacted]");
  EXPECT_EQ(rules[0].as_object().at("name"), "[redacted]");
  EXPECT_FALSE(rules[1].as_object().contains("name"));
  EXPECT_EQ(rules[1].as_object().at("kind"), "literal");

  std::map<std::string, std::string> requested;
  for (const auto& t : doc.at("requestHistory").as_array()) {
    const auto& o = t.as_object();
    requested[std::string(o.at("requestId").as_string())] = std::string(o.at("requestedModel").as_string());
    EXPECT_EQ(o.contains("tokenName"), o.at("requestId") == "coding-00000");
    if (o.at("requestId") == "coding-00000") {
      EXPECT_EQ(o.at("clientHeaders"), json::parse(R"([{"name":"openai-beta","value":"assistants=v2"}])"));
    }
  }
  EXPECT_EQ(requested["coding-line"], "[redacted]");
  EXPECT_EQ(requested["coding-long"], std::string(256, 'm'));
  EXPECT_EQ(requested["coding-too-long"], "[redacted]");
  EXPECT_EQ(requested["coding-00000"], "@route/x");
  EXPECT_EQ(codes(doc), (std::vector<std::string>{"rule_patterns_redacted=2", "client_headers_dropped=1",
                                                  "requested_model_redacted=2"}));
  EXPECT_EQ(doc.at("system").as_object().at("os"), "linux");
  EXPECT_EQ(doc.at("routerStatus").as_object().at("classifierStatus").is_string(), true);
  EXPECT_TRUE(doc.at("decisionStream").is_object());
}

TEST_F(SupportExport, HistoryIsBoundedPerPackAndInTotal) {
  cloud_models();
  std::vector<std::string> slugs = {"p1", "p2", "p3", "p4", "p5", "p6"};
  for (const auto& s : slugs) put_pack(s);
  put_traces("p1", 1000);
  put_traces("p2", 1001);
  put_traces("p3", 1000);
  put_traces("p4", 1000);
  put_traces("p5", 1000);
  put_traces("p6", 3);
  start();
  auto doc = exported(R"({"include":{"requestHistory":{"limitPerRoute":0}}})");
  const auto& rows = doc.at("requestHistory").as_array();
  EXPECT_EQ(rows.size(), 4000u);
  EXPECT_FALSE(rows[0].as_object().contains("tokenId"));
  EXPECT_EQ(doc.at("window").as_object().at("limitPerRoute"), 1000);
  // p2 has one trace beyond its limit; p5 gets nothing once 4000 rows are
  // reached, and neither does p6.
  EXPECT_EQ(codes(doc), (std::vector<std::string>{"history_capped@p2=1000", "history_total_capped@p5",
                                                  "history_total_capped@p6"}));
  // Newest first; equal times by request id, greater first.
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& a = rows[i - 1].as_object();
    const auto& b = rows[i].as_object();
    auto ta = *timex::parse_rfc3339(a.at("createdAt").as_string());
    auto tb = *timex::parse_rfc3339(b.at("createdAt").as_string());
    ASSERT_TRUE(tb < ta || (ta == tb && b.at("requestId").as_string() < a.at("requestId").as_string())) << i;
  }
}

TEST_F(SupportExport, ModelTargetsTellWhatPacksPointAt) {
  put_provider("cloud", "openai");
  {
    auto p = *st->FindProvider(ctx::background(), "cloud");
    p->BaseURL = "https://user:pw@api.example.test:8443/v1?key=secret";
    ASSERT_TRUE(st->PutProvider(ctx::background(), *p).has_value());
  }
  put_model("cloud/chat", "cloud");
  put_model("cloud/both", "cloud", {"openai.chat_completions", "openai.responses"});
  put_model("cloud/embed", "cloud", {"openai.embeddings"});
  {
    auto m = *st->FindModel(ctx::background(), "cloud/both");
    m->Metadata["maxInputTokens"] = 0;
    m->Metadata["contextLength"] = 8192;
    ASSERT_TRUE(st->PutModel(ctx::background(), *m).has_value());
  }
  put_pack("coding");
  put_pack("writing");
  {
    auto pack = *st->FindRoutePackBySlug(ctx::background(), "writing");
    pack->EndpointFallbackModelIDs["openai.embeddings"] = "cloud/embed";
    pack->Routes.push_back({.ID = "gone", .Name = "Gone", .Description = "d", .TargetModelID = "cloud/missing"});
    ASSERT_TRUE(st->PutRoutePack(ctx::background(), *pack).has_value());
  }
  start();
  auto r = call("POST", "/v1/smart-route/exports", R"({"include":{"models":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  EXPECT_EQ(r.body.find("user:pw"), std::string::npos);
  auto doc = r.json().as_object();
  EXPECT_TRUE(doc.at("routerStatus").is_null());
  const auto& targets = doc.at("models").as_object().at("targets").as_array();
  std::map<std::string, json::object> byID;
  std::vector<std::string> order;
  for (const auto& t : targets) {
    order.emplace_back(t.as_object().at("id").as_string());
    byID[order.back()] = t.as_object();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cloud/both", "cloud/chat", "cloud/missing", "cloud/embed"}));
  EXPECT_EQ(byID["cloud/both"].at("referencedBy"), json::parse(R"(["coding:routes.chat","writing:routes.chat"])"));
  EXPECT_EQ(byID["cloud/both"].at("capabilities").as_object().at("contextTokens"), 8192);
  EXPECT_EQ(byID["cloud/both"].at("endpointFamilies"), json::parse(R"(["openai.chat_completions","openai.responses"])"));
  EXPECT_EQ(byID["cloud/both"].at("kind"), "model");
  EXPECT_EQ(byID["cloud/both"].at("providerKind"), "openai");
  EXPECT_EQ(byID["cloud/missing"].at("found"), false);
  EXPECT_EQ(byID["cloud/missing"].at("unavailableReason"), "not_found");
  EXPECT_EQ(byID["cloud/embed"].at("referencedBy"), json::parse(R"(["writing:endpointFallback.openai.embeddings"])"));
  EXPECT_EQ(byID["cloud/embed"].at("available"), false);
  EXPECT_EQ(byID["cloud/embed"].at("unavailableReason"), "no_generation_endpoint");
  const auto& providers = doc.at("models").as_object().at("providers").as_array();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].as_object().at("baseUrlHost"), "api.example.test:8443");
  EXPECT_FALSE(providers[0].as_object().contains("baseUrl"));
}

}  // namespace
}  // namespace halyx::routepackapi::testing
