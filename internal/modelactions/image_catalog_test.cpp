// Cloud image catalogues: OpenRouter's and NanoGPT's image models are read
// from an HTTPS fake on loopback (the hosts are pinned to it, its
// certificate trusted) and merged into the provider's listing; a sync whose
// catalogue fails keeps the stored image models.
#include <future>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/image_catalog.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/adapter.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"
#include "testing/tlsserver/tlsserver.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;
using testing_support::TLSServer;
using ::testing::ElementsAre;

// The test's stand-in for a resolver: requests for https://<host> of the
// pinned hosts go to the loopback fake, whose certificate is trusted. It is a
// plain client, so the provider layer takes its redirect-refusing copy.
class PinnedHostClient : public providers::PlainHTTPClient {
 public:
  PinnedHostClient(std::vector<std::string> hosts, const TLSServer& fake, httpclient::Redirects redirects)
      : hosts_(std::move(hosts)), fake_(fake) {
    httpclient::Options o;
    o.redirects = redirects;
    o.tls.extra_ca_pem = fake.certificate_pem();
    client_ = std::make_shared<httpclient::Client>(std::move(o));
  }
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request req) override {
    auto u = boost::urls::parse_uri(req.url);
    if (u && u->scheme() == "https" && providermodels::listHolds(hosts_, u->host()) &&
        (!u->has_port() || u->port() == "443")) {
      const std::string base = fake_.base_url();
      auto to = boost::urls::parse_uri(base);
      boost::urls::url moved(*u);
      moved.set_encoded_authority(to->encoded_authority());
      req.url = std::string(moved.buffer());
    }
    return client_->Do(c, std::move(req));
  }
  std::shared_ptr<httpclient::Doer> without_redirects() const override {
    return std::make_shared<PinnedHostClient>(hosts_, fake_, httpclient::Redirects::DontFollow);
  }

 private:
  std::vector<std::string> hosts_;
  const TLSServer& fake_;
  std::shared_ptr<httpclient::Client> client_;
};

// Holds the fake's catalogue answers until opened; opens when it goes, so
// the fake's threads can finish.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    if (!opened_) {
      opened_ = true;
      promise_.set_value();
    }
  }
  // Waits on a copy: the gate may go (and open) while a fake's thread waits.
  void wait() const {
    std::shared_future<void> f = future_;
    f.wait();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  bool opened_ = false;
};

const std::string kCatalogPath = "/api/v1/images/models";

TLSServer::Reply ok(std::string body) { return TLSServer::Reply{.status = 200, .body = std::move(body)}; }

std::string metadata_of(const domain::Model& m) { return jsonx::encode(m.Metadata); }

class ImageCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set("/api/v1/models", ok(R"({"data":[
      {"id":"a/chat","name":"Chat","architecture":{"input_modalities":["text"],"output_modalities":["text"]}},
      {"id":"img/flux","name":"Flux as listed","architecture":{"output_modalities":["text"]}}]})"));
    fake.set("/api/v1/models?output_modalities=decisions", ok(R"({"data":[]})"));
  }

  errs::Result<ProviderModelListResult> list(const domain::Provider& p) {
    return executor->ListProviderModels(ctx::background(), p, secret_of("k-or"));
  }

  TLSServer fake;
  // Follows redirects itself: the catalogue request must still not.
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(
      std::make_shared<PinnedHostClient>(std::vector<std::string>{"openrouter.ai", "nano-gpt.com"}, fake,
                                         httpclient::Redirects::Follow),
      {});
  domain::Provider openrouter = provider_on("or", "openrouter", "");
  // Declared after the fake: opened before the fake's threads are joined.
  Gate catalogue_answers;
};

TEST_F(ImageCatalogTest, ListingTakesInTheCatalogueByModelID) {
  fake.set(kCatalogPath, ok(R"({"data":[
    {"id":"img/flux","name":"Flux","created":1700000000,"owned_by":"bfl","extra":[1],
     "architecture":{"input_modalities":["text","image"],"output_modalities":["image"]},
     "supported_parameters":{"size":{"type":"enum","values":["1024x1024","512x512"]},
       "aspect_ratio":{"type":"enum","values":[]},"steps":{"type":"enum"},"seed":{"type":"range","max":99},
       "input_references":{"type":"range","max":40}},
     "capabilities":{"image_to_image":true}},
    {"id":" img/still ","name":"  ","architecture":{"input_modalities":["text","image"]},
     "supported_parameters":{"input_references":{"type":"range","max":4}},"capabilities":{"image_to_image":false}},
    {"id":"img/text-only","name":" Text only ","supported_parameters":{"input_references":{"type":"range","max":4}}},
    {"id":"  "},
    {"id":"img/flux","name":"Again"},
    {"id":"bad id"}]})"));

  auto got = list(openrouter);
  ASSERT_TRUE(got) << failure(got);
  EXPECT_THAT(ids(got->Models), ElementsAre("or/a/chat", "or/img/flux", "or/img/still", "or/img/text-only"));
  // A blank id, a repeated id and an id that is no model id.
  EXPECT_EQ(got->Skipped, 3);
  // The blank id means the catalogue may lack a model that it holds.
  EXPECT_TRUE(got->ImageModelsUnavailable);

  const domain::Model& flux = got->Models[1];
  EXPECT_EQ(flux.Name, "Flux");
  EXPECT_EQ(metadata_of(flux),
            R"({"imageCatalog":true,"imageOperations":["generate","edit"],)"
            R"("imageOptions":{"catalog":true,"sizes":["1024x1024","512x512"]},"inputModalities":["text","image"],)"
            R"("managedBy":"quav-halyx","maxReferenceImages":16,"outputModalities":["image"],)"
            R"("providerCreatedUnix":1700000000,"providerId":"or","providerKind":"openrouter",)"
            R"("providerOwnedBy":"bfl","providerSync":true,"supportedParameters":["size","seed"],)"
            R"("upstreamModelId":"img/flux"})");
  EXPECT_TRUE(providermodels::listHolds(flux.EndpointFamilies, domain::EndpointOpenAIImages));
  // Editing is switched off by the model's own capability, and needs image input.
  const domain::Model& still = got->Models[2];
  EXPECT_EQ(still.Name, "img/still");
  EXPECT_FALSE(still.Metadata.contains("imageOperations"));
  EXPECT_FALSE(still.Metadata.contains("maxReferenceImages"));
  EXPECT_EQ(still.Metadata.at("inputModalities"), (json::array{"text", "image"}));
  const domain::Model& text_only = got->Models[3];
  EXPECT_EQ(text_only.Name, " Text only ");
  EXPECT_FALSE(text_only.Metadata.contains("imageOperations"));
  EXPECT_FALSE(text_only.Metadata.contains("inputModalities"));

  std::string head = fake.last_request(kCatalogPath);
  EXPECT_THAT(head, ::testing::StartsWith("GET /api/v1/images/models HTTP/1.1"));
  EXPECT_THAT(head, ::testing::HasSubstr("\r\nAuthorization: Bearer k-or"));
  EXPECT_THAT(head, ::testing::HasSubstr("Accept: application/json"));
}

TEST_F(ImageCatalogTest, OnlyTheKnownCataloguesAreAsked) {
  fake.set(kCatalogPath, ok(R"({"data":[{"id":"img/one","architecture":{"output_modalities":["image"]}}]})"));
  struct Case {
    std::string name;
    domain::Provider provider;
    std::vector<std::string> want;
    int catalogue_hits;
  };
  const Case cases[] = {
      {"NanoGPT through the OpenAI listing", provider_on("nano", "openai", "https://nano-gpt.com/api/v1/"),
       {"nano/a/chat", "nano/img/flux", "nano/img/one"}, 1},
      {"OpenRouter's listing on another host", provider_on("or2", "openrouter", fake.base_url() + "/api/v1"),
       {"or2/a/chat", "or2/img/flux"}, 0},
      {"an OpenAI-compatible server on another host",
       provider_on("loc", "openai-compatible-local", fake.base_url() + "/api/v1"),
       {"loc/a/chat", "loc/img/flux"}, 0},
  };
  for (const auto& c : cases) {
    int before = fake.hits(kCatalogPath);
    auto got = list(c.provider);
    ASSERT_TRUE(got) << c.name << ": " << failure(got);
    EXPECT_EQ(ids(got->Models), c.want) << c.name;
    EXPECT_FALSE(got->ImageModelsUnavailable) << c.name;
    EXPECT_EQ(got->Skipped, 0) << c.name;
    EXPECT_EQ(fake.hits(kCatalogPath) - before, c.catalogue_hits) << c.name;
  }
}

TEST_F(ImageCatalogTest, AFailedCatalogueLeavesTheListingAndMarksImageModelsUnavailable) {
  const std::string invalid = "MODEL_ACTION_INVALID_RESPONSE: Image catalog returned an invalid model list response.";
  const std::string too_long = "unable to read image model list within response limit";
  const std::string exact = R"({"data":[{"id":"img/one"}]})";
  struct Case {
    std::string name;
    TLSServer::Reply reply;
    std::string want;  // empty: the catalogue is read
  };
  const Case cases[] = {
      {"refused", {.status = 500, .body = "{}"}, "MODEL_ACTION_REQUEST_FAILED: Provider model API rejected the sync request."},
      {"credentials refused", {.status = 401, .body = "{}"},
       "MODEL_ACTION_UNAUTHORIZED: Provider model API rejected the credentials."},
      {"redirected", {.status = 302, .headers = {{"Location", fake.base_url() + "/elsewhere"}}},
       "MODEL_ACTION_REQUEST_FAILED: Provider model API rejected the sync request."},
      {"not JSON", ok("<html>"), invalid},
      {"data null", ok(R"({"data":null})"), invalid},
      {"no data", ok(R"({"models":[]})"), invalid},
      {"a model that is no object", ok(R"({"data":[7]})"), invalid},
      {"stalls after its first bytes",
       {.status = 200, .body = exact, .hold_after = 5, .hold = [this] { catalogue_answers.wait(); }}, too_long},
      {"exactly 4 MiB", ok(exact + std::string(maxImageModelListBytes - exact.size(), ' ')), ""},
      {"4 MiB and a byte", ok(exact + std::string(maxImageModelListBytes - exact.size() + 1, ' ')), too_long},
  };
  for (const auto& c : cases) {
    fake.set(kCatalogPath, c.reply);
    auto direct = executor->listImageModels(ctx::background(), openrouter, secret_of("k-or"), "/images/models");
    auto got = list(openrouter);
    ASSERT_TRUE(got) << c.name << ": " << failure(got);
    if (c.want.empty()) {
      ASSERT_TRUE(direct) << c.name << ": " << direct.error().message();
      EXPECT_THAT(ids(got->Models), ElementsAre("or/a/chat", "or/img/flux", "or/img/one")) << c.name;
      EXPECT_FALSE(got->ImageModelsUnavailable) << c.name;
      continue;
    }
    ASSERT_FALSE(direct) << c.name;
    if (errs::as<ActionError>(direct.error())) {
      EXPECT_EQ(failure(direct.error()), c.want) << c.name;
    } else {
      EXPECT_EQ(direct.error().message(), c.want) << c.name;
    }
    EXPECT_THAT(ids(got->Models), ElementsAre("or/a/chat", "or/img/flux")) << c.name;
    EXPECT_EQ(got->Skipped, 0) << c.name;
    EXPECT_TRUE(got->ImageModelsUnavailable) << c.name;
  }
  // The credential never went on to the redirect's target.
  EXPECT_EQ(fake.hits("/elsewhere"), 0);
}

TEST(ImageCatalogSettingsTest, EnumerationsBecomeOptionsAndKnownParametersAreSupported) {
  struct Case {
    std::string name;
    std::string parameters;
    std::string want_options;
    std::vector<std::string> want_supported;
  };
  const Case cases[] = {
      {"none", "{}", R"({"catalog":true})", {}},
      {"every choice in its fixed order",
       R"({"quality":{"type":"enum","values":["hd"]},"resolution":{"type":"enum","values":["1K","2K"]},
           "aspect_ratio":{"type":"enum","values":["1:1"]},"size":{"type":"enum","values":["1024x1024"]},
           "negative_prompt":{"type":"string"},"guidance_scale":{"type":"range","max":20},
           "steps":{"type":"range","max":50},"seed":{"type":"string"}})",
       R"({"aspects":["1:1"],"catalog":true,"qualities":["hd"],"resolutions":["1K","2K"],"sizes":["1024x1024"]})",
       {"size", "aspect_ratio", "resolution", "quality", "seed", "steps", "guidance_scale", "negative_prompt"}},
      {"an enumeration without values, or of another type, is no choice",
       R"({"size":{"type":"enum","values":[]},"quality":{"type":"range","values":["hd"]},"seed":{"type":"enum"},
           "style":{"type":"enum","values":["vivid"]}})",
       R"({"catalog":true})", {}},
  };
  for (const auto& c : cases) {
    auto parameters = jsonx::decode<ImageCatalogParameters>(c.parameters);
    ASSERT_TRUE(parameters) << c.name;
    ImageCatalogSettings got = imageCatalogSettings(*parameters);
    EXPECT_EQ(jsonx::encode(got.Options), c.want_options) << c.name;
    EXPECT_EQ(got.Supported, c.want_supported) << c.name;
  }
}

// ---- the sync as a job, with the store

class ImageCatalogSyncTest : public ImageCatalogTest {
 protected:
  void SetUp() override {
    ImageCatalogTest::SetUp();
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    state = std::make_shared<store::SQLiteStore>(std::move(*opened));
    ASSERT_TRUE(vault->Store(ctx::background(), "credential://provider:or/api-key", secret_of("k-or")));
    executor = NewLocalActionExecutorWithOptions(executor->client_ptr(), {}, vault);
    runner = NewActionRunner(ctx::background(), state, executor, registry);
    openrouter.CredentialRef = "credential://provider:or/api-key";
    ASSERT_TRUE(state->PutProvider(ctx::background(), openrouter));
  }
  void TearDown() override {
    runner->Close();
    (void)state->Close();
  }

  // A model an earlier sync stored.
  void synced_before(const std::string& upstream, json::object metadata) {
    auto m = providermodels::cloudModel(openrouter, upstream, upstream, metadata);
    ASSERT_TRUE(m && *m);
    ASSERT_TRUE(state->PutModel(ctx::background(), **m));
  }
  domain::Job sync(const std::string& job_id) {
    ActionRequest r;
    r.Job = domain::Job{job_id, "model.sync", std::string(domain::JobStateQueued), 0, {}};
    EXPECT_TRUE(state->PutJob(ctx::background(), r.Job));
    r.Provider = openrouter;
    r.Action = "sync";
    auto st = runner->Run(ctx::background(), r);
    EXPECT_TRUE(st) << st.error().message();
    auto job = state->FindJob(ctx::background(), job_id);
    EXPECT_TRUE(job && *job);
    return job && *job ? **job : domain::Job{};
  }
  std::vector<std::string> stored_ids() {
    auto all = state->ListModels(ctx::background());
    EXPECT_TRUE(all);
    std::vector<std::string> out = all ? ids(*all) : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }

  halyx::testing::TempDir dir{"halyx-imagecatalog"};
  std::shared_ptr<store::SQLiteStore> state;
  std::shared_ptr<credentials::MemoryVault> vault = credentials::NewMemoryVault();
  std::shared_ptr<jobs::Registry> registry = jobs::NewRegistry();
  std::shared_ptr<ActionRunner> runner;
};

TEST_F(ImageCatalogSyncTest, ASyncWhoseCatalogueTimesOutKeepsTheStoredImageModels) {
  synced_before("img/flux", json::object{{"outputModalities", json::array{"image"}}, {"imageCatalog", true}});
  synced_before("img/flux-old", json::object{{"outputModalities", json::array{"image"}}, {"imageCatalog", true}});
  synced_before("a/gone", json::object{{"outputModalities", json::array{"text"}}});
  domain::Model mine;
  mine.ID = "or/mine";
  mine.ProviderID = "or";
  mine.Name = "Mine";
  ASSERT_TRUE(state->PutModel(ctx::background(), mine));
  ASSERT_THAT(stored_ids(), ElementsAre("or/a/gone", "or/img/flux", "or/img/flux-old", "or/mine"));

  // The catalogue takes in the request and never answers within the limit.
  fake.set_handler([this](const std::string& head) -> std::optional<TLSServer::Reply> {
    if (head.starts_with("GET " + kCatalogPath + " ")) catalogue_answers.wait();
    return std::nullopt;
  });
  fake.set(kCatalogPath, ok(R"({"data":[{"id":"img/flux","architecture":{"output_modalities":["image"]}}]})"));

  domain::Job first = sync("job-sync-1");
  EXPECT_EQ(first.State, "succeeded") << jsonx::encode(first.Metadata);
  EXPECT_EQ(fake.hits(kCatalogPath), 1);
  // The listed chat model is kept, the listed "img/flux" chat record gives
  // way to the stored image model, and only the vanished chat model goes.
  EXPECT_THAT(stored_ids(), ElementsAre("or/a/chat", "or/img/flux", "or/img/flux-old", "or/mine"));
  EXPECT_EQ(first.Metadata.at("removedModelCount"), 1);
  auto flux = state->FindModel(ctx::background(), "or/img/flux");
  ASSERT_TRUE(flux && *flux);
  EXPECT_TRUE(providermodels::listHolds((*flux)->EndpointFamilies, domain::EndpointOpenAIImages));
  EXPECT_EQ((*flux)->Metadata.at("imageCatalog"), true);

  // Once the catalogue answers, it decides: the image model it no longer
  // lists goes like any other.
  catalogue_answers.open();
  domain::Job second = sync("job-sync-2");
  EXPECT_EQ(second.State, "succeeded") << jsonx::encode(second.Metadata);
  EXPECT_THAT(stored_ids(), ElementsAre("or/a/chat", "or/img/flux", "or/mine"));
  EXPECT_EQ(second.Metadata.at("removedModelCount"), 1);
}

}  // namespace
}  // namespace halyx::modelactions
