// The route pack routes: Smart Route records stored, read, deleted and
// validated over HTTP. A save checks the lanes, the data-protection settings,
// the targets against the live gateway, the rules, guards, time zone and
// budget, and writes the record with its audit event in one transaction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/domain/route_pack.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/gateway/smart_route_engine.h"
#include "internal/http/request.h"
#include "internal/httpclient/client.h"
#include "internal/http/response.h"
#include "internal/jsonx/jsonx.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/actionjobs/queue.h"
#include "internal/dataprotectionapi/data_protection_api.h"
#include "internal/controlapi/control_api.h"
#include "internal/modelsapi/models_api.h"
#include "internal/routebudget/counters.h"
#include "internal/routepackapi/router_status.h"
#include "internal/routesample/reservoir.h"
#include "internal/routetrace/recorder.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::store {
class RouteImportPlanStore;
}
namespace halyx::smartroutestarters {
class Catalog;
}

namespace halyx::routepackapi {

namespace json = boost::json;

// ---- id forms and shared pieces

// 1 to 128 bytes: a letter or digit, then letters, digits, ".", "_" and "-".
bool validRoutePackSlug(std::string_view slug);
// A concrete model id, "@pool/<slug>" or "@preset/<slug>"; never "@route/...".
bool routePackTargetShape(std::string_view target);
// A concrete model id or "@pool/<slug>".
bool routePackConcreteOrPoolTarget(std::string_view target);

// The four generation endpoint families, in their fixed order; the first three
// are the text families.
const std::vector<std::string>& routePackGenerationEndpointFamilies();
bool routePackTextGenerationFamily(std::string_view family);

// The targets named by rules and guards, trimmed, "fallback" and "router" left out.
std::vector<std::string> routePackRuleTargets(const domain::RoutePack& pack);

// ---- import plans

// Provider hints carry only public identity fields: absent, null, or at most
// 100 objects of exactly "id", "name", "kind" (and "managedRuntime").
bool validRouteImportProviderHints(const json::value* value);

// ---- tuning

// "a", "a and b", "a, b and c".
std::string joinTerms(const std::vector<std::string>& terms);

// ---- the support export

// Whether a text may be shown: at most limit bytes of valid UTF-8 without
// blanks or control characters.
bool smartRouteExportSafeIdentifier(std::string_view text, size_t limit);
// The host (and port) of a URL; empty when it has none.
std::string smartRouteExportHost(std::string_view raw);
// The pack with its data-protection rule patterns and names replaced, and
// how many rules were.
std::pair<domain::RoutePack, int64_t> redactSmartRouteExportPack(domain::RoutePack pack);

// ---- metadata

struct MetadataError {
  std::string Field;
  std::string Message;
};
// The first problem of the seven-key rules (entries in key order), or nothing.
std::optional<MetadataError> validateRoutePackMetadata(const json::object& metadata);
bool routePackMetadataLooksPathLike(std::string_view text);
bool safeRoutePackMetadataString(std::string_view text, size_t max_len);
// The filtered form shown in answers; nullopt when nothing survives.
std::optional<json::object> routePackMetadataForResponse(const json::object& metadata);

// ---- pricing of usage

// Pricing class of a provider kind: local kinds are free; a priced kind is
// looked up in the price catalogue under price_slug; the rest cannot be priced.
struct PricingClass {
  std::string price_slug;
  bool local = false;
  bool ok = false;
};
PricingClass usagePricingProvider(std::string_view kind);
// 400 to 499 except 408 and 499.
bool providerDefinitivelyRejectedBeforeGeneration(int status);

struct UsageTokens {
  int64_t InputTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t ContextTokens = 0;
};

// Model prices by price slug and upstream model id.
class PriceCatalog {
 public:
  virtual ~PriceCatalog() = default;
  // The cost of the usage; nullopt when the catalogue has no price for the model.
  virtual std::optional<double> EstimateUSD(std::string_view price_slug, std::string_view model,
                                            const UsageTokens& usage) = 0;
};

// The id prices are looked up under, from a resolved model id.
using UpstreamModelOf = std::function<std::string(std::string_view)>;
// The cost of one usage event: 0 for local engines and for requests refused
// before generation; nullopt (unknown) when it cannot be priced. Without
// upstream the model id is looked up as it is.
std::optional<double> usageEventCost(PriceCatalog* prices, const UpstreamModelOf& upstream,
                                     const domain::UsageEvent& event);
// (cost, requests still unpriced) of usage rows whose cost was not recorded
// (the provider kind in ProviderID); local rows add neither.
std::pair<double, int64_t> priceUsageRows(PriceCatalog* prices, const UpstreamModelOf& upstream,
                                          const std::vector<domain::UsageBreakdownRow>& rows);

// ---- the validation result

struct RoutePackValidationWarning {
  std::string Code;
  std::string MessageKey;
  std::string Field;
  std::string RouteID;

  friend bool operator==(const RoutePackValidationWarning&, const RoutePackValidationWarning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using W = RoutePackValidationWarning;
    return std::make_tuple(field("code", &W::Code), field("messageKey", &W::MessageKey),
                           field("field", &W::Field, omitempty), field("routeId", &W::RouteID, omitempty));
  }
};

struct RoutePackValidationResult {
  std::string Action;
  bool Valid = false;
  std::string MessageKey;
  std::vector<RoutePackValidationWarning> Warnings;
  std::vector<std::string> EndpointFamilies;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using V = RoutePackValidationResult;
    return std::make_tuple(field("action", &V::Action), field("valid", &V::Valid),
                           field("messageKey", &V::MessageKey), field("warnings", &V::Warnings, omitempty),
                           field("endpointFamilies", &V::EndpointFamilies, omitempty));
  }
};

// The warnings that do not make a pack unusable.
bool routePackWarningCountsAgainstValid(std::string_view code);

// ---- the route pack API

// The route classifier's own view of the router model ("ready", "missing",
// "failed"), which corrects a "ready" status.
using RouterModelStatusSource = std::function<std::string(const ctx::Context&)>;
// The data-protection controller's state ("ready" when it can serve);
// nullopt when the service has no controller.
using DataProtectionStateSource = std::function<std::optional<std::string>()>;
// The models the gateway currently serves.
using LiveModelSource = std::function<errs::Result<std::vector<domain::Model>>(const ctx::Context&)>;

struct SupportExportHostFacts {
  std::string OSVersion;
  int64_t LogicalCPUCount = 0;
  int64_t TotalMemoryBytes = 0;
};

struct RoutePackDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<gateway::Router> Router;
  LiveModelSource LiveModels;
  // Absent: no "spend" on answers.
  std::shared_ptr<routebudget::Counters> Counters;
  // Absent: targets and usage of priced kinds cannot be priced.
  std::shared_ptr<PriceCatalog> Prices;
  RouterModelStatusSource RouterStatus;
  DataProtectionStateSource DataProtectionState;
  // Samples of the packs that opt in to tuning; default: a reservoir of its own.
  std::shared_ptr<routesample::Reservoir> Samples;
  // Absent: the system clock.
  std::shared_ptr<timex::Clock> Clock;
  // Router model preparation. The queue defaults to the server's; without a
  // prober the stored service records are read as they are; without a
  // starter a queued job waits for its runner.
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  std::shared_ptr<controlapi::ServiceStatusProber> Prober;
  std::shared_ptr<controlapi::ActionStarter> RuntimeStarter;
  std::shared_ptr<modelsapi::ModelActionStarter> ModelStarter;
  // The live view's decisions; default: a recorder of its own.
  std::shared_ptr<routetrace::Recorder> Recorder;
  // Comments that keep an idle event stream open; default 20 s.
  timex::Duration KeepAlive{0};
  // The settings row a pack with a pseudonym policy needs stored with it (a
  // new pseudonym key); absent: nothing is stored beside the pack.
  std::function<errs::Result<std::optional<dataprotectionapi::RoutePackSettingsSteps>>(const ctx::Context&,
                                                                                      const domain::RoutePack&)>
      PseudonymSecret;
  // The service's own requests, served by its handler chain without a
  // socket; absent: the composer cannot call its generator.
  std::function<httpclient::Doer*()> SelfRequests;
  // The router model that tuning replays classify with; absent: none.
  std::shared_ptr<smartroute::Classifier> Classifier;
  // The starter catalogue; absent: the list is empty and a refresh answers 503.
  std::shared_ptr<smartroutestarters::Catalog> Starters;
  // Facts of the host for the support export; absent: none are shown.
  std::function<SupportExportHostFacts(const ctx::Context&)> HostFacts;
  // The detection model's status for the support export; absent or
  // nullopt: not shown.
  std::function<std::optional<domain::DataProtectionStatus>(const ctx::Context&)> DataProtectionStatus;
};

// The route decision a gateway request ended with, as one observation of
// the live view: the lane's target (selectedTargetID when data protection
// chose one, else the resolution's model), the target actually called when
// that differs, and data protection's evidence (may be absent). Nothing for
// a request without a route pack and decision.
void observeFinalRouteDecision(routetrace::Recorder& recorder, std::string_view endpoint,
                               const gateway::Resolution& resolution, std::string_view selectedTargetID,
                               const domain::RouteDecisionDataProtection* evidence);
// A Smart Route whose chosen target does not serve the endpoint.
void observeFailedRouteDecision(routetrace::Recorder& recorder, std::string_view endpoint,
                                const gateway::EndpointNotSupportedError& err);

// Whether a model may be a route target now: not hidden, its provider
// enabled, and a runtime behind it enabled and running (reason otherwise:
// "model_hidden", "provider_unavailable", "model_unavailable",
// "runtime_disabled", "runtime_stopped"). Pool ids are available.
std::pair<bool, std::string> routePackTargetModelAvailability(const ctx::Context& c, gateway::Router& router,
                                                              const domain::Model& model);

// A target resolved to its model.
struct ResolvedTarget {
  domain::Model model;
  std::vector<std::string> families;
};
using LiveModelIndex = std::map<std::string, domain::Model, std::less<>>;

inline const errs::Error& errRoutePackCreateConflict = errs::sentinel("route pack create conflict");
inline const errs::Error& errRoutePackAtomicCreateUnavailable =
    errs::sentinel("atomic route pack creation is unavailable");

class RoutePackAPI {
 public:
  // server provides authentication context and the audit helpers; it must
  // outlive this object.
  RoutePackAPI(httpapi::Server& server, RoutePackDeps deps);

  // Routes
  void listRoutePacks(http::ResponseWriter& w, http::Request& r);
  void getRoutePack(http::ResponseWriter& w, http::Request& r);
  void putRoutePack(http::ResponseWriter& w, http::Request& r);
  void deleteRoutePack(http::ResponseWriter& w, http::Request& r);
  void requestRoutePackAction(http::ResponseWriter& w, http::Request& r);
  void getSmartRouteStatus(http::ResponseWriter& w, http::Request& r);
  void requestSmartRouteAction(http::ResponseWriter& w, http::Request& r);
  void getSmartRouteLive(http::ResponseWriter& w, http::Request& r);
  void streamSmartRouteDecisions(http::ResponseWriter& w, http::Request& r);
  void getRouteImportPlan(http::ResponseWriter& w, http::Request& r);
  void getRouteComposerOptions(http::ResponseWriter& w, http::Request& r);
  void postRouteCompose(http::ResponseWriter& w, http::Request& r);
  void postRouteEvaluate(http::ResponseWriter& w, http::Request& r);
  void getRouteTuningStatus(http::ResponseWriter& w, http::Request& r);
  void importRouteBundle(http::ResponseWriter& w, http::Request& r);
  void listSmartRouteStarters(http::ResponseWriter& w, http::Request& r);
  void refreshSmartRouteStarters(http::ResponseWriter& w, http::Request& r);
  void finishRouteBundle(http::ResponseWriter& w, http::Request& r);
  void postRoutePreview(http::ResponseWriter& w, http::Request& r);
  void postRouteDryRun(http::ResponseWriter& w, http::Request& r);
  void getRouteSuggestions(http::ResponseWriter& w, http::Request& r);
  void putRouteImportPlan(http::ResponseWriter& w, http::Request& r);
  void deleteRouteImportPlan(http::ResponseWriter& w, http::Request& r);
  void postSmartRouteExport(http::ResponseWriter& w, http::Request& r);

  // Switches sampling on for exactly the stored packs whose metadata
  // "tuningSamples" is true; a failed listing switches it off for all.
  void SyncRouteSampling(const ctx::Context& c);

  // ---- the live view
  // The route classifier's status word, "missing" when it has none.
  std::string routeClassifierStatus(const ctx::Context& c);
  errs::Result<routetrace::SmartRouteLiveStatus> smartRouteLiveStatus(const ctx::Context& c);

  // ---- the router model's status
  errs::Result<SmartRouteStatus> smartRouteStatus(const ctx::Context& c);
  errs::Result<std::vector<SmartRouteBackendState>> smartRouteState(const ctx::Context& c);
  SmartRouteStatus smartRouteStatusWithClassifier(const ctx::Context& c, SmartRouteStatus status);

  // ---- the route composer
  // A well-formed, concrete, live chat model that may be a lane target.
  bool routeComposeConfigurableModel(const ctx::Context& c, std::string_view id, const LiveModelIndex& live);
  // The same tests, with the target availability check in place of the
  // configurability one.
  bool routeComposeEligibleModel(const ctx::Context& c, std::string_view id, const LiveModelIndex& live);
  // A composable model, or an "@preset/" id of a stored preset without a
  // decision part whose model is composable; model_id gets the model.
  bool routeComposeTarget(const ctx::Context& c, std::string_view id, const LiveModelIndex& live,
                          std::string* model_id = nullptr);
  // The draft a composition or evaluation may use: trimmed, bounded lanes on
  // draft targets, checked rules and budget, guards dropped; otherwise the
  // refusal is written.
  // The facts a pack's rules read for one request made of text, as the
  // preview computes them.
  gateway::Facts routePreviewFacts(const ctx::Context& c, const domain::RoutePack& pack, std::string_view text);
  std::optional<domain::RoutePack> validRouteComposeDraft(http::ResponseWriter& w, const http::Request& r,
                                                          const domain::RoutePack& draft);

  // ---- targets
  errs::Result<std::optional<domain::Model>> resolveRoutePackTargetModel(const ctx::Context& c, std::string_view id);
  errs::Result<LiveModelIndex> routePackLiveModelIndex(const ctx::Context& c);
  bool routePackTargetModelConfigurable(const ctx::Context& c, const domain::Model& model);
  // (available, reason); reason empty when available.
  std::pair<bool, std::string> routePackTargetModelAvailability(const ctx::Context& c, const domain::Model& model);
  // The served families of an available target; nullopt when it is not one.
  errs::Result<std::optional<ResolvedTarget>> resolveAvailableRoutePackTarget(const ctx::Context& c,
                                                                               std::string_view id,
                                                                               const LiveModelIndex& live);
  // The families of a target that may be configured (save-time checks).
  errs::Result<std::optional<std::vector<std::string>>> routePackConfiguredTargetEndpointFamiliesWithModels(
      const ctx::Context& c, std::string_view id, const LiveModelIndex& live);

  // ---- the validation result
  errs::Result<RoutePackValidationResult> routePackValidationResult(const ctx::Context& c,
                                                                            std::string_view action,
                                                                            const domain::RoutePack& pack);
  errs::Result<RoutePackValidationResult> routePackValidationResultWithRouter(
      const ctx::Context& c, std::string_view action, const domain::RoutePack& pack,
      std::string_view router_model_status);

  // ---- spend
  std::optional<double> usageEventCostUSD(const ctx::Context& c, const domain::UsageEvent& event);
  std::pair<double, int64_t> priceUnrecordedUsage(const ctx::Context& c,
                                                  const std::vector<domain::UsageBreakdownRow>& rows);
  std::optional<domain::RoutePackSpend> routePackSpend(const ctx::Context& c, const domain::RoutePack& pack);
  std::vector<std::string> routePackUnpricedTargets(const ctx::Context& c, const domain::RoutePack& pack);

  const RoutePackDeps& deps() const { return deps_; }
  // A stored pack as answers show it: metadata filtered, no spend.
  domain::RoutePack publicRoutePack(const domain::RoutePack& pack) const;

 private:
  // (the job queued, or the active one in the way; conflicted).
  errs::Result<std::pair<domain::Job, bool>> queueSmartRoutePrepareJob(const http::Request& r,
                                                                       const SmartRouteBackendState& b);
  errs::Result<std::pair<domain::Job, bool>> queueSmartRouteRuntimeReadyJob(const http::Request& r,
                                                                            const SmartRouteBackendState& b);
  struct putRequest;
  struct saveState;
  std::optional<std::string> slugFromPath(http::ResponseWriter& w, const http::Request& r);
  // The slug of an import plan route once its pack exists (and, for a
  // replacement, is disabled); otherwise the refusal is written.
  std::optional<std::string> importPlanRoute(http::ResponseWriter& w, const http::Request& r, bool refuse_enabled);
  // The store's import plans; 500 written when the store keeps none.
  store::RouteImportPlanStore* routeImportPlanStore(http::ResponseWriter& w, const http::Request& r);
  // The pack named by the path for the tuning routes; otherwise the refusal
  // is written.
  std::optional<domain::RoutePack> routePackForTuning(http::ResponseWriter& w, const http::Request& r);
  std::optional<domain::RoutePack> findPack(http::ResponseWriter& w, const http::Request& r, std::string_view slug);
  std::string usageUpstreamModelID(const ctx::Context& c, std::string_view model_id);
  bool usageCounted(const ctx::Context& c);

  // Refusing checks: each answers the request itself and returns false.
  bool checkPutBeforeLock(http::ResponseWriter& w, http::Request& r, putRequest& put, saveState& s);
  bool checkPutUnderLock(http::ResponseWriter& w, http::Request& r, putRequest& put, saveState& s);
  void savePut(http::ResponseWriter& w, http::Request& r, putRequest& put, saveState& s);
  bool validateRoutePackRoutes(http::ResponseWriter& w, const http::Request& r,
                               std::vector<domain::RoutePackRoute>& routes);
  bool validateRoutePackDataProtectionPolicy(http::ResponseWriter& w, const http::Request& r, const putRequest& put,
                                             const std::vector<domain::RoutePackRoute>& routes);
  bool validateImportDraftEndpointFallbacks(http::ResponseWriter& w, const http::Request& r,
                                            const std::map<std::string, std::string>& fallbacks);
  bool validateRoutePackTargetWithModels(http::ResponseWriter& w, const http::Request& r, std::string_view model_id,
                                         std::string_view field, const LiveModelIndex& live);
  bool validateRoutePackEndpointFallbacksWithModels(http::ResponseWriter& w, const http::Request& r,
                                                    const std::map<std::string, std::string>& fallbacks,
                                                    const LiveModelIndex& live);
  bool validateRoutePackPrivateTargetWithModels(http::ResponseWriter& w, const http::Request& r,
                                                const putRequest& put,
                                                const std::vector<domain::RoutePackRoute>& routes,
                                                const LiveModelIndex& live);
  std::optional<std::vector<domain::RoutePackRule>> validateRoutePackRules(
      http::ResponseWriter& w, const http::Request& r, const std::vector<domain::RoutePackRule>& rules,
      const LiveModelIndex* live);
  std::optional<std::vector<domain::RoutePackGuard>> validateRoutePackGuards(
      http::ResponseWriter& w, const http::Request& r, const std::vector<domain::RoutePackGuard>& guards,
      const LiveModelIndex* live);
  struct familiesAndWarnings {
    std::vector<std::string> families;
    std::vector<RoutePackValidationWarning> warnings;
  };
  errs::Result<familiesAndWarnings> routePackValidationEndpointFamilies(const ctx::Context& c,
                                                                        const domain::RoutePack& pack);

  httpapi::Server& server_;
  RoutePackDeps deps_;
  // Serialises saves from the stored-pack lookup to the answer.
  std::mutex saveLock_;
};

// The route pack routes with their handlers, for the server to register; the
// handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<RoutePackAPI> api);

}  // namespace halyx::routepackapi
