// Catalogue fixtures, a scripted classifier and fake routing inputs for router tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "internal/gateway/fake_store_test.h"
#include "internal/gateway/router.h"

namespace halyx::gateway::testing {

inline domain::Provider prov(std::string id, std::string kind, bool enabled = true, std::string base = "",
                             bool autoproxy = false) {
  domain::Provider p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.Kind = std::move(kind);
  p.Enabled = enabled;
  p.BaseURL = std::move(base);
  p.AutoProxyModels = autoproxy;
  return p;
}

inline domain::Model mdl(std::string id, std::string provider, std::vector<std::string> families, bool local = false,
                         std::vector<std::string> aliases = {}, bool hidden = false) {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = std::move(provider);
  m.Name = m.ID;
  m.EndpointFamilies = std::move(families);
  m.IsLocal = local;
  m.Aliases = std::move(aliases);
  m.Hidden = hidden;
  return m;
}

inline domain::Preset preset(std::string slug, std::string model_id) {
  domain::Preset p;
  p.ID = "preset-" + slug;
  p.Slug = std::move(slug);
  p.ModelID = std::move(model_id);
  return p;
}

inline const std::string kChat = "openai.chat_completions";

inline std::string chat(std::initializer_list<std::pair<std::string, std::string>> messages,
                        std::string_view extra = {}) {
  std::string out = R"({"model":"x",)";
  out += extra;
  out += R"("messages":[)";
  bool first = true;
  for (const auto& [role, content] : messages) {
    if (!first) out += ',';
    first = false;
    out += R"({"role":")" + role + R"(","content":)" + content + "}";
  }
  return out + "]}";
}
inline std::string text(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Answers by the text it is asked about; counts its calls.
class FakeClassifier : public Classifier {
 public:
  struct Answer {
    std::string route;
    errs::Error err;
    bool cached = false;
    // Time that passes on the router's clock during the call.
    timex::Duration takes{0};
    // Waits until the classification context ends and returns its error.
    bool until_deadline = false;
  };

  errs::Result<ClassificationResult> Classify(const ctx::Context& c, const ClassificationRequest& request) override {
    Answer a;
    {
      std::lock_guard l(mu);
      ++calls;
      requests.push_back(request);
      auto it = answers.find(request.Text);
      a = it != answers.end() ? it->second : fallback_answer;
    }
    if (clock && a.takes.count() > 0) clock->advance(a.takes);
    if (a.until_deadline) {
      c.wait();
      return errs::fail(c.err());
    }
    if (a.err) return errs::fail(a.err);
    return ClassificationResult{a.route, a.cached};
  }
  RouterModelStatus Status(const ctx::Context&) override {
    std::lock_guard l(mu);
    return status;
  }

  std::mutex mu;
  std::string status = "ready";
  std::map<std::string, Answer> answers;
  Answer fallback_answer;
  std::shared_ptr<timex::FakeClock> clock;
  int calls = 0;
  std::vector<ClassificationRequest> requests;
};

class FakeHealth : public RouteTargetHealth {
 public:
  bool RouteTargetHealthy(std::string_view model_id, std::string_view, std::string_view) override {
    std::lock_guard l(mu);
    return !unhealthy.contains(std::string(model_id));
  }
  std::mutex mu;
  std::set<std::string> unhealthy;
};

class FakePricer : public LanePricer {
 public:
  std::optional<gateway::LaneRates> LaneRates(const ctx::Context&, const domain::Model& model,
                                              const domain::Provider*) override {
    auto it = rates.find(model.ID);
    if (it == rates.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, gateway::LaneRates> rates;
};

class FakeFacts : public RouteFactSource, public RouteGuardFactSource {
 public:
  void RouteFacts(const ctx::Context&, const domain::RoutePack&, FactSet needed, Facts& facts) override {
    ++route_calls;
    last_needed = needed;
    if (prompt_tokens) facts.SetPromptTokens(*prompt_tokens);
  }
  void GuardFacts(const ctx::Context&, const GuardFactsInput& in, Facts& facts) override {
    ++guard_calls;
    if (rate_limited.contains(in.Target)) facts.SetTargetRateLimited(true);
    else facts.SetTargetRateLimited(false);
  }
  int route_calls = 0;
  int guard_calls = 0;
  FactSet last_needed = 0;
  std::optional<int64_t> prompt_tokens;
  std::set<std::string> rate_limited;
};

// A small catalogue: a local engine, two cloud providers and their models.
struct RouterFixture : ::testing::Test {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-01-04T23:30:00Z"));
  std::shared_ptr<FakeClassifier> classifier = std::make_shared<FakeClassifier>();
  ctx::Context c = ctx::background();

  void SetUp() override {
    classifier->clock = clock;
    store->put(prov("ollama", "ollama", true, "http://127.0.0.1:11434"));
    store->put(prov("openai", "openai", true, "", true));
    store->put(prov("anth", "anthropic"));
    store->put(prov("off", "openai", false, "", true));
    store->put(mdl("ollama/llama3", "ollama", {kChat, "openai.responses"}, true, {"llama", "shared"}));
    store->put(mdl("ollama/secret", "ollama", {kChat}, true, {"shared", "secret-alias"}, true));
    store->put(mdl("openai/gpt", "openai", {kChat, "openai.responses"}, false, {"gpt", "dup"}));
    store->put(mdl("openai/agpt", "openai", {kChat}, false, {"dup"}));
    store->put(mdl("anth/claude", "anth", {"anthropic.messages"}));
    store->put(mdl("orphan/m", "nobody", {kChat}, true));
  }

  std::shared_ptr<Router> router(RouterOptions opts = {}) {
    if (!opts.Now) opts.Now = clock;
    return NewRouterWithOptions(store, std::move(opts));
  }
  std::shared_ptr<Router> smart_router(std::shared_ptr<RouteTargetHealth> health = nullptr,
                                       std::shared_ptr<LanePricer> pricer = nullptr) {
    RouterOptions o;
    o.Classifier = classifier;
    o.TargetHealth = std::move(health);
    o.LanePricer = std::move(pricer);
    return router(std::move(o));
  }
};

}  // namespace halyx::gateway::testing
