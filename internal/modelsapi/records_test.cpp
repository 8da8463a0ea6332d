// PUT and DELETE /v1/models/{id...} against the real store and HTTP server.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/modelsapi/fixture_test.h"

namespace halyx::modelsapi {
namespace {

using namespace testing;
namespace json = boost::json;

class ModelRecordsTest : public ModelsFixture {
 protected:
  void SetUp() override {
    ModelsFixture::SetUp();
    put_provider("ollama", "ollama");
    put_provider("ollama2", "ollama");
    ModelsDeps deps;
    deps.ResetModelHealth = [this](std::string_view p, std::string_view m) {
      resets.push_back(std::string(p) + "|" + std::string(m));
    };
    start(deps);
  }
  std::vector<std::string> resets;
};

TEST_F(ModelRecordsTest, CreateThenUpdateKeepsFamiliesAndAudits) {
  auto created = call("PUT", "/v1/models/ollama/llama3",
                      R"({"providerId":"ollama","name":"Llama 3","endpointFamilies":["openai.chat_completions"],)"
                      R"("aliases":[" llama "],"metadata":{"family":"llama"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json().at("scope"), "local");
  EXPECT_EQ(created.json().at("aliases").as_array()[0], "llama");
  EXPECT_FALSE(created.json().as_object().contains("canLeaveMachine"));
  auto updated = call("PUT", "/v1/models/ollama/llama3", R"({"providerId":"ollama2","name":"Llama"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto m = *st->FindModel(ctx::background(), "ollama/llama3");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->EndpointFamilies, (std::vector<std::string>{"openai.chat_completions"}));
  EXPECT_EQ(m->Aliases, (std::vector<std::string>{"llama"}));
  EXPECT_EQ(m->Metadata.at("family"), "llama");
  EXPECT_EQ(audit_count("model.created"), 1);
  EXPECT_EQ(audit_count("model.updated"), 1);
  EXPECT_EQ(resets, (std::vector<std::string>{"ollama|ollama/llama3", "ollama|ollama/llama3", "ollama2|ollama/llama3"}));
}

TEST_F(ModelRecordsTest, RefusalsInOrderWithTheirDetails) {
  put_model("ollama/other", "ollama", {"taken"});
  put_model("ollama/mine", "ollama", {"mine-alias"});
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string message;
    std::string detail_key;
    std::string detail_value;
  };
  const Case cases[] = {
      {"ollama/smart-route-arch-router-q4_k_m", "{}", 404, "MODEL_NOT_FOUND", "Model was not found.", "modelId",
       "ollama/smart-route-arch-router-q4_k_m"},
      {"ollama/x", R"({"providerId":"ollama","name":"x","bogus":1})", 400, "INVALID_JSON",
       "Request body must be a valid model object.", "", ""},
      {"ollama/x", R"({"providerId":"ollama","name":"x"} {})", 400, "INVALID_JSON",
       "Request body must be a valid model object.", "", ""},
      {"ollama/x", R"({"id":"ollama/y","providerId":"ollama","name":"x"})", 400, "INVALID_REQUEST",
       "Model ID in path and body must match.", "bodyId", "ollama/y"},
      {"ollama/x", R"({"providerId":" ","name":"x"})", 400, "INVALID_REQUEST", "Model providerId is required.", "", ""},
      {"ollama/x", R"({"providerId":" p1","name":"x"})", 400, "INVALID_REQUEST", "Model providerId is invalid.",
       "providerId", " p1"},
      {"ollama/x", R"({"providerId":"ollama","name":" "})", 400, "INVALID_REQUEST", "Model name is required.", "", ""},
      {"ollama/x", R"({"providerId":"ollama","name":"x","scope":"world"})", 400, "INVALID_REQUEST",
       "Model scope is not supported.", "scope", "world"},
      {"ollama/x", R"({"providerId":"ollama","name":"x"})", 400, "INVALID_REQUEST",
       "Model endpointFamilies must include at least one endpoint.", "", ""},
      {"ollama/x", R"({"providerId":"ollama","name":"x","endpointFamilies":["fax"]})", 400, "INVALID_REQUEST",
       "Model endpoint family is not supported.", "endpoint", "fax"},
      {"ollama/x", R"({"providerId":"ollama","name":"x","endpointFamilies":["openai.chat_completions"],"aliases":["taken"]})",
       400, "INVALID_REQUEST", "Model alias is already used by another model.", "alias", "taken"},
      {"ollama/x", R"({"providerId":"ollama","name":"x","endpointFamilies":["openai.chat_completions"],"aliases":["ollama/x"]})",
       400, "INVALID_REQUEST", "Model alias cannot match the model ID.", "alias", "ollama/x"},
      {"ollama/x", R"({"providerId":"ollama","name":"x","endpointFamilies":["openai.chat_completions"],"aliases":[" a/b ","a/b"]})",
       400, "INVALID_REQUEST", "Model aliases must be unique.", "alias", "a/b"},
      {"ollama/x", R"({"providerId":"ollama","name":"x","endpointFamilies":["openai.chat_completions"],"metadata":{"apiKey":"s"}})",
       400, "INVALID_REQUEST", "API-visible extension data cannot contain credential-shaped fields.", "", ""},
      {"ollama/x", R"({"providerId":"nobody","name":"x","endpointFamilies":["openai.chat_completions"]})", 400,
       "INVALID_REQUEST", "Model provider does not exist.", "providerId", "nobody"},
      {"ollama/x", R"({"providerId":"ollama","name":"x","endpointFamilies":["openai.images"]})", 400,
       "INVALID_REQUEST", "Model endpoint family is not supported by provider kind.", "endpoint", "openai.images"},
      // Only after every other check passes.
      {"ollama/mine", R"({"providerId":"ollama","name":"x","createOnly":true,"aliases":["mine-alias"]})", 409,
       "RESOURCE_IN_USE", "Model ID is already in use.", "modelId", "ollama/mine"},
  };
  for (const auto& c : cases) {
    auto reply = call("PUT", "/v1/models/" + c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    auto err = reply.json().at("error");
    EXPECT_EQ(err.at("code"), json::value(c.code)) << c.body;
    EXPECT_EQ(err.at("message"), json::value(c.message)) << c.body;
    if (!c.detail_key.empty()) {
      EXPECT_EQ(err.at("details").at(c.detail_key), json::value(c.detail_value)) << c.body;
    }
  }
  EXPECT_FALSE(*st->FindModel(ctx::background(), "ollama/x"));
  EXPECT_EQ(audit_count("model.created"), 0);
}

TEST_F(ModelRecordsTest, CompatibilityFactsAreBoundedAndNeverLocalPaths) {
  auto labels = [](size_t n, std::string prefix) {
    json::array a;
    for (size_t i = 0; i < n; ++i) a.emplace_back(prefix + std::to_string(i));
    return json::serialize(a);
  };
  const std::string bounds = "Model compatibility value is outside the supported bounds.";
  const std::string path = "Model compatibility source must not contain an absolute local path.";
  struct Case {
    std::string compatibility;
    std::string message;  // empty: accepted
    std::string field;    // accepted: the quantization stored, when checked
  };
  const Case cases[] = {
      {R"({"modalities":)" + labels(32, "m") + R"(,"features":)" + labels(64, "f") + "}", "", ""},
      {R"({"modalities":)" + labels(33, "m") + "}", bounds, "compatibility.modalities"},
      {R"({"features":)" + labels(65, "f") + "}", bounds, "compatibility.features"},
      {R"({"features":["vision"," vision "]})", bounds, "compatibility.features"},
      {R"({"features":["vision","Vision","視覚"]})", "", ""},
      {R"({"features":[")" + std::string(128, 'a') + R"("]})", "", ""},
      {R"({"features":[")" + std::string(129, 'a') + R"("]})", bounds, "compatibility.features"},
      {R"({"features":["a\tb"]})", bounds, "compatibility.features"},
      {R"({"features":["  "]})", bounds, "compatibility.features"},
      {R"({"maxContextTokens":-1})", bounds, "compatibility.maxContextTokens"},
      {R"({"embeddingDimensions":1000000001})", bounds, "compatibility.embeddingDimensions"},
      {R"({"maxContextTokens":1000000000,"source":" org/repo ","quantization":" Q4_K_M "})", "", "Q4_K_M"},
      {R"({"revision":"a\u0085b"})", bounds, "compatibility.revision"},
      {R"({"quantization":")" + std::string(129, 'q') + R"("})", bounds, "compatibility.quantization"},
      {R"({"source":"/)" + std::string(512, 'x') + R"("})", bounds, "compatibility.source"},
      {R"({"source":"/opt/models/x"})", path, "compatibility.source"},
      {R"({"source":"~/models"})", path, "compatibility.source"},
      {R"({"source":"FILE:///x"})", path, "compatibility.source"},
      {R"({"source":"C:\\models"})", path, "compatibility.source"},
      {R"({"source":"c:/models"})", path, "compatibility.source"},
      {R"({"source":"C:"})", "", ""},
  };
  for (const auto& c : cases) {
    auto reply = call("PUT", "/v1/models/ollama/compat",
                      R"({"providerId":"ollama","name":"c","endpointFamilies":["openai.chat_completions"],"compatibility":)" +
                          c.compatibility + "}");
    if (c.message.empty()) {
      EXPECT_LT(reply.status, 300) << c.compatibility << " " << reply.body;
      if (!c.field.empty()) {  // the stored facts are trimmed
        auto stored = *st->FindModel(ctx::background(), "ollama/compat");
        ASSERT_TRUE(stored && stored->Compatibility);
        EXPECT_EQ(stored->Compatibility->Quantization, c.field);
        EXPECT_EQ(stored->Compatibility->Source, "org/repo");
      }
      continue;
    }
    EXPECT_EQ(reply.status, 400) << c.compatibility;
    auto err = reply.json().at("error");
    EXPECT_EQ(err.at("message"), json::value(c.message)) << c.compatibility;
    EXPECT_EQ(err.at("details").at("field"), json::value(c.field)) << c.compatibility;
    EXPECT_EQ(err.at("param"), json::value(c.field)) << c.compatibility;
  }
  auto m = *st->FindModel(ctx::background(), "ollama/compat");
  ASSERT_TRUE(m && m->Compatibility);
  EXPECT_EQ(m->Compatibility->Source, "C:");  // the last accepted write
}

TEST_F(ModelRecordsTest, DeleteRefusedWhileReferencedThenRemoved) {
  put_model("ollama/used", "ollama");
  put_preset("zeta", "ollama/used");
  put_preset("alpha", "ollama/used");
  put_pool("mix", {"ollama/used"});
  auto refused = call("DELETE", "/v1/models/ollama/used");
  EXPECT_EQ(refused.status, 409);
  auto err = refused.json().at("error");
  EXPECT_EQ(err.at("message"), "Model cannot be deleted while presets reference it.");
  EXPECT_EQ(err.at("details").at("presetSlugs"), (json::array{"alpha", "zeta"}));
  ASSERT_TRUE(st->DeletePresetBySlug(ctx::background(), "alpha").has_value());
  ASSERT_TRUE(st->DeletePresetBySlug(ctx::background(), "zeta").has_value());
  auto pool = call("DELETE", "/v1/models/ollama/used");
  EXPECT_EQ(pool.json().at("error").at("details").at("inferencePoolSlugs"), (json::array{"mix"}));
  ASSERT_TRUE(st->DeleteInferencePoolBySlug(ctx::background(), "mix").has_value());
  auto done = call("DELETE", "/v1/models/ollama/used");
  EXPECT_EQ(done.status, 204);
  EXPECT_TRUE(done.body.empty());
  EXPECT_EQ(audit_count("model.deleted"), 1);
  EXPECT_EQ(call("DELETE", "/v1/models/ollama/used").status, 404);
}

}  // namespace
}  // namespace halyx::modelsapi
