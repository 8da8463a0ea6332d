#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/fixture_test.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

ModelListRoute json_body(std::string body) {
  ModelListRoute r = raw(200, std::move(body));
  return r;
}

ModelListRoute handler(std::function<void(http::ResponseWriter&, http::Request&)> fn) {
  ModelListRoute r;
  r.kind = ModelListRoute::Kind::Handler;
  r.handler = std::move(fn);
  return r;
}

void write_json(http::ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(body);
}

std::vector<std::string> families(const domain::Model& m) { return m.EndpointFamilies; }

// ---- OpenAI-shaped lists

TEST_F(ListsTest, OpenAIListBuildsRecordsAndSkipsWhatIsNotAModel) {
  fake.route("/v1/models", json_body(R"({"data":[
    {"id":"gpt-x","object":"model","created":7,"owned_by":"org","max_tokens":900,"max_completion_tokens":300,
     "max_output_tokens":0,"architecture":{"input_modalities":["text","image"]},"image_price":null,
     "completion_text_token_price":2,"supported_parameters":["tools"],"capabilities":{"vision":true}},
    {"id":"alias","quav_alias_for":" gpt-x "},
    {"id":"bad id with spaces"},
    {"id":" gpt-y ","output_modalities":["image"]}]})"));
  auto got = list(provider_on("up", "openai", fake.base_url() + "/v1/"), "sk-secret");
  ASSERT_TRUE(got) << failure(got);
  EXPECT_THAT(ids(got->Models), ElementsAre("up/gpt-x", "up/gpt-y"));
  EXPECT_EQ(got->Skipped, 2);
  const auto& x = got->Models[0];
  EXPECT_EQ(x.Name, "gpt-x");
  EXPECT_FALSE(x.IsLocal);
  EXPECT_EQ(jsonx::encode(x.Metadata),
            R"({"inputModalities":["text","image"],"managedBy":"quav-halyx","maxTokens":300,)"
            R"("outputModalities":["text"],"providerCapabilities":{"vision":true},"providerCreatedUnix":7,)"
            R"("providerId":"up","providerKind":"openai","providerObject":"model","providerOwnedBy":"org",)"
            R"("providerSync":true,"supportedParameters":["tools"],"upstreamModelId":"gpt-x"})");
  EXPECT_EQ(got->Models[1].Metadata.at("upstreamModelId"), "gpt-y");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header.get("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(seen[0].header.get("Accept"), "application/json");
}

TEST_F(ListsTest, EntryWithoutIDFailsTheWholeList) {
  fake.route("/models", json_body(R"({"data":[{"id":"a"},{"id":"  "}]})"));
  auto got = list(provider_on("loc", "openai-compatible-local", fake.base_url()));
  EXPECT_EQ(failure(got), "MODEL_ACTION_INVALID_RESPONSE: Provider model list returned a model without an id.");
  // A local server without a secret gets no Authorization header.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_FALSE(fake.requests()[0].header.has("Authorization"));
}

TEST_F(ListsTest, BaseURLsThatAreRefusedBeforeAnyRequest) {
  const std::string host = fake.base_url().substr(std::string("http://").size());
  struct Case {
    std::string kind, base, want;
  };
  const Case cases[] = {
      {"openai", "http://user:pw@" + host + "/v1",
       "MODEL_ACTION_UNSUPPORTED: Provider base URL must not include username, password, query, or fragment."},
      {"openai", fake.base_url() + "/v1?x=1",
       "MODEL_ACTION_UNSUPPORTED: Provider base URL must not include username, password, query, or fragment."},
      {"anthropic", fake.base_url() + "/v1#frag",
       "MODEL_ACTION_UNSUPPORTED: Provider base URL must not include username, password, query, or fragment."},
      {"openai-compatible-local", "", "MODEL_ACTION_UNSUPPORTED: Provider base URL must include scheme and host."},
      {"openai", "127.0.0.1/v1", "MODEL_ACTION_UNSUPPORTED: Provider base URL must include scheme and host."},
      {"cliproxy", fake.base_url(),
       "MODEL_ACTION_UNSUPPORTED: Provider kind \"cliproxy\" does not support provider model discovery."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(list(provider_on("p", c.kind, c.base), "k")), c.want) << c.base;
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ListsTest, StatusAndBodyFailuresAreCodedAndNeverCarryTheSecret) {
  ModelListRoute reject;
  reject.kind = ModelListRoute::Kind::RejectEchoingKey;
  reject.status = 401;
  fake.route("/a/models", reject);
  fake.route("/b/models", raw(500, "boom"));
  ModelListRoute html;
  html.kind = ModelListRoute::Kind::HTML;
  fake.route("/c/models", html);
  fake.route("/d/models", raw(200, std::string(maxProviderModelListBytes + 1, ' ')));
  ModelListRoute away;
  away.kind = ModelListRoute::Kind::Redirect;
  away.status = 302;
  away.body = "http://127.0.0.2:9/models";
  fake.route("/e/models", away);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/a", "MODEL_ACTION_UNAUTHORIZED: Provider model API rejected the credentials."},
      {"/b", "MODEL_ACTION_REQUEST_FAILED: Provider model API rejected the sync request."},
      {"/c", "MODEL_ACTION_INVALID_RESPONSE: OpenAI returned an invalid model list response."},
      {"/d", "MODEL_ACTION_INVALID_RESPONSE: OpenAI returned an invalid model list response."},
      // A redirect is not followed: the credential stays with the listed origin.
      {"/e", "MODEL_ACTION_REQUEST_FAILED: Provider model API rejected the sync request."},
  };
  for (const auto& c : cases) {
    auto got = list(provider_on("p", "openai", fake.base_url() + c.path), "sk-very-secret");
    ASSERT_FALSE(got);
    EXPECT_EQ(failure(got), c.want) << c.path;
    EXPECT_THAT(got.error().message(), Not(HasSubstr("sk-very-secret"))) << c.path;
    EXPECT_THAT(jsonx::encode(actionErrorOf(got.error()).Metadata), Not(HasSubstr("sk-very-secret")));
  }
  auto unauthorized = list(provider_on("p", "openai", fake.base_url() + "/a"), "k");
  EXPECT_EQ(jsonx::encode(actionErrorOf(unauthorized.error()).Metadata), R"({"statusCode":401})");
  EXPECT_EQ(fake.requests().size(), 6u);
}

TEST_F(ListsTest, AnUpstreamThatNeverAnswersEndsWithTheCallersDeadline) {
  ModelListRoute silent;
  silent.kind = ModelListRoute::Kind::Silent;
  fake.route("/v1/models", silent);
  auto [c, cancel] = ctx::with_timeout(ctx::background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto got = executor->ListProviderModels(c, provider_on("p", "openai", fake.base_url() + "/v1"), secret_of("k"));
  cancel();
  EXPECT_EQ(failure(got), "MODEL_ACTION_REQUEST_FAILED: Unable to reach provider model API.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ListsTest, LocalServerRetriesOnceUnderV1After404) {
  fake.route("/v1/models", json_body(R"({"data":[{"id":"nomic-embed-text"},{"id":"qwen","type":"llm"},
    {"id":"ranker","meta":{"pooling_type":" RANK "}},{"id":"chat-only","capabilities":{"embeddings":false}}]})"));
  auto got = list(provider_on("loc", "openai-compatible-local", fake.base_url()));
  ASSERT_TRUE(got) << failure(got);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/models");
  EXPECT_EQ(seen[1].path, "/v1/models");
  EXPECT_THAT(ids(got->Models), ElementsAre("loc/nomic-embed-text", "loc/qwen", "loc/ranker", "loc/chat-only"));
  EXPECT_TRUE(got->Models[0].IsLocal);
  EXPECT_THAT(families(got->Models[0]), ElementsAre("openai.embeddings"));
  EXPECT_THAT(families(got->Models[1]), ElementsAre("openai.chat_completions"));
  EXPECT_THAT(families(got->Models[2]), ElementsAre("rerank.documents"));
  EXPECT_THAT(families(got->Models[3]), ElementsAre("openai.chat_completions"));

  // Already on "/v1": the 404 is final.
  auto final404 = list(provider_on("loc", "openai-compatible-local", fake.base_url() + "/v2/v1"));
  EXPECT_EQ(failure(final404), "MODEL_ACTION_REQUEST_FAILED: Provider model API rejected the sync request.");
  EXPECT_TRUE(providerModelsRequestNotFound(final404.error()));
}

TEST_F(ListsTest, LlamaCppAndMLXSkipVirtualIDsAndMarkDecisionModels) {
  fake.route("/v1/models", json_body(R"({"data":[{"id":"default"},{"id":"@preset/fast"},{"id":"judge",
    "output_modalities":["decisions"],"input_modalities":["image"]},{"id":"plain"}]})"));
  fake.route("/v1/models/status", json_body(R"({"models":[{"id":" plain ","model_type":"decision"}]})"));
  auto llama = list(provider_on("ll", "llamacpp", fake.base_url() + "/v1"));
  ASSERT_TRUE(llama) << failure(llama);
  EXPECT_THAT(ids(llama->Models), ElementsAre("ll/judge", "ll/plain"));
  EXPECT_EQ(llama->Skipped, 2);
  EXPECT_THAT(families(llama->Models[0]), ElementsAre("evaluation.systemone"));
  EXPECT_EQ(jsonx::encode(llama->Models[0].Metadata.at("decision")), R"({"vision":true})");
  EXPECT_FALSE(llama->Models[1].Metadata.contains("decision"));

  auto mlx = list(provider_on("mx", "mlx", fake.base_url() + "/v1"));
  ASSERT_TRUE(mlx) << failure(mlx);
  EXPECT_THAT(ids(mlx->Models), ElementsAre("mx/default", "mx/judge", "mx/plain"));
  EXPECT_EQ(jsonx::encode(mlx->Models[2].Metadata.at("decision")), R"({"contextTokens":16384,"vision":true})");
}

// ---- Bedrock

TEST_F(ListsTest, BedrockSignsWithAWSKeysAndNamesTheRefusal) {
  std::atomic<int> calls{0};
  fake.route("/v1/models", handler([&](http::ResponseWriter& w, http::Request&) {
               calls++;
               if (calls == 1) {
                 write_json(w, R"({"data":[{"id":"amazon.nova","endpoint_families":["openai.images",)"
                               R"("openai.chat_completions","openai.chat_completions"]}]})");
                 return;
               }
               w.write_header(403);
               (void)w.write(R"({"message":"The security token included in the request is expired"})");
             }));
  auto p = provider_on("br", "bedrock", fake.base_url());
  p.Metadata = json::object{{"authMethod", "aws"}, {"region", "us-east-1"}};
  const std::string creds =
      R"({"accessKeyId":"AKIDEXAMPLE12345678","secretAccessKey":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"})";
  auto got = list(p, creds);
  ASSERT_TRUE(got) << failure(got);
  ASSERT_EQ(got->Models.size(), 1u);
  EXPECT_THAT(families(got->Models[0]), ElementsAre("openai.chat_completions"));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string auth = seen[0].header.get("Authorization");
  EXPECT_THAT(auth, HasSubstr("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE12345678/"));
  EXPECT_THAT(auth, HasSubstr("/us-east-1/"));
  EXPECT_THAT(auth, HasSubstr("SignedHeaders="));
  EXPECT_FALSE(seen[0].header.get("X-Amz-Date").empty());

  auto refused = list(p, creds);
  EXPECT_EQ(failure(refused),
            "MODEL_ACTION_UNAUTHORIZED: Bedrock temporary credentials expired. Refresh the Session Token and try again.");
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("wJalrXUtnFEMI/K7MDENG")));

  // With an API key the key goes out as a bearer token and a refusal says so.
  p.Metadata = json::object{{"region", "us-east-1"}};
  auto keyed = list(p, "bedrock-api-key");
  EXPECT_EQ(failure(keyed), "MODEL_ACTION_UNAUTHORIZED: Bedrock API-key authentication failed.");
  EXPECT_EQ(fake.requests().back().header.get("Authorization"), "Bearer bedrock-api-key");
}

// ---- Anthropic

TEST_F(ListsTest, AnthropicFollowsPagesAndRefusesABlankCursor) {
  fake.route("/v1/models", handler([](http::ResponseWriter& w, http::Request& r) {
               if (r.raw_query == "limit=1000") {
                 write_json(w, R"({"data":[{"id":"claude-a","display_name":"Claude A","created_at":"2025-01-01T00:00:00Z",)"
                               R"("type":"model","max_input_tokens":200000,"max_tokens":64000},{"id":"bad id"}],)"
                               R"("has_more":true,"last_id":"claude-a"})");
               } else if (r.raw_query == "after_id=claude-a&limit=1000") {
                 write_json(w, R"({"data":[{"id":"claude-b","display_name":"  ","capabilities":{"x":1}},)"
                               R"({"id":"bad id 2"}],"has_more":false})");
               } else {
                 w.write_header(400);
               }
             }));
  auto got = list(provider_on("an", "anthropic", fake.base_url() + "/v1"), "sk-ant");
  ASSERT_TRUE(got) << failure(got);
  EXPECT_THAT(ids(got->Models), ElementsAre("an/claude-a", "an/claude-b"));
  EXPECT_EQ(got->Skipped, 2);
  EXPECT_EQ(got->Models[0].Name, "Claude A");
  EXPECT_EQ(got->Models[1].Name, "claude-b");
  EXPECT_EQ(got->Models[0].Metadata.at("maxInputTokens"), 200000);
  EXPECT_TRUE(got->Models[0].Metadata.at("providerCapabilities").is_null());
  for (const auto& seen : fake.requests()) {
    EXPECT_EQ(seen.header.get("X-Api-Key"), "sk-ant");
    EXPECT_EQ(seen.header.get("Anthropic-Version"), "2023-06-01");
    EXPECT_FALSE(seen.header.has("Authorization"));
  }

  FakeModelList blank;
  blank.route("/v1/models", json_body(R"({"data":[{"id":"claude-a"}],"has_more":true,"last_id":"  "})"));
  EXPECT_EQ(failure(list(provider_on("an", "anthropic", blank.base_url() + "/v1"), "k")),
            "MODEL_ACTION_INVALID_RESPONSE: Anthropic model list response has more pages but no last_id cursor.");

  FakeModelList endless;
  std::atomic<int> pages{0};
  endless.route("/v1/models", handler([&](http::ResponseWriter& w, http::Request&) {
                  pages++;
                  write_json(w, R"({"data":[],"has_more":true,"last_id":"next"})");
                }));
  EXPECT_EQ(failure(list(provider_on("an", "anthropic", endless.base_url() + "/v1"), "k")),
            "MODEL_ACTION_INVALID_RESPONSE: Anthropic model list pagination did not finish.");
  EXPECT_EQ(pages.load(), 100);
}

// ---- OpenRouter, TypeSafe, Azure

TEST_F(ListsTest, OpenRouterMergesTheDecisionList) {
  fake.route("/api/v1/models", json_body(R"({"data":[{"id":"a/one","name":"One","context_length":8192,
    "architecture":{"input_modalities":["text"],"output_modalities":["text"]},"top_provider":{"max_completion_tokens":512}},
    {"id":"a/judge","architecture":{"input_modalities":["image"],"output_modalities":["decisions"]},"context_length":131072}]})"));
  fake.route("/api/v1/models?output_modalities=decisions", json_body(R"({"data":[
    {"id":"a/judge","architecture":{"output_modalities":["decisions"]}},
    {"id":"a/judge2","architecture":{"output_modalities":["decisions"]},"context_length":20000000},
    {"id":"a/other","architecture":{"output_modalities":["text"]}}]})"));
  auto got = list(provider_on("or", "openrouter", fake.base_url() + "/api/v1"), "");
  ASSERT_TRUE(got) << failure(got);
  EXPECT_THAT(ids(got->Models), ElementsAre("or/a/one", "or/a/judge", "or/a/judge2"));
  EXPECT_EQ(got->Models[0].Metadata.at("maxTokens"), 512);
  EXPECT_EQ(jsonx::encode(got->Models[1].Metadata.at("decision")), R"({"contextTokens":131072,"vision":true})");
  EXPECT_EQ(jsonx::encode(got->Models[2].Metadata.at("decision")), R"({})");
  // The bearer header goes out even with an empty secret (its trailing
  // space does not survive the wire).
  for (const auto& seen : fake.requests()) EXPECT_EQ(seen.header.get("Authorization"), "Bearer");
}

TEST_F(ListsTest, TypeSafeIsBoundedAndDeduplicated) {
  fake.route("/ok/models", json_body(R"({"models":[{"name":"ts-1","description":"d","release_date":"2025"},)"
                                     R"({"name":"ts-1"},{"name":"bad name"}]})"));
  fake.route("/null/models", json_body(R"({"models":null})"));
  std::string big = R"({"models":[)" + std::string(maxTypeSafeModelListBytes, ' ') + "]}";
  fake.route("/big/models", json_body(big));
  auto got = list(provider_on("ts", "typesafe", fake.base_url() + "/ok"), "k");
  ASSERT_TRUE(got) << failure(got);
  EXPECT_THAT(ids(got->Models), ElementsAre("ts/ts-1"));
  EXPECT_EQ(got->Skipped, 0);
  EXPECT_THAT(families(got->Models[0]), ElementsAre("evaluation.systemone"));
  EXPECT_EQ(got->Models[0].Metadata.at("modelType"), "evaluation");
  for (const char* path : {"/null", "/big"}) {
    EXPECT_EQ(failure(list(provider_on("ts", "typesafe", fake.base_url() + path), "k")),
              "MODEL_ACTION_INVALID_RESPONSE: TypeSafe AI returned an invalid model list response.")
        << path;
  }
}

TEST_F(ListsTest, AzureListsItsDeploymentNamesWithoutARequest) {
  auto p = provider_on("az", "azure", fake.base_url());
  p.Metadata = json::object{{"azureDeployments", json::array{"gpt-4o-prod", " gpt-4o-prod ", "mini"}}};
  auto got = list(p, "k");
  ASSERT_TRUE(got) << failure(got);
  EXPECT_THAT(ids(got->Models), ElementsAre("az/gpt-4o-prod", "az/mini"));
  EXPECT_EQ(got->Skipped, 0);
  p.Metadata = json::object{{"azureDeployments", json::array{"a/b"}}};
  auto bad = list(p, "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Enter valid Azure deployment names.");
  p.Metadata = {};
  auto none = list(p, "k");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Models.empty());
  EXPECT_TRUE(fake.requests().empty());
}

// ---- Ollama as a provider

TEST_F(ListsTest, OllamaLooksUpCapabilitiesFourAtATime) {
  fake.route("/api/tags", json_body(R"({"models":[{"name":"llama3:8b","model":"llama3:8b","size":5,
    "details":{"family":"llama"}},{"name":"painter"},{"name":"judge"},{"name":"nomic-embed-text"},{"name":"broken"}]})"));
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool open = false;
  fake.route("/api/show", handler([&](http::ResponseWriter& w, http::Request& r) {
               auto body = http::read_all(*r.body, 1 << 20);
               std::string model = body ? jsonx::parse(*body)->at("model").as_string().c_str() : "";
               {
                 std::unique_lock lock(mu);
                 most = std::max(most, ++in_flight);
                 if (in_flight >= 4) open = true;
                 cv.notify_all();
                 cv.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
                 --in_flight;
               }
               if (model == "broken") {
                 w.write_header(500);
                 return;
               }
               std::string caps = model == "painter"  ? R"(["image"])"
                                  : model == "judge" ? R"([" Decision ","vision"])"
                                                     : R"(["completion","vision"])";
               write_json(w, R"({"capabilities":)" + caps + "}");
             }));
  auto got = list(provider_on("ol", "ollama", fake.base_url() + "/v1"), "");
  ASSERT_TRUE(got) << failure(got);
  EXPECT_EQ(most, 4);
  EXPECT_THAT(ids(got->Models), ElementsAre("ol/llama3:8b", "ol/judge", "ol/nomic-embed-text", "ol/broken"));
  EXPECT_EQ(got->Skipped, 1);
  EXPECT_THAT(families(got->Models[0]),
              ElementsAre("openai.chat_completions", "openai.responses", "anthropic.messages"));
  EXPECT_EQ(jsonx::encode(got->Models[0].Metadata.at("providerCapabilities")), R"(["completion","vision"])");
  EXPECT_EQ(got->Models[0].Metadata.at("family"), "llama");
  EXPECT_EQ(jsonx::encode(got->Models[1].Metadata.at("decision")),
            R"({"maxOptions":26,"maxQuestions":64,"maxScoreLevels":26,"vision":true})");
  EXPECT_THAT(families(got->Models[2]), ElementsAre("openai.chat_completions", "openai.responses",
                                                    "anthropic.messages"));
  EXPECT_THAT(families(got->Models[3]),
              ElementsAre("openai.chat_completions", "openai.responses", "anthropic.messages"));
  EXPECT_FALSE(got->Models[3].Metadata.contains("providerCapabilities"));
  for (const auto& seen : fake.requests()) EXPECT_FALSE(seen.header.has("Authorization"));
}

// ---- the sync

TEST_F(ListsTest, SyncChecksInOrderAndReportsProgress) {
  auto sync = [&](const domain::Provider& p, std::string_view action, std::vector<std::string>* log = nullptr) {
    ActionOptions o;
    o.Provider = p;
    if (log) {
      o.ReportProgress = [log](int progress, const json::object& details) -> errs::Status {
        log->push_back(std::to_string(progress) + " " + jsonx::encode(details));
        return {};
      };
    }
    domain::Service ignored;
    ignored.Kind = "ollama";
    return executor->Execute(ctx::background(), ignored, action, o);
  };
  auto anthropic = provider_on("an", "anthropic", fake.base_url());
  EXPECT_EQ(failure(sync(anthropic, "pull")), "MODEL_ACTION_UNSUPPORTED: Provider model action \"pull\" is not supported.");
  EXPECT_EQ(failure(sync(provider_on("c", "cliproxy", fake.base_url()), "sync")),
            "MODEL_ACTION_UNSUPPORTED: Provider kind \"cliproxy\" does not support provider model sync.");
  auto disabled = anthropic;
  disabled.Enabled = false;
  EXPECT_EQ(failure(sync(disabled, "sync")), "MODEL_ACTION_UNSUPPORTED: Provider is disabled.");
  EXPECT_EQ(failure(sync(anthropic, "sync")),
            "MODEL_ACTION_CREDENTIAL_STORE_ERROR: Provider model sync requires a stored provider credential.");
  auto referenced = anthropic;
  referenced.CredentialRef = "credential://provider:an/api-key";
  EXPECT_EQ(failure(sync(referenced, "sync")),
            "MODEL_ACTION_CREDENTIAL_STORE_ERROR: Provider credential vault is not configured.");
  EXPECT_TRUE(fake.requests().empty());

  fake.route("/models", ModelListRoute{.count = 2});
  std::vector<std::string> log;
  auto done = sync(provider_on("loc", "openai-compatible-local", fake.base_url()), "sync", &log);
  ASSERT_TRUE(done) << failure(done);
  EXPECT_THAT(ids(done->Models), ElementsAre("loc/model-0", "loc/model-1"));
  EXPECT_TRUE(done->PruneMissingManagedModels);
  EXPECT_FALSE(done->Provider);
  EXPECT_EQ(jsonx::encode(done->Details), R"({"providerId":"loc","skippedModelCount":0,"syncedModelCount":2})");
  EXPECT_THAT(log, ElementsAre(R"(20 {"providerId":"loc","providerStatus":"fetching provider models"})",
                               R"(80 {"providerId":"loc","providerStatus":"synced provider models",)"
                               R"("skippedModelCount":0,"syncedModelCount":2})"));

  ActionOptions failing;
  failing.Provider = provider_on("loc", "openai-compatible-local", fake.base_url());
  failing.ReportProgress = [](int, const json::object&) -> errs::Status { return errs::fail("disk full"); };
  EXPECT_EQ(failure(executor->Execute(ctx::background(), domain::Service{}, "sync", failing)),
            "MODEL_ACTION_STORE_FAILED: Unable to save provider model sync progress.");
}

}  // namespace
}  // namespace halyx::modelactions
