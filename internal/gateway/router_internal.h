// Records shared by the router's source files; not part of its interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/gateway/router.h"

namespace halyx::gateway {

struct Router::ModelWithProvider {
  domain::Model model;
  std::optional<domain::Provider> provider;
};

// The resolved target of a lane: its model and, when known, its provider.
struct Router::RouteTargetSnapshot {
  domain::Model model;
  std::optional<domain::Provider> provider;
};

// A lane result: target model id, snapshot or none, decision, classification time.
struct Router::LaneResult {
  std::string target;
  SnapshotPtr snapshot;
  DecisionPtr decision;
  timex::Duration duration{0};
};

// The lane a conversation is on, or a lane kept in reserve.
struct Router::PinnedLane {
  std::string modelID;
  SnapshotPtr snapshot;
  DecisionPtr decision;
};

struct Router::RerouteOptions {
  std::string reason;
  std::string excluded;
  std::optional<PinnedLane> lastResort;
  bool strict = false;
};

struct Router::RouteClassification {
  std::string endpoint;
  const domain::RoutePack* pack = nullptr;
  // The lanes to offer (instead of the pack's own).
  const std::vector<domain::RoutePackRoute>* routes = nullptr;
  std::string text;
  timex::Time deadline;
  bool strict = false;
};

// Either a lane decision (decision set) or a fallback reason.
struct Router::LaneDecision {
  std::string target;
  SnapshotPtr snapshot;
  DecisionPtr decision;
  std::string reason;
};

struct Router::RuleTarget {
  std::string modelID;
  SnapshotPtr snapshot;
  DecisionPtr decision;
};

struct Router::RuleOutcome {
  std::optional<RuleTarget> target;
  const domain::RoutePackRule* router = nullptr;
  const domain::RoutePackRule* skipped = nullptr;
};

// One Smart Route turn, owned by the request's task.
struct Router::ConversationTurn {
  const Request* request = nullptr;
  std::shared_ptr<const domain::RoutePack> pack;
  std::string_view body;
  std::string mode;
  TurnShape shape;
  std::optional<RequestAffinity> affinity;
  std::string scope;
  std::string key;
  std::string owner;
  int64_t promptTokens = 0;
  std::string pin;
  std::string storedPin;
  bool locked = false;
  // Rule facts; absent when the pack has no rules.
  std::optional<Facts> rules;
  // The facts source made for this turn when the request brought none.
  std::shared_ptr<RouteFactSource> facts;

  bool textRead = false;
  std::string text;
  bool textOK = false;
  errs::Error textErr;

  std::string_view endpoint() const { return request->Endpoint; }
  const RequestAffinity& affinityOnce() {
    if (!affinity) affinity = request->Affinity ? request->Affinity() : RequestAffinity{};
    return *affinity;
  }
  // The routeable text, read at most once per turn.
  void routeableText() {
    if (textRead) return;
    textRead = true;
    auto r = ExtractRouteableText(request->Endpoint, body);
    if (!r) {
      textErr = r.error();
      return;
    }
    text = std::move(r->Text);
    textOK = r->OK;
  }
  bool clearFollowUp() {
    if (request->Endpoint == domain::EndpointOpenAIResponses) return IsClearFollowUp(LatestResponsesUserText(body));
    routeableText();
    if (textErr || text.empty()) return false;
    return IsClearFollowUp(text);
  }
};

struct Router::UsableTarget {
  domain::Model model;
  std::optional<domain::Provider> provider;
  bool usable = false;
};

struct Router::CheckModel {
  domain::Model model;
  std::string kind;
};

struct Router::PoolResolution {
  std::shared_ptr<PoolTargetCatalogMap> catalog;
  domain::InferencePool pool;
  domain::Model logical;
};

// The prefixes, with the length rules of each ("@preset/x" is longer than 8).
inline bool is_preset_id(std::string_view id) { return id.size() > 8 && id.starts_with(domain::PresetModelPrefix); }
inline bool is_route_id(std::string_view id) { return id.size() > 7 && id.starts_with(domain::RouteModelPrefix); }
inline bool is_pool_id(std::string_view id) { return id.size() > 6 && id.starts_with(domain::PoolModelPrefix); }

// The serving rule: the families contain the endpoint, or chat completions
// reach an enabled Anthropic provider's messages model.
bool serves_endpoint(const domain::Model& model, const domain::Provider* provider, std::string_view endpoint);
bool contains_family(const std::vector<domain::EndpointFamily>& families, std::string_view endpoint);
bool served_provider(const domain::Provider& provider);
// Some enabled target serving the endpoint is bound to a preset with data protection on.
bool poolTargetPresetProtection(const PoolTargetCatalogMap& catalog, std::string_view endpoint,
                                const domain::InferencePool& pool);

}  // namespace halyx::gateway
