// The model syncs of the CLI proxy, the foundation-models sidecar and the
// cluster against loopback fakes: keyed lists with a bearer check, and a
// cluster worker that refuses a scripted number of times.
#include <atomic>

#include <gtest/gtest.h>

#include "internal/cliproxy/cliproxy.h"
#include "internal/foundationmodels/foundationmodels.h"
#include "internal/modelactions/fixture_test.h"
#include "testing/loopback/loopback.h"

namespace halyx::modelactions {
namespace {

// A runtime's "/v1/models" that answers only its bearer key.
class KeyedList {
 public:
  explicit KeyedList(std::string key) : key_(std::move(key)) {}
  void set(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int requests() const { return requests_.load(); }
  std::string base_url() const { return server_.base_url(); }

 private:
  void handle(http::ResponseWriter& w, http::Request& r) {
    ++requests_;
    if (r.path != "/v1/models" || r.header.get("Accept") != "application/json") return reply(w, 404, "{}");
    if (r.header.get("Authorization") != "Bearer " + key_) return reply(w, 401, "{}");
    std::lock_guard lock(mu_);
    reply(w, status_, body_);
  }
  std::string key_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"data":[]})";
  std::atomic<int> requests_{0};
  halyx::testing::LoopbackServer server_{[this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }};
};

class RuntimeSyncs : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = hostFacts();
    saved_timings_ = clusterSyncTimings();
    // The sidecar and the cluster exist only on Apple silicon.
    hostFacts().OS = "darwin";
    hostFacts().Arch = "arm64";
    clusterSyncTimings().RetryDelay = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    hostFacts() = saved_;
    clusterSyncTimings() = saved_timings_;
  }

  static domain::Service service(const std::string& id, const std::string& kind, const std::string& base) {
    domain::Service s;
    s.ID = id;
    s.Kind = kind;
    s.Name = id;
    s.BaseURL = base;
    s.Managed = true;
    return s;
  }

  std::shared_ptr<credentials::MemoryVault> vault = credentials::NewMemoryVault();
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {}, vault);
  HostFacts saved_;
  ClusterSyncTimings saved_timings_;
};

TEST_F(RuntimeSyncs, KeyedRuntimesListTheirModelsWithTheirKey) {
  struct Case {
    std::string kind, name;
    std::string key;
    std::function<errs::Result<std::string>()> ensure;
    std::vector<std::string> families;
  };
  auto vault_ptr = vault.get();
  const Case cases[] = {
      {"cliproxy",
       "CLI Proxy API",
       "",
       [&] { return errs::Result<std::string>(cliproxy::EnsureSecrets(ctx::background(), vault_ptr)->APIKey.Value()); },
       {"openai.chat_completions", "openai.responses", "anthropic.messages"}},
      {"foundationmodels",
       "Apple Foundation Models",
       "",
       [&] {
         return errs::Result<std::string>(
             foundationmodels::EnsureSecrets(ctx::background(), vault_ptr)->APIKey.Value());
       },
       {"openai.chat_completions", "anthropic.messages"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    // Before the runtime's first start there is no key, and none is made.
    auto none = executor->Execute(ctx::background(), service(tc.kind, tc.kind, "http://127.0.0.1:1"), "sync", {});
    EXPECT_EQ(failure(none), "MODEL_ACTION_UNSUPPORTED: " + tc.name +
                                 " credentials are not available. Start the service before syncing models.");

    const std::string key = *tc.ensure();
    KeyedList fake(key);
    const auto s = service(tc.kind, tc.kind, fake.base_url());
    fake.set(200, R"({"data":[{"id":"apple-foundation-model"},{"id":" gpt-5 "},{"id":"bad id!"},{"id":""}]})");
    std::vector<int> progress;
    ActionOptions o;
    o.ReportProgress = [&](int p, const boost::json::object&) -> errs::Status {
      progress.push_back(p);
      return {};
    };
    auto r = executor->Execute(ctx::background(), s, "sync", o);
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(progress, (std::vector<int>{20, 80}));
    EXPECT_EQ(ids(r->Models), (std::vector<std::string>{tc.kind + "/apple-foundation-model", tc.kind + "/gpt-5"}));
    EXPECT_EQ(r->Models[0].Name, tc.kind == "foundationmodels" ? "Apple Foundation Model" : "apple-foundation-model");
    EXPECT_EQ(r->Models[1].Name, "gpt-5");
    EXPECT_EQ(r->Models[1].EndpointFamilies, tc.families);
    EXPECT_EQ(r->Models[1].Metadata.at("upstreamModelId"), "gpt-5");
    EXPECT_EQ(r->Models[1].Metadata.at("modelRuntimeKind"), boost::json::value(tc.kind));
    EXPECT_EQ(r->Models[1].Metadata.contains("inputModalities"), tc.kind == "foundationmodels");
    EXPECT_TRUE(r->PruneMissingManagedModels);
    ASSERT_TRUE(r->Provider);
    EXPECT_EQ(r->Provider->CredentialRef, "credential://service:" + tc.kind + "/api-key");
    EXPECT_EQ(r->Details,
              (boost::json::object{{"installedModelCount", 2}, {"skippedModelCount", 2}, {"serviceId", tc.kind}}));

    // An empty list is an answer; a missing or null list is not.
    fake.set(200, R"({"data":[]})");
    auto empty = executor->Execute(ctx::background(), s, "sync", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Models.empty());
    EXPECT_EQ(empty->Details.at("installedModelCount"), 0);
    for (std::string body : {"{}", R"({"data":null})"}) {
      fake.set(200, body);
      EXPECT_EQ(failure(executor->Execute(ctx::background(), s, "sync", {})),
                "MODEL_ACTION_INVALID_RESPONSE: " + tc.name + " model list response did not include data.");
    }
    fake.set(200, "not json");
    EXPECT_EQ(failure(executor->Execute(ctx::background(), s, "sync", {})),
              "MODEL_ACTION_INVALID_RESPONSE: " + tc.name + " returned an invalid model list response.");
    // A list past the bound is refused whole.
    fake.set(200, R"({"data":[{"id":")" + std::string(maxProviderModelListBytes, 'a') + R"("}]})");
    EXPECT_EQ(failure(executor->Execute(ctx::background(), s, "sync", {})),
              "MODEL_ACTION_INVALID_RESPONSE: " + tc.name + " returned an invalid model list response.");
    fake.set(503, "{}");
    auto refused = executor->Execute(ctx::background(), s, "sync", {});
    EXPECT_EQ(failure(refused), "MODEL_ACTION_REQUEST_FAILED: " + tc.name + " rejected the model sync request.");
    EXPECT_EQ(actionErrorOf(refused.error()).Metadata.at("statusCode"), 503);
    // Asked once: no retry.
    const int before = fake.requests();
    (void)executor->Execute(ctx::background(), s, "sync", {});
    EXPECT_EQ(fake.requests(), before + 1);
    // The key never shows in what the caller sees.
    EXPECT_EQ(refused.error().message().find(key), std::string::npos);
  }
}

// A cluster worker that refuses the first n requests with 503.
class ClusterWorker {
 public:
  explicit ClusterWorker(int refusals, std::string body) : refusals_(refusals), body_(std::move(body)) {}
  int requests() const { return requests_.load(); }
  std::string base_url() const { return server_.base_url(); }

 private:
  void handle(http::ResponseWriter& w, http::Request& r) {
    const int n = ++requests_;
    if (r.path != "/v1/models" || r.header.has("Authorization")) return reply(w, 404, "{}");
    if (n <= refusals_) return reply(w, 503, "{}");
    reply(w, 200, body_);
  }
  int refusals_;
  std::string body_;
  std::atomic<int> requests_{0};
  halyx::testing::LoopbackServer server_{[this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }};
};

TEST_F(RuntimeSyncs, ClusterRetriesRefusalsAndFallsBackToTheRequestedModel) {
  const std::string listed = R"({"data":[{"id":"org/m","object":"model","created":7},{"id":"org/n"}]})";
  struct Case {
    std::string name;
    int refusals;
    std::string model;
    int want_requests;
    std::vector<std::string> want_models;
    int64_t want_skipped;
    bool want_fallback;
    std::string want_failure = "";
  } cases[] = {
      {"eleven refusals then a list", 11, "org/m", 12, {"cluster/org/m"}, 1, false},
      {"prefixed request", 0, "cluster/org/m", 1, {"cluster/org/m"}, 1, false},
      {"whole list", 0, "", 1, {"cluster/org/m", "cluster/org/n"}, 0, false},
      {"twelve refusals fall back", 12, "org/m", 12, {"cluster/org/m"}, 0, true},
      {"not listed falls back", 0, "org/x", 1, {"cluster/org/x"}, 2, true},
      {"twelve refusals without a model",
       12,
       "",
       12,
       {},
       0,
       false,
       "MODEL_ACTION_REQUEST_FAILED: The cluster model API rejected the sync request."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClusterWorker worker(tc.refusals, listed);
    ActionOptions o;
    o.Model = tc.model;
    auto r = executor->Execute(ctx::background(), service("cluster", "cluster", worker.base_url()), "sync", o);
    EXPECT_EQ(worker.requests(), tc.want_requests);
    if (!tc.want_failure.empty()) {
      EXPECT_EQ(failure(r), tc.want_failure);
      continue;
    }
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(ids(r->Models), tc.want_models);
    EXPECT_EQ(r->Details.at("skippedModelCount"), tc.want_skipped);
    EXPECT_EQ(r->Details.contains("clusterModelDiscoveryFallback"), tc.want_fallback);
    EXPECT_TRUE(r->PruneMissingManagedModels);
    EXPECT_TRUE(r->Provider && r->Provider->CredentialRef.empty());
  }
}

TEST_F(RuntimeSyncs, ClusterServedModelsAndUndecodableReplies) {
  // The formations' list is the answer: nothing is asked.
  ClusterWorker worker(0, "not json");
  const auto s = service("cluster", "cluster", worker.base_url());
  ActionOptions served;
  served.ServedModels = std::vector<std::string>{};
  auto none = executor->Execute(ctx::background(), s, "sync", served);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Models.empty());
  EXPECT_TRUE(none->PruneMissingManagedModels);
  served.ServedModels = std::vector<std::string>{"org/a", "/abs/path"};
  auto some = executor->Execute(ctx::background(), s, "sync", served);
  ASSERT_TRUE(some);
  EXPECT_EQ(ids(some->Models), (std::vector<std::string>{"cluster/org/a"}));
  EXPECT_EQ(some->Details.at("skippedModelCount"), 1);
  EXPECT_EQ(worker.requests(), 0);

  // An undecodable list is not asked again; a requested model still stands.
  EXPECT_EQ(failure(executor->Execute(ctx::background(), s, "sync", {})),
            "MODEL_ACTION_INVALID_RESPONSE: The cluster returned an invalid model list response.");
  EXPECT_EQ(worker.requests(), 1);
  ActionOptions o;
  o.Model = "org/m";
  auto fallback = executor->Execute(ctx::background(), s, "sync", o);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Details.at("clusterModelDiscoveryFallback"), true);
  EXPECT_EQ(worker.requests(), 2);
}

TEST_F(RuntimeSyncs, ClusterWaitEndsWithTheJob) {
  clusterSyncTimings().RetryDelay = std::chrono::hours(1);
  ClusterWorker worker(100, "{}");
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto r = executor->Execute(c, service("cluster", "cluster", worker.base_url()), "sync", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrCanceled)) << r.error().message();
  EXPECT_TRUE(waitClusterSyncRetry(ctx::background(), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace halyx::modelactions
