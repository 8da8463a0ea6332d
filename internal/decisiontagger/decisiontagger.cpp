#include "internal/decisiontagger/decisiontagger.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/http/body.h"
#include "internal/jsontext/jsontext.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providers/kinds.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::decisiontagger {

namespace {

bool servesDecisions(const domain::Provider& provider, const domain::Model& model) {
  auto families = providers::EndpointFamiliesForProviderModel(provider, model);
  return std::find(families.begin(), families.end(), domain::EndpointEvaluationSystemOne) != families.end();
}

}  // namespace

Tagger::Tagger(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
}

Tagger::~Tagger() { tasks_.close(); }

void Tagger::Close() { tasks_.close(); }

std::shared_ptr<const Target> Tagger::localTarget(const ctx::Context& c) {
  if (!deps_.Store) return nullptr;
  auto models = deps_.Store->ListModels(c);
  if (!models) return nullptr;
  auto providerList = deps_.Store->ListProviders(c);
  if (!providerList) return nullptr;
  auto services = deps_.Store->ListServices(c);
  if (!services) return nullptr;
  // Without the settings row no default is preferred.
  std::string preferred;
  if (auto settings = deps_.Store->GetSettingsOverride(c); settings && *settings) {
    preferred = (*settings)->DecisionDefaultModelID;
  }

  std::map<std::string, const domain::Provider*, std::less<>> byID;
  for (const auto& p : *providerList) byID.emplace(p.ID, &p);
  std::vector<const domain::Model*> candidates;
  for (const auto& m : *models) {
    auto p = byID.find(m.ProviderID);
    if (p == byID.end() || !p->second->Enabled || m.Hidden || !m.IsLocal) continue;
    if (providers::ProviderLocality(*p->second) != domain::ProviderLocalityLocal) continue;
    if (!servesDecisions(*p->second, m)) continue;
    candidates.push_back(&m);
  }
  if (candidates.empty() || !deps_.Prober) return nullptr;
  // The store lists by model id; the default decision model goes first.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const domain::Model* m) { return !preferred.empty() && m->ID == preferred; });

  std::vector<domain::Service> probed = deps_.MergeServices ? deps_.MergeServices(*services) : *services;
  auto report = deps_.Prober->Snapshot(c, probed, *models);
  std::set<std::string, std::less<>> loaded;
  for (const auto& l : report.LoadedModels) {
    if (!l.ModelID.empty()) loaded.insert(l.ModelID);
  }
  for (const domain::Model* m : candidates) {
    if (!loaded.contains(m->ID)) continue;
    return std::make_shared<const Target>(Target{*m, *byID.at(m->ProviderID)});
  }
  return nullptr;
}

std::pair<bool, std::string> Tagger::answer(const std::shared_ptr<const Target>& target) const {
  if (!target) return {false, {}};
  return {true, "decision/" + target->model.ID};
}

void Tagger::store(std::shared_ptr<const Target> target, bool onlyFirst) {
  std::unique_lock lock(mu_);
  // A first computation finished meanwhile stays: it is as fresh.
  if (onlyFirst && !refreshed_.is_zero()) return;
  target_ = std::move(target);
  refreshed_ = deps_.Clock->now();
}

std::pair<bool, std::string> Tagger::Readiness() {
  std::shared_ptr<const Target> target;
  timex::Time refreshed;
  {
    std::shared_lock lock(mu_);
    target = target_;
    refreshed = refreshed_;
  }
  bool outdated = refreshed.is_zero() || deps_.Clock->now() - refreshed > decisionTaggerRefresh;
  bool idle = false;
  if (outdated && refreshing_.compare_exchange_strong(idle, true)) {
    bool started = tasks_.go([this](const ctx::Context& group) {
      // Bound by its own deadline, not by any request; closing ends it.
      auto [c, cancel] = ctx::with_timeout(group, backgroundRefreshTimeout);
      auto computed = localTarget(c);
      store(std::move(computed), false);
      cancel();
      refreshing_.store(false);
    });
    if (!started) refreshing_.store(false);
  }
  return answer(target);
}

std::pair<bool, std::string> Tagger::FreshReadiness(const ctx::Context& c) {
  bool first = false;
  {
    std::shared_lock lock(mu_);
    first = refreshed_.is_zero();
  }
  if (first) {
    auto [bounded, cancel] = ctx::with_timeout(c, freshReadinessTimeout);
    auto computed = localTarget(bounded);
    cancel();
    store(std::move(computed), true);
  }
  return Readiness();
}

errs::Result<decision::Result> Tagger::EvaluateJSON(const ctx::Context& c, std::string_view state,
                                                    std::string_view questions) {
  std::shared_ptr<const Target> target;
  {
    std::shared_lock lock(mu_);
    target = target_;
  }
  if (!target) return errs::fail("no local decision model is loaded");
  auto adapter = deps_.Adapters.find(target->provider.Kind);
  if (adapter == deps_.Adapters.end() || !adapter->second ||
      !adapter->second->SupportsEndpoint(domain::EndpointEvaluationSystemOne)) {
    return errs::fail("decision model provider is unavailable");
  }
  auto parsedQuestions = rawjson::parse(questions);
  if (!parsedQuestions) return errs::fail(parsedQuestions.error());
  if (auto parsedState = rawjson::parse(state); !parsedState) return errs::fail(parsedState.error());

  std::string body;
  body.reserve(state.size() + questions.size() + 26);
  body += "{\"state\":";
  body += state;
  body += ",\"questions\":";
  body += questions;
  body += "}";

  providers::Request request;
  request.Endpoint = std::string(domain::EndpointEvaluationSystemOne);
  request.Provider = target->provider;
  request.Model = target->model;
  request.Body = std::move(body);
  auto response = providers::InvokeAdapter(c, *adapter->second, credentials::Secret{}, request);
  if (!response) return errs::fail(response.error());

  errs::Result<std::string> reply = std::string();
  if (response->Body) {
    // A reply of exactly 1 MiB is read; one byte more fails the read.
    reply = http::read_all(*response->Body, maxDecisionTaggerResponseBytes);
    (void)response->Body->close();
  }
  if (!reply || response->StatusCode != 200) return errs::fail("decision model did not answer");
  return decision::ParseResult(*reply, *parsedQuestions);
}

errs::Result<usagetask::DecisionResult> Tagger::Evaluate(const ctx::Context& c, const std::string& input,
                                                         const usagetask::Questions& questions) {
  std::string state;
  jsontext::append_string(state, input);
  auto result = EvaluateJSON(c, state, jsonx::encode(questions));
  if (!result) return errs::fail(result.error());
  usagetask::DecisionResult out;
  out.Model = result->Model;
  for (auto& [id, a] : result->Answers) out.Answers.emplace(id, usagetask::Answer{a.Type, a.Noul});
  return out;
}

}  // namespace halyx::decisiontagger
