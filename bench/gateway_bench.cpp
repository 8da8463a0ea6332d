// The router on a warm catalogue cache: what every inference request pays to
// resolve its model, and the lane-pin lookup and swap of a Smart Route turn.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/gateway/fake_store_test.h"
#include "internal/gateway/router.h"

namespace {

using namespace halyx;
using gateway::testing::FakeStore;

const std::string kBenchChat = "openai.chat_completions";

// A router model that always names the first lane.
class FirstLaneClassifier : public gateway::Classifier {
 public:
  errs::Result<gateway::ClassificationResult> Classify(const ctx::Context&,
                                                        const gateway::ClassificationRequest& request) override {
    gateway::ClassificationResult out;
    if (!request.Routes.empty()) out.RouteID = request.Routes.front().ID;
    return out;
  }
  gateway::RouterModelStatus Status(const ctx::Context&) override {
    return gateway::RouterModelStatus(gateway::RouterModelReady);
  }
};

domain::Model bench_model(std::string id, std::string provider, std::vector<std::string> aliases = {}) {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = std::move(provider);
  m.Name = m.ID;
  m.EndpointFamilies = {kBenchChat};
  m.IsLocal = true;
  m.Aliases = std::move(aliases);
  return m;
}

struct Catalogue {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<gateway::Router> router;

  Catalogue() {
    domain::Provider p;
    p.ID = "ollama";
    p.Name = "Ollama";
    p.Kind = "ollama";
    p.Enabled = true;
    p.BaseURL = "http://127.0.0.1:11434";
    store->put(p);
    // A catalogue of realistic size: the alias index spans every model.
    for (int i = 0; i < 200; ++i) store->put(bench_model("ollama/model-" + std::to_string(i), "ollama"));
    store->put(bench_model("ollama/llama3", "ollama", {"llama"}));
    store->put(bench_model("ollama/qwen", "ollama", {"qwen"}));

    domain::InferencePool pool;
    pool.ID = "pool-local";
    pool.Slug = "local";
    pool.Name = "Local";
    pool.Enabled = true;
    pool.Strategy = "smart";
    for (const char* m : {"ollama/llama3", "ollama/qwen"}) {
      domain::InferenceTarget t;
      t.ID = m;
      t.ModelID = m;
      t.Enabled = true;
      pool.Targets.push_back(t);
    }
    store->put(pool);

    domain::RoutePack pack;
    pack.ID = "rp-coding";
    pack.Slug = "coding";
    pack.Name = "Coding";
    pack.Enabled = true;
    pack.FallbackModelID = "ollama/qwen";
    pack.Routes = {{"code", "Code", "writing code", "ollama/llama3"}, {"chat", "Chat", "small talk", "ollama/qwen"}};
    store->put(pack);

    router = gateway::NewRouterWithOptions(store, {.Classifier = std::make_shared<FirstLaneClassifier>()});
  }
};

void resolve_loop(benchmark::State& state, const std::string& model, bool with_conversation) {
  Catalogue cat;
  auto c = ctx::background();
  gateway::Request req;
  req.Endpoint = kBenchChat;
  req.Model = model;
  req.Body = R"({"model":")" + model + R"(","messages":[{"role":"user","content":"Write a parser for this file"}]})";
  if (with_conversation) {
    req.Affinity = [] { return gateway::RequestAffinity{"conversation-1", 12, "bench"}; };
  }
  // Warm the cache (and, for a Smart Route, pin the conversation's lane).
  auto warm = cat.router->Resolve(c, req);
  if (!warm || !*warm) {
    state.SkipWithError("warm-up resolution failed");
    return;
  }
  for (auto _ : state) {
    auto got = cat.router->Resolve(c, req);
    benchmark::DoNotOptimize(got);
  }
}

void BM_ResolveConcrete(benchmark::State& state) { resolve_loop(state, "ollama/llama3", false); }
void BM_ResolveAlias(benchmark::State& state) { resolve_loop(state, "llama", false); }
void BM_ResolvePool(benchmark::State& state) { resolve_loop(state, "@pool/local", false); }
void BM_ResolveSmartRoute(benchmark::State& state) { resolve_loop(state, "@route/coding", true); }

void BM_LanePinLookupAndSwap(benchmark::State& state) {
  gateway::LanePins pins(gateway::defaultLanePinIdleTTL, gateway::defaultLanePinCapacity, timex::system_clock());
  const std::string scope = std::string("coding") + '\0' + "bench";
  pins.swap(scope, "conversation-1", "", "code");
  const std::string lanes[2] = {"code", "chat"};
  int i = 0;
  for (auto _ : state) {
    auto current = pins.lookup(scope, "conversation-1");
    bool swapped = pins.swap(scope, "conversation-1", current.value_or(""), lanes[++i & 1]);
    benchmark::DoNotOptimize(swapped);
  }
}

BENCHMARK(BM_ResolveConcrete);
BENCHMARK(BM_ResolveAlias);
BENCHMARK(BM_ResolvePool);
BENCHMARK(BM_ResolveSmartRoute);
BENCHMARK(BM_LanePinLookupAndSwap)->Threads(1)->Threads(4);

}  // namespace
