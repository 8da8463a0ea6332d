#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"
#include "internal/presetapi/fixture_test.h"

namespace halyx::presetapi::testing {
namespace {

std::string str(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* s = o ? o->if_contains(key) : nullptr;
  return s && s->is_string() ? std::string(s->get_string()) : std::string();
}

boost::json::value details(const Reply& r) { return r.json().at("error").at("details"); }

class PresetRoutes : public PresetFixture {
 protected:
  void SetUp() override {
    PresetFixture::SetUp();
    put_provider("cloud", "openai");
    put_model("cloud/chat", "cloud");
    put_model("cloud/both", "cloud", {"openai.chat_completions", "openai.responses"});
    start();
  }
};

TEST_F(PresetRoutes, PutCreatesThenReplacesKeepingIdAndCreationTime) {
  const std::string body =
      R"({"name":"Fast","modelId":"cloud/chat","params":{"temperature":2},"providerOptions":{"service_tier":"flex"}})";
  auto created = call("PUT", "/v1/presets/p1", body);
  ASSERT_EQ(created.status, 201) << created.body;
  auto v = created.json();
  EXPECT_EQ(str(v, "id"), "p1");
  EXPECT_EQ(str(v, "scope"), "local");
  EXPECT_EQ(jsonx::encode(v.at("providerOptions")), R"({"*":{"service_tier":"flex"}})");
  EXPECT_EQ(str(v.at("acceleration"), "reasonCode"), "disabled");
  const std::string created_at = str(v, "createdAt");
  ASSERT_FALSE(created_at.empty());

  clock->advance(std::chrono::hours(1));
  auto replaced = call("PUT", "/v1/presets/p1", body);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(str(replaced.json(), "createdAt"), created_at);
  EXPECT_EQ(audit_count("preset.created"), 1);
  EXPECT_EQ(audit_count("preset.updated"), 1);

  auto got = call("GET", "/v1/presets/p1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(str(got.json(), "name"), "Fast");
  auto list = call("GET", "/v1/presets");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json().at("data").as_array().size(), 1u);
  EXPECT_EQ(call("GET", "/v1/presets/missing").status, 404);
}

TEST_F(PresetRoutes, RefusedPutsStoreNothingAndAuditNothing) {
  struct Case {
    const char* name;
    const char* slug;
    const char* body;
    int status;
    const char* message;
    const char* detail_key;
    const char* detail;
  };
  const Case cases[] = {
      {"bad slug", "-x", R"({"name":"a","modelId":"cloud/chat"})", 400,
       "Preset slug must use letters, numbers, dots, underscores, or hyphens.", "slug", "-x"},
      {"unknown key", "a", R"({"name":"a","modelId":"cloud/chat","warnings":[]})", 400,
       "Request body must be a valid preset object.", "", ""},
      {"slug mismatch", "a", R"({"slug":"b","name":"a","modelId":"cloud/chat"})", 400,
       "Preset slug in path and body must match.", "bodySlug", "b"},
      {"no name", "a", R"({"name":"  ","modelId":"cloud/chat"})", 400, "Preset name is required.", "", ""},
      {"blank-padded model", "a", R"({"name":"a","modelId":" cloud/chat "})", 400, "Preset modelId is invalid.",
       "modelId", " cloud/chat "},
      {"preset on a preset", "a", R"({"name":"a","modelId":"@preset/b"})", 400, "Preset modelId is invalid.",
       "modelId", "@preset/b"},
      {"model override", "a", R"({"name":"a","modelId":"cloud/chat","params":{"model":"x"}})", 400,
       "Preset params cannot override model.", "", ""},
      {"credential-shaped field", "a", R"({"name":"a","modelId":"cloud/chat","providerOptions":{"api_key":"s"}})",
       400, "API-visible extension data cannot contain credential-shaped fields.", "field", "providerOptions.api_key"},
      {"temperature above 2", "a", R"({"name":"a","modelId":"cloud/chat","params":{"temperature":2.01}})", 400,
       "Preset param is out of range.", "field", "params.temperature"},
      {"fractional top_k", "a", R"({"name":"a","modelId":"cloud/chat","params":{"top_k":40.5}})", 400,
       "Preset param is out of range.", "field", "params.top_k"},
      {"temperature as text", "a", R"({"name":"a","modelId":"cloud/chat","params":{"temperature":"0.5"}})", 400,
       "Preset param is out of range.", "field", "params.temperature"},
      {"bucketed bound", "a", R"({"name":"a","modelId":"cloud/chat","providerOptions":{"openai":{"top_p":3}}})", 400,
       "Preset param is out of range.", "field", "providerOptions.openai.top_p"},
      {"flat bound", "a", R"({"name":"a","modelId":"cloud/chat","providerOptions":{"top_p":3}})", 400,
       "Preset param is out of range.", "field", "providerOptions.top_p"},
      {"too many searches", "a", R"({"name":"a","modelId":"cloud/chat","webSearch":{"enabled":true,"maxSearches":11}})",
       400, "Preset web search allows 1 to 10 searches per answer.", "field", "webSearch.maxSearches"},
      {"unknown effort", "a", R"({"name":"a","modelId":"cloud/chat","thinking":{"effort":"extreme"}})", 400,
       "Preset thinking effort is not supported.", "effort", "extreme"},
      {"fallbacks", "a", R"({"name":"a","modelId":"cloud/chat","routing":{"allowFallbacks":true}})", 400,
       "Preset fallback routing is not supported yet.", "", ""},
      {"scope", "a", R"({"name":"a","modelId":"cloud/chat","scope":"world"})", 400, "Preset scope is not supported.",
       "scope", "world"},
      {"missing model", "a", R"({"name":"a","modelId":"cloud/none"})", 400, "Preset model does not exist.", "modelId",
       "cloud/none"},
      {"acceleration without a capable runtime", "a",
       R"({"name":"a","modelId":"cloud/chat","acceleration":{"enabled":true,"mode":"classic_draft"}})", 409,
       "Preset acceleration validation failed.", "reasonCode", "unsupported_runtime"},
      {"bad acceleration mode", "a", R"({"name":"a","modelId":"cloud/chat","acceleration":{"mode":"warp"}})", 400,
       "Preset acceleration mode is not supported.", "mode", "warp"},
  };
  for (const auto& c : cases) {
    auto reply = call("PUT", std::string("/v1/presets/") + c.slug, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(str(reply.json().at("error"), "message"), c.message) << c.name;
    if (*c.detail_key != '\0') EXPECT_EQ(str(details(reply), c.detail_key), c.detail) << c.name;
  }
  EXPECT_EQ(preset_count(), 0u);
  EXPECT_EQ(audit_count("preset.created"), 0);
  // The edges of the ranges pass.
  EXPECT_EQ(call("PUT", "/v1/presets/edge",
                 R"({"name":"e","modelId":"cloud/chat","params":{"seed":0,"temperature":2},"webSearch":{"enabled":true,"maxSearches":0}})")
                .status,
            201);
}

TEST_F(PresetRoutes, IdsAndNamesStayUnique) {
  ASSERT_EQ(call("PUT", "/v1/presets/y", R"({"name":"Writer","modelId":"cloud/chat"})").status, 201);
  ASSERT_EQ(call("PUT", "/v1/presets/x", R"({"name":"Coder","modelId":"cloud/chat"})").status, 201);

  auto taken = call("PUT", "/v1/presets/y", R"({"createOnly":true,"name":"Other","modelId":"cloud/chat"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(str(taken.json().at("error"), "message"), "Preset ID is already in use.");

  auto same_name = call("PUT", "/v1/presets/z", R"({"createOnly":true,"name":"  writer ","modelId":"cloud/chat"})");
  EXPECT_EQ(same_name.status, 409);
  EXPECT_EQ(str(details(same_name), "presetName"), "Writer");
  EXPECT_EQ(str(details(same_name), "conflictingPresetSlug"), "y");

  auto rename = call("PUT", "/v1/presets/x", R"({"name":"WRITER","modelId":"cloud/chat"})");
  EXPECT_EQ(rename.status, 409);
  // Its own name in other letters needs no check.
  EXPECT_EQ(call("PUT", "/v1/presets/x", R"({"name":"CODER","modelId":"cloud/chat"})").status, 200);

  auto id_change = call("PUT", "/v1/presets/x", R"({"id":"other","name":"Coder","modelId":"cloud/chat"})");
  EXPECT_EQ(id_change.status, 400);
  EXPECT_EQ(str(details(id_change), "existingId"), "x");
}

TEST_F(PresetRoutes, DeleteRefusesPresetsThatSmartRoutesOrPoolsCall) {
  for (const char* slug : {"lane", "ruled", "pooled", "free"}) {
    ASSERT_EQ(call("PUT", std::string("/v1/presets/") + slug,
                   std::string(R"({"name":")") + slug + R"(","modelId":"cloud/chat"})")
                  .status,
              201);
  }
  domain::RoutePack pack;
  pack.ID = "pack";
  pack.Slug = "pack";
  pack.Name = "Everyday";
  pack.Routes = {domain::RoutePackRoute{.ID = "r1", .Name = "r1", .TargetModelID = "@preset/lane"}};
  ASSERT_TRUE(st->PutRoutePack(ctx::background(), pack).has_value());
  domain::RoutePack ruled = pack;
  ruled.ID = ruled.Slug = "ruled-pack";
  ruled.Name = "Rules";
  ruled.Routes.clear();
  ruled.Rules.resize(1);
  ruled.Rules[0].Then.Target = " @preset/ruled ";
  ASSERT_TRUE(st->PutRoutePack(ctx::background(), ruled).has_value());
  domain::InferencePool pool;
  pool.ID = pool.Slug = "pool";
  pool.Name = "Shared";
  pool.Targets = {domain::InferenceTarget{.ID = "t1", .ModelID = "@preset/pooled", .Enabled = true}};
  ASSERT_TRUE(st->PutInferencePool(ctx::background(), pool).has_value());

  struct Case {
    const char* slug;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"lane", 409, "Preset is used by Smart Route 'Everyday'."},
      {"ruled", 409, "Preset is used by a rule in Smart Route 'Rules'."},
      {"pooled", 409, "Preset is used by Inference Pool 'Shared'."},
      {"missing", 404, "Preset was not found."},
  };
  for (const auto& c : cases) {
    auto reply = call("DELETE", std::string("/v1/presets/") + c.slug);
    EXPECT_EQ(reply.status, c.status) << c.slug;
    EXPECT_EQ(str(reply.json().at("error"), "message"), c.message) << c.slug;
  }
  EXPECT_EQ(call("DELETE", "/v1/presets/free").status, 204);
  EXPECT_EQ(audit_count("preset.deleted"), 1);
  EXPECT_EQ(preset_count(), 3u);
}

TEST_F(PresetRoutes, WarningsKeepOnlyWhatEveryFamilyOfTheModelReports) {
  struct Case {
    const char* name;
    const char* body;
    bool valid;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"responses accepts what chat refuses", R"({"modelId":"cloud/both","params":{"instructions":"x"}})", true, {}},
      {"chat-only model", R"({"modelId":"cloud/chat","params":{"instructions":"x"}})", false, {"instructions"}},
      {"neither family", R"({"modelId":"cloud/both","params":{"top_k":4}})", false, {"top_k"}},
      {"trimmed model id", R"({"modelId":" cloud/chat "})", true, {}},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/v1/presets/v/validate", c.body);
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    auto v = reply.json().as_object();
    EXPECT_EQ(v.at("valid").as_bool(), c.valid) << c.name;
    std::vector<std::string> fields;
    if (const auto* ws = v.if_contains("warnings")) {
      for (const auto& w : ws->as_array()) fields.push_back(str(w, "field"));
    }
    EXPECT_EQ(fields, c.fields) << c.name;
  }
  auto accel = call("POST", "/v1/presets/v/validate",
                    R"({"modelId":"cloud/chat","acceleration":{"enabled":true,"mode":"classic_draft"}})");
  ASSERT_EQ(accel.status, 200) << accel.body;
  EXPECT_FALSE(accel.json().at("valid").as_bool());
  EXPECT_FALSE(accel.json().at("acceleration").at("valid").as_bool());
  EXPECT_EQ(str(accel.json().at("acceleration").at("profile"), "reasonCode"), "unsupported_runtime");
  EXPECT_EQ(preset_count(), 0u);

  // Stored presets are answered with their warnings; a web-search-only preset looks nothing up.
  ASSERT_EQ(call("PUT", "/v1/presets/k", R"({"name":"k","modelId":"cloud/chat","params":{"top_k":4}})").status, 201);
  ASSERT_EQ(call("PUT", "/v1/presets/w", R"({"name":"w","modelId":"cloud/chat","webSearch":{"enabled":true}})").status,
            201);
  EXPECT_EQ(str(call("GET", "/v1/presets/k").json().at("warnings").at(0), "code"), "unsupported_param");
  EXPECT_FALSE(call("GET", "/v1/presets/w").json().as_object().contains("warnings"));
}

}  // namespace
}  // namespace halyx::presetapi::testing
