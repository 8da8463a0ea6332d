// The gateway router: turns the model that an inference request names into a
// Resolution — one concrete model with its provider, or an inference pool with
// the catalogue of its usable targets — through presets, Smart Route lanes,
// pools, aliases and provider auto-proxy ids, and rewrites the request body
// where the resolution changes the model.
//
// One Router serves the whole process. It performs no HTTP, writes nothing to
// the store but privacy locks, starts no background task and takes no
// router-wide lock: the catalogue cache, lane pins, privacy locks and the gauge
// capacity page each guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/gateway/catalog_cache.h"
#include "internal/gateway/gauge.h"
#include "internal/gateway/lane_pins.h"
#include "internal/presetapply/presetapply.h"
#include "internal/gateway/privacy_locks.h"
#include "internal/gateway/smart_route_engine.h"
#include "internal/providers/types.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::domain {
struct RouteDecisionDataProtection;
}

namespace halyx::gateway {

inline constexpr timex::Duration defaultRouteClassificationTimeout = std::chrono::seconds(20);
inline constexpr timex::Duration pinnedTurnClassificationBudget = std::chrono::milliseconds(1500);
inline constexpr int64_t laneSwitchBudgetTokens = 4096;
inline constexpr timex::Duration gaugeCapacityReuseWindow = std::chrono::seconds(1);
// A switch to a cloud lane is affordable while the prompt's lost cache saving costs at most this.
inline constexpr double laneSwitchCostLimitUSD = 0.02;

// True, after trimming, for ids beginning with "@preset/", "@route/" or "@pool/"
// (the bare prefixes included).
bool IsVirtualModelID(std::string_view id);

// ---- requests and answers

using ResolutionKind = std::string;
inline constexpr std::string_view ResolutionConcrete = "concrete";
inline constexpr std::string_view ResolutionPool = "pool";

struct RequestAffinity {
  // The conversation key; empty when the request carries none.
  std::string Key;
  int64_t PromptTokens = 0;
  // The caller that owns the conversation.
  std::string Owner;
};

struct GuardFactsInput {
  const domain::RoutePack* Pack = nullptr;
  std::string Target;
  domain::EndpointFamily Endpoint;
  FactSet Needed = 0;
  // The target's model; empty when it did not resolve.
  domain::Model Model;
  std::optional<domain::Provider> Provider;
};

// Fills the facts of a Smart Route request that the router cannot compute itself.
class RouteFactSource {
 public:
  virtual ~RouteFactSource() = default;
  virtual void RouteFacts(const ctx::Context& c, const domain::RoutePack& pack, FactSet needed, Facts& facts) = 0;
};

// A fact source that also fills a guarded target's facts; without it, guards are off.
class RouteGuardFactSource {
 public:
  virtual ~RouteGuardFactSource() = default;
  virtual void GuardFacts(const ctx::Context& c, const GuardFactsInput& input, Facts& facts) = 0;
};

struct Request {
  // Request defaults that apply when the model is no "@preset/" id.
  std::optional<domain::Preset> DraftPreset;
  // For a decision preset: the candidate to use instead of the preset's model.
  std::string DecisionTarget;
  domain::EndpointFamily Endpoint;
  // The provider path of a pass-through request; empty for standard endpoints.
  std::string UpstreamPath;
  std::string Model;
  // Shared, never copied: the resolution keeps it unless a step changes it.
  providers::Bytes Body;
  // Computes the conversation identity (Smart Routes only).
  std::function<RequestAffinity()> Affinity;
  std::shared_ptr<RouteFactSource> Facts;
  // Latest time by which Smart Route classification must finish; zero for none.
  timex::Time ClassificationDeadline;
};

// How a Smart Route request got its lane.
class RouteDecision {
 public:
  std::string RoutePackSlug;
  std::string SelectedRouteID;
  bool Fallback = false;
  std::string Reason;
  timex::Duration ClassifyDuration{0};
  bool Pinned = false;
  bool Switched = false;
  bool Identified = false;
  std::string RouteReason;
  std::string RuleID;
  std::string RuleName;
  std::string SkippedRuleID;
  std::string SkippedRuleName;
  std::string GuardID;
  std::string GuardName;
  std::string TargetID;
  bool PrivacyLocked = false;

  // "pinned", "switched", "classified" or "no_key".
  std::string AffinityOutcome() const;

 private:
  friend class Router;
  std::string conversationKey;
  std::string conversationOwner;
  std::string conversationLane;
  std::string rulePin;
};

// The affinity label of a possibly absent decision ("" when absent).
std::string AffinityOutcome(const RouteDecision* decision);

struct RouteObservation {
  std::string RoutePackSlug;
  std::string RouteID;
  std::string TargetModelID;
  domain::EndpointFamily Endpoint;
  bool Fallback = false;
  std::string FallbackReason;
  timex::Duration ClassifyDuration{0};
  std::string FinalTargetModelID;
  const domain::RouteDecisionDataProtection* DataProtection = nullptr;
  std::string Affinity;
  std::string RouteReason;
  std::string RuleID;
  std::string RuleName;
  std::string SkippedRuleID;
  std::string SkippedRuleName;
  std::string GuardID;
  std::string GuardName;
};

class RouteTargetHealth {
 public:
  virtual ~RouteTargetHealth() = default;
  virtual bool RouteTargetHealthy(std::string_view model_id, std::string_view provider_id,
                                  std::string_view endpoint) = 0;
};

struct LaneRates {
  double InputUSDPerMillion = 0;
  double CacheReadUSDPerMillion = 0;
  // Runs on this machine; no token price.
  bool Local = false;
};

class LanePricer {
 public:
  virtual ~LanePricer() = default;
  // Nothing when no price is on record.
  virtual std::optional<gateway::LaneRates> LaneRates(const ctx::Context& c, const domain::Model& model,
                                                      const domain::Provider* provider) = 0;
};

// The facts source of one Smart Route request that brings none of its own.
using RouteFactSourceFactory = std::function<std::shared_ptr<RouteFactSource>(const ctx::Context&, const Request&)>;

// Finds a model that a provider offers (its discovered, auto-proxied list).
using DecisionModelSource =
    std::function<std::optional<domain::Model>(const ctx::Context&, const domain::Provider&, std::string_view)>;

struct PoolTargetCatalogEntry {
  domain::Model model;
  domain::Provider provider;
  std::optional<domain::Preset> preset;
};
using PoolTargetCatalogMap = std::map<std::string, PoolTargetCatalogEntry, std::less<>>;

class Resolution {
 public:
  ResolutionKind Kind;
  // The resolved model; for a pool, its logical model.
  domain::Model Model;
  // Absent for a pool and for a model whose provider record is missing.
  std::optional<domain::Provider> Provider;
  std::optional<domain::Model> LogicalModel;
  std::optional<domain::InferencePool> Pool;
  std::optional<domain::Preset> Preset;
  // The Smart Route that led here, shared read-only.
  std::shared_ptr<const domain::RoutePack> RoutePack;
  std::shared_ptr<gateway::RouteDecision> RouteDecision;
  // The request's body as resolved: the caller's own buffer unless a preset
  // or route rewrote it.
  providers::Bytes Body;
  std::vector<std::string> PresetDropped;
  std::vector<domain::PresetWarning> PresetWarnings;
  bool PresetFilterReasoning = false;
  // An enabled pool target is bound to a preset with data protection on.
  bool PoolTargetDataProtection = false;

  // A copy with the given body; for a pool with a preset the preset input
  // body too, so that targets are built from it.
  Resolution WithProtectedBody(std::string body) const;
  // The catalogue entry of a pool target, by the target's own model id.
  std::optional<std::pair<domain::Model, domain::Provider>> PoolTargetCatalog(std::string_view model_id) const;
  std::optional<domain::Preset> PoolTargetCatalogPreset(std::string_view model_id) const;

 private:
  friend class Router;
  providers::Bytes presetInputBody;
  std::shared_ptr<const PoolTargetCatalogMap> poolTargetCatalog;
};

// ---- errors

struct EndpointNotSupportedError {
  std::string ModelID;
  domain::EndpointFamily Endpoint;
  std::string RoutePackSlug;
  std::shared_ptr<gateway::RouteDecision> RouteDecision;
  std::string Error() const;
};

struct DecisionModelUnavailableError {
  std::string ModelID;
  std::string Error() const { return "decision model " + ModelID + " is not available from its provider"; }
};

inline const errs::Error& ErrPrivateTargetUnavailable =
    errs::sentinel("no on-machine target is available for this private conversation");

// Matches ErrPrivateTargetUnavailable (errs::is); Missing names the
// capabilities no on-machine target offers ("image_input", "tool_use").
struct PrivateTargetUnavailableError {
  std::vector<std::string> Missing;
  std::string Error() const;
};
errs::Error private_target_unavailable(std::vector<std::string> missing);

// ---- the router

struct RouterOptions {
  std::shared_ptr<gateway::Classifier> Classifier;
  // Zero or negative: 20 s.
  timex::Duration ClassificationTimeout{0};
  std::shared_ptr<RouteTargetHealth> TargetHealth;
  std::shared_ptr<gateway::LanePricer> LanePricer;
  // Absent: the system clock.
  std::shared_ptr<timex::Clock> Now;
};

struct PoolModel {
  domain::Model Model;
  domain::InferencePool Pool;
};

struct RoutePreview {
  domain::RoutePack Pack;
  domain::EndpointFamily Endpoint;
  std::string Text;
  std::optional<gateway::Facts> Facts;
};

struct PreviewResult {
  std::string TargetModelID;
  std::shared_ptr<gateway::RouteDecision> Decision;
  timex::Duration ClassifyDuration{0};
};

class Router;
std::shared_ptr<Router> NewRouterWithOptions(std::shared_ptr<store::Reader> store, RouterOptions options);

class Router {
 public:
  // Installs the decision model source; called once right after construction.
  void SetDecisionModelSource(DecisionModelSource source);
  // Installs what gathers the facts of requests that bring no facts source;
  // called once right after construction.
  void SetRouteFactSourceFactory(RouteFactSourceFactory factory);

  // The request's resolution; nothing (no error) when no such model exists.
  errs::Result<std::optional<Resolution>> Resolve(const ctx::Context& c, const Request& request);
  // Concrete resolution without the provider.
  errs::Result<std::optional<domain::Model>> ResolveModel(const ctx::Context& c, std::string_view id_or_alias);
  errs::Result<std::optional<domain::Model>> ResolveDecisionModel(const ctx::Context& c, std::string_view id_or_alias);
  // A preset's model: hidden models and a hidden model's unambiguous alias
  // are accepted; router models, runtime aliases and draft models are not.
  errs::Result<std::optional<domain::Model>> ResolvePresetModel(const ctx::Context& c, std::string_view id_or_alias);

  errs::Result<std::optional<domain::Provider>> FindProvider(const ctx::Context& c, std::string_view id);
  // The Smart Route of that slug from the catalogue cache; null when there is none.
  errs::Result<std::shared_ptr<const domain::RoutePack>> FindRoutePack(const ctx::Context& c, std::string_view slug);
  errs::Result<std::optional<domain::Service>> FindService(const ctx::Context& c, std::string_view id);

  // The pool's logical model, for "@pool/" and a slug; any other id is not found.
  errs::Result<std::optional<PoolModel>> ResolveInferencePoolModel(const ctx::Context& c, std::string_view id);
  // The concrete resolution of one target of a pool resolution.
  errs::Result<std::optional<Resolution>> ResolvePoolTarget(const ctx::Context& c, const Resolution& resolution,
                                                            std::string_view target_id,
                                                            std::string_view endpoint);

  // A stable opaque id of one conversation at one provider (32 hex characters).
  std::string UpstreamSessionID(std::string_view provider_id, std::string_view conversation_key);
  // Forgets every lane pin and privacy lock of a Smart Route.
  void ForgetRoutePackPins(std::string_view slug);
  // Locks the conversation of a Smart Route decision to on-machine targets.
  void LockSensitiveConversation(const RouteDecision* decision);

  // Whether a request to this id, or to this resolution, could leave the machine.
  bool TargetCanLeaveMachine(const ctx::Context& c, std::string_view model_id);
  bool ResolutionCanLeaveMachine(const ctx::Context& c, const Resolution& resolution);

  // Moves a Smart Route request onto another concrete model, keeping its
  // Smart Route context; nothing when the move does not apply.
  errs::Result<std::optional<Resolution>> RetargetRoutePack(const ctx::Context& c, const Resolution& primary,
                                                            const Request& request);
  // A classification of a text against a pack, without a conversation.
  errs::Result<PreviewResult> PreviewRoutePack(const ctx::Context& c, const domain::RoutePack& pack,
                                               std::string_view endpoint, std::string_view text);
  errs::Result<PreviewResult> PreviewRoutePackWith(const ctx::Context& c, const RoutePreview& preview);

  // The decision preset's candidates: its model, then its distinct fallbacks;
  // empty unless there are at least two.
  static std::vector<std::string> DecisionCandidates(const domain::Preset& preset);
  errs::Result<std::vector<std::string>> DecisionCandidatesFor(const ctx::Context& c, std::string_view model);
  static bool DecisionPresetLists(const domain::Preset& preset, std::string_view target);

  // Internal state, exposed for tests.
  LanePins& lanePins() { return lanePins_; }
  PrivacyLocks& privacyLocks() { return privacyLocks_; }

 private:
  friend std::shared_ptr<Router> NewRouterWithOptions(std::shared_ptr<store::Reader>, RouterOptions);
  Router(std::shared_ptr<store::Reader> store, RouterOptions options);

 public:
  // Shared internal records of the Smart Route code (defined in router_internal.h).
  struct RouteTargetSnapshot;
  struct LaneResult;
  struct PinnedLane;
  struct RerouteOptions;
  struct RouteClassification;
  struct ConversationTurn;
  struct RuleTarget;
  struct RuleOutcome;
  struct ModelWithProvider;
  struct LaneDecision;
  struct PoolResolution;

 private:
  using SnapshotPtr = std::shared_ptr<const RouteTargetSnapshot>;
  using DecisionPtr = std::shared_ptr<RouteDecision>;
  template <class T>
  using Found = errs::Result<std::optional<T>>;

  // ---- catalogue lookups
  Found<domain::Model> catalogFindModel(const ctx::Context& c, std::string_view id);
  Found<domain::Provider> catalogFindProvider(const ctx::Context& c, std::string_view id);
  Found<domain::Service> catalogFindService(const ctx::Context& c, std::string_view id);
  Found<domain::Preset> catalogFindPresetBySlug(const ctx::Context& c, std::string_view slug);
  errs::Result<std::shared_ptr<const domain::RoutePack>> catalogFindRoutePackBySlug(const ctx::Context& c,
                                                                                    std::string_view slug);
  Found<domain::InferencePool> catalogFindInferencePoolBySlug(const ctx::Context& c, std::string_view slug);

  // ---- concrete resolution
  Found<ModelWithProvider> resolveModelWithProvider(const ctx::Context& c, std::string_view id);
  errs::Result<CatalogCache::AliasAnswer> resolveAliasModel(const ctx::Context& c, std::string_view alias);
  errs::Result<std::optional<domain::Provider>> normalizeResolvedProviderModelWithProvider(const ctx::Context& c,
                                                                                           domain::Model& model);
  Found<ModelWithProvider> resolveAutoProxyModelWithProvider(const ctx::Context& c, std::string_view id);

  // ---- presets and decision models
  Found<ModelWithProvider> resolvePresetModelWithProvider(const ctx::Context& c, std::string_view id_or_alias);
  bool withDiscoveredDecision(const ctx::Context& c, domain::Model& model, const domain::Provider* provider);
  errs::Result<presetapply::Result> applyPresetDefaults(const domain::Preset& preset, std::string_view endpoint,
                                                      const domain::Model& model, const domain::Provider* provider,
                                                      std::string_view body);

  // ---- pools
  Found<PoolResolution> resolveInferencePool(const ctx::Context& c, std::string_view slug);

  // ---- off-machine test
  bool targetCanLeaveMachine(const ctx::Context& c, std::string_view model_id, int depth);
  static bool poolCanLeaveMachine(const domain::InferencePool& pool, const PoolTargetCatalogMap* catalog);
  bool snapshotCanLeaveMachine(const ctx::Context& c, std::string_view model_id, const SnapshotPtr& snapshot);

  // ---- Smart Route lanes
  errs::Result<LaneResult> routePackTargetModelID(const ctx::Context& c, const Request& request,
                                                  const std::shared_ptr<const domain::RoutePack>& pack,
                                                  std::string_view body);
  errs::Result<LaneResult> classifyRoutePackTarget(const ctx::Context& c, ConversationTurn& turn);
  errs::Result<LaneResult> routeConversationTurn(const ctx::Context& c, ConversationTurn& turn);
  std::string pinTo(ConversationTurn& turn, const RouteDecision* decision);
  errs::Result<LaneResult> classifyUnpinned(const ctx::Context& c, ConversationTurn& turn, std::string_view reason);
  errs::Result<LaneResult> classifyFresh(const ctx::Context& c, ConversationTurn& turn,
                                         const std::vector<domain::RoutePackRoute>& routes, std::string_view reason,
                                         bool strict);
  errs::Result<LaneResult> classifyRoutePackText(const ctx::Context& c, const RouteClassification& rc);
  errs::Result<LaneDecision> routePackLaneDecision(const ctx::Context& c, std::string_view endpoint,
                                                   const domain::RoutePack& pack, const domain::RoutePackRoute& route,
                                                   bool strict);
  errs::Result<std::vector<domain::RoutePackRoute>> compatibleRoutePackRoutes(
      const ctx::Context& c, const std::vector<domain::RoutePackRoute>& routes, std::string_view endpoint);
  std::vector<domain::RoutePackRoute> capableRoutes(const ctx::Context& c, ConversationTurn& turn,
                                                    const std::vector<domain::RoutePackRoute>& routes,
                                                    std::string_view excluded);
  std::vector<domain::RoutePackRoute> onMachineRoutes(const ctx::Context& c,
                                                      const std::vector<domain::RoutePackRoute>& routes);
  errs::Result<LaneResult> reroute(const ctx::Context& c, ConversationTurn& turn, const RerouteOptions& options);
  bool servesLockedTurn(const ctx::Context& c, ConversationTurn& turn, std::string_view model_id,
                        const SnapshotPtr& snapshot);
  errs::Result<LaneResult> privateLastResort(const ctx::Context& c, ConversationTurn& turn,
                                             const std::vector<domain::RoutePackRoute>& candidates,
                                             const PinnedLane* previous, timex::Duration duration);
  std::vector<std::string> missingOnMachineCapabilities(const ctx::Context& c, ConversationTurn& turn);
  static bool movedFromPin(std::string_view pin, const RouteDecision* decision);
  std::string fallbackModelFor(const domain::RoutePack& pack, std::string_view endpoint) const;
  RouteTargetHealth* health() const { return targetHealth_.get(); }

  // ---- target checks
  errs::Result<std::pair<bool, bool>> routeTargetSupportsEndpoint(const ctx::Context& c, std::string_view model_id,
                                                                  std::string_view endpoint);
  struct UsableTarget;
  errs::Result<UsableTarget> resolveUsableRouteTargetWithProvider(const ctx::Context& c, std::string_view model_id,
                                                                  std::string_view endpoint);
  struct CheckModel;
  std::optional<CheckModel> routeTargetModelForChecks(const ctx::Context& c, std::string_view endpoint,
                                                      std::string_view model_id, const SnapshotPtr& snapshot);
  bool routeTargetLacksCapability(const ctx::Context& c, std::string_view endpoint, std::string_view model_id,
                                  const SnapshotPtr& snapshot, const TurnShape& shape);
  bool routeTargetTooSmall(const ctx::Context& c, std::string_view endpoint, std::string_view model_id,
                           const SnapshotPtr& snapshot, int64_t prompt_tokens);
  errs::Result<bool> gaugeCapacityAllowsRouteTarget(const ctx::Context& c, const domain::Model& model);
  errs::Result<bool> gaugeCapacityAllowsProvider(const ctx::Context& c, std::string_view provider_id);
  errs::Result<GaugeCapacityPage> gaugeCapacityPageCached(const ctx::Context& c);
  bool fallbackHealthierThan(const ctx::Context& c, std::string_view fallback_model_id, std::string_view endpoint);
  bool fallbackCanServe(const ctx::Context& c, std::string_view fallback_id, std::string_view endpoint);
  bool laneSwitchAffordable(const ctx::Context& c, std::string_view endpoint, int64_t prompt_tokens,
                            std::string_view model_id, const SnapshotPtr& snapshot, const SnapshotPtr& pinned);
  bool laneSwitchPossible(const ctx::Context& c, std::string_view endpoint, int64_t prompt_tokens,
                          const domain::RoutePack& pack, std::string_view pinned_route_id, const SnapshotPtr& pinned);

  // ---- follow-up modes
  errs::Result<LaneResult> classifySwitchingOnTaskChange(const ctx::Context& c, ConversationTurn& turn);
  errs::Result<LaneResult> continueFromFallback(const ctx::Context& c, ConversationTurn& turn,
                                                std::string_view reason);
  errs::Result<LaneResult> classifyPinnedTurn(const ctx::Context& c, ConversationTurn& turn, PinnedLane current);
  errs::Result<LaneResult> moveToFallback(const ctx::Context& c, ConversationTurn& turn, PinnedLane current,
                                          const std::string& fallback, DecisionPtr classified,
                                          timex::Duration duration);
  errs::Result<bool> classifierSawEveryLane(const ctx::Context& c, ConversationTurn& turn,
                                            const std::vector<domain::RoutePackRoute>& capable);
  timex::Time pinnedTurnDeadline(timex::Time request_deadline) const;
  errs::Result<LaneResult> classifyKeepingFirstLane(const ctx::Context& c, ConversationTurn& turn);
  errs::Result<std::optional<PinnedLane>> pinnedRoutePackDecision(const ctx::Context& c, std::string_view endpoint,
                                                                  const domain::RoutePack& pack,
                                                                  std::string_view route_id, bool strict);
  errs::Result<std::optional<PinnedLane>> lenientLastResort(const ctx::Context& c, std::string_view endpoint,
                                                            const domain::RoutePack& pack, std::string_view route_id);
  errs::Result<std::optional<PinnedLane>> lenientTarget(const ctx::Context& c, std::string_view endpoint,
                                                        const domain::RoutePack& pack,
                                                        const domain::RoutePackRoute& route);

  // ---- rules and guards
  void gatherRuleFacts(const ctx::Context& c, ConversationTurn& turn);
  errs::Result<RuleOutcome> matchRules(const ctx::Context& c, ConversationTurn& turn);
  errs::Result<std::optional<RuleTarget>> ruleTargetFor(const ctx::Context& c, ConversationTurn& turn,
                                                        const domain::RoutePackRule& rule);
  errs::Result<RuleTarget> ruleFallback(const ctx::Context& c, ConversationTurn& turn,
                                        const domain::RoutePackRule& rule, std::string_view route_reason);
  errs::Result<std::optional<PinnedLane>> lenientRuleTarget(const ctx::Context& c, ConversationTurn& turn,
                                                            const domain::RoutePackRule& rule);
  errs::Result<std::optional<PinnedLane>> lenientPinnedTarget(const ctx::Context& c, ConversationTurn& turn);
  const domain::RoutePackRule* ruleRouteOfPin(ConversationTurn& turn, const RuleOutcome& outcome);
  errs::Result<std::optional<PinnedLane>> moveOntoRuleRoute(const ctx::Context& c, ConversationTurn& turn,
                                                            RuleTarget& target, const domain::RoutePackRule* pinned);
  errs::Result<std::optional<PinnedLane>> currentConversationLane(const ctx::Context& c, ConversationTurn& turn,
                                                                  const domain::RoutePackRule* pinned);
  errs::Result<LaneResult> continueOnRuleRoute(const ctx::Context& c, ConversationTurn& turn,
                                               const domain::RoutePackRule& rule);
  errs::Result<std::pair<std::string, SnapshotPtr>> applyGuards(const ctx::Context& c, ConversationTurn& turn,
                                                                const std::string& model_id,
                                                                const SnapshotPtr& snapshot, RouteDecision* decision);
  errs::Result<std::optional<RuleTarget>> guardTargetFor(const ctx::Context& c, ConversationTurn& turn,
                                                         const domain::RoutePackGuard& guard);
  int64_t rulePromptTokens(const ConversationTurn& turn) const;
  RouteFactSource* routeFacts(const ctx::Context& c, ConversationTurn& turn);

  const std::shared_ptr<store::Reader> store_;
  std::unique_ptr<CatalogCache> catalog_;
  const std::shared_ptr<gateway::Classifier> classifier_;
  const timex::Duration classificationTimeout_;
  const std::shared_ptr<RouteTargetHealth> targetHealth_;
  const std::shared_ptr<gateway::LanePricer> lanePricer_;
  const std::shared_ptr<timex::Clock> now_;
  LanePins lanePins_;
  PrivacyLocks privacyLocks_;
  DecisionModelSource decisionModels_;
  RouteFactSourceFactory factsFor_;
  std::mutex gaugeCapacityMu_;
  GaugeCapacityPage gaugeCapacityPage_;
  timex::Time gaugeCapacityExpiry_;
};

// ---- free helpers of bodies, presets, rules and facts

// The body with its top-level "model" set to the id, every other byte kept;
// a body that is no JSON object fails with its decoding error.
errs::Result<std::string> rewriteRequestModel(std::string_view body, std::string_view model_id);

// The request preset merged with the preset a lane or pool target names.
std::optional<domain::Preset> mergePresetDefaults(const std::optional<domain::Preset>& request_preset,
                                                  const std::optional<domain::Preset>& bound_preset);
boost::json::object mergePresetProviderOptions(const boost::json::object& request_options,
                                               const boost::json::object& bound_options);

struct TurnFacts {
  FactSet Needed = 0;
  const domain::RoutePack* Pack = nullptr;
  domain::EndpointFamily Endpoint;
  std::string_view Body;
  bool Images = false;
  bool Tools = false;
  // 0 means count them in the body.
  int64_t Turns = 0;
  std::string ConversationKey;
  timex::Time Now;
};
// Computes the facts the router knows itself: images, tools, turns, clock, random percent.
void SetTurnFacts(Facts& facts, const TurnFacts& input);
// The pack's zone, or the process's when it names none or the name does not load.
routebudget::Zone packTimeZone(const domain::RoutePack* pack);
// A percent fixed per pack and conversation (FNV-1a); random without a key.
double randomPercent(std::string_view slug, std::string_view key);

}  // namespace halyx::gateway
