// The route pack records over HTTP: create, replace, read, list, delete and
// the "validate" action, with the refusals of a save and what they leave.
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/routepackapi/fixture_test.h"

namespace halyx::routepackapi {
namespace {

using testing::RoutePackFixture;
using httpapi::testing::Reply;

const std::string kMinimal = R"({"name":" Coding ","fallbackModelId":"cloud/chat"})";

std::string error_code(const Reply& r) {
  auto v = r.json();
  const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_object() && e->as_object().contains("code") ? std::string(e->as_object().at("code").as_string())
                                                                 : std::string();
}

json::object details(const Reply& r) {
  auto v = r.json();
  const auto* d = v.as_object().at("error").as_object().if_contains("details");
  return d && d->is_object() ? d->as_object() : json::object{};
}

std::string message(const Reply& r) {
  return std::string(r.json().as_object().at("error").as_object().at("message").as_string());
}

class RoutePackRecords : public RoutePackFixture {};

TEST_F(RoutePackRecords, CreateReadListAndSendBack) {
  cloud_models();
  start();
  auto created = call("PUT", "/v1/route-packs/coding", kMinimal);
  ASSERT_EQ(created.status, 201) << created.body;
  auto pack = created.json().as_object();
  EXPECT_EQ(pack.at("id"), "coding");
  EXPECT_EQ(pack.at("slug"), "coding");
  EXPECT_EQ(pack.at("name"), "Coding");
  EXPECT_EQ(pack.at("enabled"), true);
  EXPECT_EQ(pack.at("followUps"), "switch");
  EXPECT_EQ(pack.at("scope"), "local");
  EXPECT_TRUE(pack.contains("createdAt"));
  EXPECT_TRUE(pack.contains("spend"));
  EXPECT_EQ(audit_count("route_pack.created"), 1);

  auto got = call("GET", "/v1/route-packs/coding");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.json().as_object().contains("spend"));
  auto list = call("GET", "/v1/route-packs");
  ASSERT_EQ(list.status, 200);
  auto list_body = list.json();
  const auto& data = list_body.as_object().at("data").as_array();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_FALSE(data[0].as_object().contains("spend"));

  // An answer sent back unchanged carries answer-only members.
  auto back = call("PUT", "/v1/route-packs/coding", got.body);
  EXPECT_EQ(back.status, 400);
  EXPECT_EQ(error_code(back), "INVALID_JSON");
}

TEST_F(RoutePackRecords, ReplaceKeepsWhatTheBodyLeavesOut) {
  cloud_models();
  start();
  std::string with_rules =
      R"({"name":"C","fallbackModelId":"cloud/chat","enabled":false,"followUps":"keep",)"
      R"("rules":[{"id":"long","name":"Long","when":[{"fact":"request.promptTokens","op":"gt","value":1000}],)"
      R"("then":{"target":"fallback"}}]})";
  auto first = call("PUT", "/v1/route-packs/coding", with_rules);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string created_at(first.json().as_object().at("createdAt").as_string());
  clock->advance(std::chrono::hours(1));

  auto replaced = call("PUT", "/v1/route-packs/coding", kMinimal);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto pack = replaced.json().as_object();
  EXPECT_EQ(pack.at("enabled"), false);
  EXPECT_EQ(pack.at("followUps"), "keep");
  EXPECT_EQ(pack.at("rules").as_array().size(), 1u);
  EXPECT_EQ(pack.at("createdAt"), json::value(created_at));
  EXPECT_EQ(audit_count("route_pack.updated"), 1);

  auto cleared = call("PUT", "/v1/route-packs/coding",
                      R"({"name":"C","fallbackModelId":"cloud/chat","enabled":true,"rules":[]})");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_FALSE(cleared.json().as_object().contains("rules"));
  EXPECT_EQ(cleared.json().as_object().at("enabled"), true);

  auto other_id = call("PUT", "/v1/route-packs/coding", R"({"id":"other","name":"C","fallbackModelId":"cloud/chat"})");
  EXPECT_EQ(other_id.status, 400);
  EXPECT_EQ(details(other_id), (json::object{{"slug", "coding"}, {"existingId", "coding"}, {"bodyId", "other"}}));
}

TEST_F(RoutePackRecords, ConcurrentCreateOnlyGivesOneWinner) {
  cloud_models();
  start();
  std::string body = R"({"createOnly":true,"name":"C","fallbackModelId":"cloud/chat"})";
  auto a = std::async(std::launch::async, [&] { return call("PUT", "/v1/route-packs/race", body); });
  auto b = std::async(std::launch::async, [&] { return call("PUT", "/v1/route-packs/race", body); });
  Reply ra = a.get(), rb = b.get();
  std::multiset<int> statuses{ra.status, rb.status};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 409}));
  const Reply& loser = ra.status == 409 ? ra : rb;
  EXPECT_EQ(error_code(loser), "RESOURCE_IN_USE");
  EXPECT_EQ(message(loser), "A Smart Route already exists. Refresh and choose another name.");
  EXPECT_EQ(audit_count("route_pack.created"), 1);
}

TEST_F(RoutePackRecords, DeleteForgetsThePack) {
  cloud_models();
  start();
  ASSERT_EQ(call("PUT", "/v1/route-packs/coding",
                 R"({"name":"C","fallbackModelId":"cloud/chat","metadata":{"tuningSamples":true}})")
                .status,
            201);
  samples->Observe("coding", "a routed text");
  ASSERT_EQ(samples->Count("coding"), 1);
  EXPECT_EQ(call("DELETE", "/v1/route-packs/unknown").status, 404);
  auto deleted = call("DELETE", "/v1/route-packs/coding");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  auto gone = call("GET", "/v1/route-packs/coding");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_code(gone), "ROUTE_PACK_NOT_FOUND");
  EXPECT_EQ(audit_count("route_pack.deleted"), 1);
  EXPECT_FALSE(samples->Enabled("coding"));
  EXPECT_EQ(samples->Count("coding"), 0);
}

TEST_F(RoutePackRecords, SavesSwitchSampling) {
  cloud_models();
  start();
  ASSERT_EQ(call("PUT", "/v1/route-packs/coding",
                 R"({"name":"C","fallbackModelId":"cloud/chat","metadata":{"tuningSamples":true}})")
                .status,
            201);
  EXPECT_TRUE(samples->Enabled("coding"));
  EXPECT_EQ(samples->Count("coding"), 0);
  samples->Observe("coding", "a routed text");
  // Saved again with the key left out: sampling stops and the samples go.
  ASSERT_EQ(call("PUT", "/v1/route-packs/coding", kMinimal).status, 200);
  EXPECT_FALSE(samples->Enabled("coding"));
  EXPECT_TRUE(samples->Samples("coding").empty());
}

TEST_F(RoutePackRecords, ValidateAction) {
  cloud_models();
  start();
  ASSERT_EQ(call("PUT", "/v1/route-packs/coding", kMinimal).status, 201);
  auto r = call("POST", "/v1/route-packs/coding/actions", R"({"action":"validate"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto out = r.json().as_object();
  EXPECT_EQ(out.at("action"), "validate");
  EXPECT_EQ(out.at("accepted"), false);
  EXPECT_EQ(out.at("messageKey"), "routePack.validation.warning");
  auto v = out.at("validation").as_object();
  // Neither the missing router model nor the empty lane list makes the pack unusable.
  EXPECT_EQ(v.at("valid"), true);
  std::vector<std::string> codes;
  for (const auto& w : v.at("warnings").as_array()) codes.emplace_back(w.as_object().at("code").as_string());
  EXPECT_EQ(codes, (std::vector<std::string>{"ROUTER_MODEL_MISSING", "ROUTE_PACK_EMPTY_ROUTES"}));
  EXPECT_EQ(v.at("endpointFamilies"), (json::array{"openai.chat_completions"}));
  EXPECT_EQ(audit_count("route_pack.validated"), 1);

  auto cased = call("POST", "/v1/route-packs/coding/actions", R"({"action":"Validate"})");
  EXPECT_EQ(cased.status, 400);
  EXPECT_EQ(details(cased), (json::object{{"action", "Validate"}}));
  EXPECT_EQ(error_code(call("POST", "/v1/route-packs/coding/actions", R"({"action":"validate","x":1})")),
            "INVALID_JSON");
}

TEST_F(RoutePackRecords, ValidationWarnsOfLanesBeyondTheFallback) {
  cloud_models();
  put_provider("local", "ollama");
  put_service("local", "ollama", true, "stopped");
  put_model("local/small", "local");
  start();
  // Stored directly: the lane's runtime may stop after the save.
  domain::RoutePack pack;
  pack.ID = pack.Slug = "mixed";
  pack.Name = "Mixed";
  pack.FallbackModelID = "cloud/chat";
  pack.Routes = {{.ID = "both", .Name = "Both", .Description = "d", .TargetModelID = "cloud/both"},
                 {.ID = "local", .Name = "Local", .Description = "d", .TargetModelID = "local/small"}};
  ASSERT_TRUE(st->PutRoutePack(ctx::background(), pack).has_value());
  auto r = call("POST", "/v1/route-packs/mixed/actions", R"({"action":"validate"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json();
  const auto& v = body.as_object().at("validation").as_object();
  EXPECT_EQ(v.at("valid"), false);
  EXPECT_EQ(v.at("warnings"),
            (json::array{json::object{{"code", "ROUTE_PACK_ENDPOINT_FALLBACK_REQUIRED"},
                                      {"messageKey", "routePack.warning.endpointFallbackRequired"},
                                      {"field", "endpointFallbackModelIds.openai.responses"},
                                      {"routeId", "both"}},
                         json::object{{"code", "ROUTE_PACK_ROUTE_TARGET_MODEL_UNAVAILABLE"},
                                      {"messageKey", "routePack.warning.routeTargetModelUnavailable"},
                                      {"field", "routes.targetModelId"},
                                      {"routeId", "local"}},
                         json::object{{"code", "ROUTER_MODEL_MISSING"},
                                      {"messageKey", "routePack.warning.routerModelMissing"}}}));
  EXPECT_EQ(v.at("endpointFamilies"), (json::array{"openai.chat_completions"}));
}

// Each refused save: status, code, message and details; nothing is written.
TEST_F(RoutePackRecords, RefusedSavesLeaveNothingBehind) {
  cloud_models();
  put_provider("off", "anthropic", false);
  put_model("off/m", "off");
  {
    domain::Preset p;
    p.Slug = "fast";
    p.Name = "Fast";
    p.ModelID = "cloud/chat";
    ASSERT_TRUE(st->PutPreset(ctx::background(), p).has_value());
  }
  start();
  ASSERT_EQ(call("PUT", "/v1/route-packs/coding", kMinimal).status, 201);
  auto before = call("GET", "/v1/route-packs/coding").json().as_object();
  int64_t audits_before = audit_count("route_pack.updated");

  std::string long_description(2049, 'd');
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string message;
    json::object details;
  };
  const std::string lane_prefix = R"({"name":"C","fallbackModelId":"cloud/chat","routes":[)";
  std::vector<Case> cases = {
      {"bad path slug", "/v1/route-packs/-x", kMinimal, 400, "INVALID_REQUEST",
       "Route Pack slug must use letters, numbers, dots, underscores, or hyphens.", {{"slug", "-x"}}},
      {"unknown member", "/v1/route-packs/coding", R"({"name":"C","fallbackModelId":"cloud/chat","createdAt":"x"})",
       400, "INVALID_JSON", "Request body must be a valid route pack object.", {}},
      {"slug differs by case", "/v1/route-packs/coding", R"({"slug":"Coding","name":"C","fallbackModelId":"cloud/chat"})",
       400, "INVALID_REQUEST", "Route Pack slug in path and body must match.",
       {{"pathSlug", "coding"}, {"bodySlug", "Coding"}}},
      {"enabled import draft before the name", "/v1/route-packs/coding", R"({"importDraft":true})", 400,
       "INVALID_REQUEST", "An imported draft must be disabled.", {{"field", "importDraft"}}},
      {"fallback with a leading space", "/v1/route-packs/coding", R"({"name":"C","fallbackModelId":" cloud/chat"})",
       400, "INVALID_REQUEST", "Route Pack fallbackModelId is invalid.", {{"fallbackModelId", " cloud/chat"}}},
      {"credential-shaped metadata", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","metadata":{"apiKey":"x"}})", 400, "INVALID_REQUEST",
       "API-visible extension data cannot contain credential-shaped fields.", {{"field", "metadata.apiKey"}}},
      {"path-like owner", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","metadata":{"owner":"a/b"}})", 400, "INVALID_REQUEST",
       "Route Pack metadata field must be a bounded non-path string.", {{"field", "metadata.owner"}}},
      {"unknown metadata key", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","metadata":{"color":"red"}})", 400, "INVALID_REQUEST",
       "Route Pack metadata supports only owner, source, version, tags, gaugeCapacity, tuningSamples, and "
       "routingGoal.",
       {{"field", "metadata.color"}}},
      {"lane ids equal after trimming", "/v1/route-packs/coding",
       lane_prefix + R"({"id":"a","name":"A","description":"d","targetModelId":"cloud/chat"},)"
                     R"({"id":" a ","name":"A","description":"d","targetModelId":"cloud/chat"}]})",
       400, "INVALID_REQUEST", "Route IDs must be unique within a Route Pack.", {{"routeId", "a"}}},
      {"description over 2048 bytes", "/v1/route-packs/coding",
       lane_prefix + R"({"id":"a","name":"A","description":")" + long_description +
           R"(","targetModelId":"cloud/chat"}]})",
       400, "INVALID_REQUEST", "Route description is required and must be bounded.", {{"routeId", "a"}}},
      {"lane to a Smart Route", "/v1/route-packs/coding",
       lane_prefix + R"({"id":"a","name":"A","description":"d","targetModelId":"@route/other"}]})", 400,
       "INVALID_REQUEST", "Route targetModelId must be a valid Halyx model ID, preset, or Inference Pool.",
       {{"routeId", "a"}}},
      {"protected lane without a policy", "/v1/route-packs/coding",
       lane_prefix + R"({"id":"a","name":"A","description":"d","targetModelId":"cloud/chat",)"
                     R"("dataProtection":{"enabled":true}}]})",
       400, "INVALID_REQUEST", "Protected Route Pack paths require a Data Protection policy.",
       {{"field", "dataProtection"}}},
      {"fallback protection without input", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","fallbackDataProtection":{"enabled":false}})", 400,
       "INVALID_REQUEST", "Route Pack fallback Data Protection input is not supported.",
       {{"field", "fallbackDataProtection.input"}}},
      {"preset as private target", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","dataProtection":{"onDetected":"route_to_private_target",)"
       R"("onProcessorUnavailable":"block","privateTarget":{"modelId":"@preset/fast","input":"original",)"
       R"("onUnavailable":"block"}}})",
       400, "INVALID_REQUEST", "Private-data target must be a concrete model or Inference Pool.",
       {{"field", "dataProtection.privateTarget.modelId"}}},
      {"private target with redact_continue", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","dataProtection":{"onDetected":"redact_continue",)"
       R"("onProcessorUnavailable":"block","privateTarget":{"modelId":"cloud/chat","input":"original",)"
       R"("onUnavailable":"block"}}})",
       400, "INVALID_REQUEST", "Private-data target settings require the route-to-private-target action.",
       {{"field", "dataProtection.privateTarget"}}},
      {"endpoint fallback keys that are no family", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","endpointFallbackModelIds":{"b-family":"cloud/chat",)"
       R"("a-family":"cloud/chat"}})",
       400, "INVALID_REQUEST", "Route Pack endpoint fallback family is not supported.",
       {{"field", "endpointFallbackModelIds.a-family"}}},
      {"fallback of a disabled provider", "/v1/route-packs/coding", R"({"name":"C","fallbackModelId":"off/m"})", 400,
       "INVALID_REQUEST", "Route Pack target model is not available through the live gateway.",
       {{"field", "fallbackModelId"}, {"modelId", "off/m"}}},
      {"rules not a list", "/v1/route-packs/coding", R"({"name":"C","fallbackModelId":"cloud/chat","rules":{}})",
       400, "INVALID_JSON", "Route Pack rules must be a list of rule objects.", {{"field", "rules"}}},
      {"zero budget", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","budget":{"monthUsd":0}})", 400, "INVALID_REQUEST",
       "Route Pack budget must be more than zero and at most 10,000,000 US dollars a month.",
       {{"field", "budget.monthUsd"}, {"reason", "invalid_value"}}},
      {"unknown time zone", "/v1/route-packs/coding",
       R"({"name":"C","fallbackModelId":"cloud/chat","timeZone":"Mars/Olympus"})", 400, "INVALID_REQUEST",
       "Route Pack time zone must be an IANA time zone such as America/Los_Angeles.",
       {{"field", "timeZone"}, {"reason", "invalid_value"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_code(r), c.code);
    EXPECT_EQ(message(r), c.message);
    EXPECT_EQ(details(r), c.details);
  }
  auto after = call("GET", "/v1/route-packs/coding").json().as_object();
  EXPECT_EQ(after, before);
  EXPECT_EQ(audit_count("route_pack.updated"), audits_before);
}

TEST_F(RoutePackRecords, LaneTargetsAreTrimmedAndMetadataFiltered) {
  cloud_models();
  start();
  auto r = call("PUT", "/v1/route-packs/coding",
                R"({"name":"C","fallbackModelId":"cloud/chat","routes":[{"id":" a ","name":" A ",)"
                R"("description":" d ","targetModelId":" cloud/both "}],"metadata":{"owner":" team ","tags":[]}})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto pack = r.json().as_object();
  EXPECT_EQ(pack.at("routes").as_array()[0].as_object().at("targetModelId"), "cloud/both");
  EXPECT_EQ(pack.at("routes").as_array()[0].as_object().at("id"), "a");
  EXPECT_EQ(pack.at("metadata"), (json::object{{"owner", "team"}, {"tags", json::array{}}}));
  // The stored metadata keeps what was sent.
  auto row = st->FindRoutePackBySlug(ctx::background(), "coding");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Metadata.at("owner"), " team ");
}

}  // namespace
}  // namespace halyx::routepackapi

namespace halyx::routepackapi {
namespace {

TEST_F(RoutePackRecords, PseudonymPolicyStoresTheMachineKeyWithThePack) {
  cloud_models();
  std::shared_ptr<dataprotectionapi::DataProtectionAPI> dp;
  RoutePackDeps deps;
  deps.PseudonymSecret = [&dp](const ctx::Context& c, const domain::RoutePack& pack) {
    return dp->ensurePseudonymSecretForRoutePack(c, pack);
  };
  start(std::move(deps));
  dp = std::make_shared<dataprotectionapi::DataProtectionAPI>(*server, dataprotectionapi::Deps{});
  auto pack = [](std::string_view style) {
    return std::string(R"({"name":"P","fallbackModelId":"cloud/chat","dataProtection":{"onDetected":"redact_continue",)"
                       R"("onProcessorUnavailable":"block","policy":{"redaction":{"style":")") +
           std::string(style) + R"("}}}})";
  };
  auto key = [&]() -> std::string {
    auto row = st->GetSettingsOverride(ctx::background());
    return row && *row ? (*row)->DataProtectionPseudonymSecret : std::string();
  };

  ASSERT_EQ(call("PUT", "/v1/route-packs/plain", pack("placeholder")).status, 201);
  EXPECT_EQ(key(), "");
  auto first = call("PUT", "/v1/route-packs/private", pack("pseudonym"));
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string made = key();
  EXPECT_EQ(made.size(), 64u);
  EXPECT_EQ(first.body.find(made), std::string::npos);
  // The gateway's next request uses the key without reading the store.
  EXPECT_EQ(dp->requestDataProtectionPolicy(ctx::background(), nullptr).PseudonymSecret.size(), 32u);
  ASSERT_EQ(call("PUT", "/v1/route-packs/private", pack("pseudonym")).status, 200);
  EXPECT_EQ(key(), made);
}

}  // namespace
}  // namespace halyx::routepackapi
