// The models routes: the model list and retrieve in the OpenAI and Anthropic
// shapes (with virtual entries for presets, Smart Routes and pools), live
// model discovery of auto-proxy providers, model records and model actions.
// ModelsAPI holds what these handlers need beyond the frame; every seam to a
// neighbouring part of the service is a narrow interface that may be absent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/actionjobs/queue.h"
#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/gateway/router.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/runner.h"
#include "internal/modellibraryapi/install_candidates.h"
#include "internal/modelcaps/summary.h"
#include "internal/store/interfaces.h"
#include "internal/controlapi/control_api.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/timex/timex.h"

namespace halyx::modelsapi {

namespace json = boost::json;

// ---- id forms

// A model id: segments joined by "/", each beginning with a letter or digit
// (after the first an "@" may precede it), then letters, digits, ".", "_",
// ":", "-", "[" and "]".
bool validModelID(std::string_view id);
// Valid UTF-8 of at most maxBytes bytes without control characters.
bool safeModelCompatibilityValue(std::string_view value, size_t maxBytes);
// "/x", "~/x", "file://…" or a drive path such as "C:\x".
bool modelCompatibilityLooksLikeAbsolutePath(std::string_view value);
// The cleaned copy of the compatibility facts a client sent (none when none
// were sent); none at all after answering 400 with the field at fault.
std::optional<std::optional<domain::ModelCompatibility>> validateModelCompatibility(
    http::ResponseWriter& w, const http::Request& r, const std::optional<domain::ModelCompatibility>& sent);
// 1 to 128 bytes: a letter or digit, then letters, digits, ".", "_" and "-".
bool validModelSlug(std::string_view slug);
// The slug of "@preset/<slug>", "@route/<slug>"; nullopt when the id does not qualify.
std::optional<std::string> presetModelSlug(std::string_view id);
std::optional<std::string> routePackModelSlug(std::string_view id);
bool validInferencePoolModelID(std::string_view id);

// ---- metadata readers

// Text trimmed, only when not blank.
std::optional<std::string> stringMetadata(const boost::json::object& metadata, std::string_view key);
// A native integer, a whole float that fits int64, or decimal text of an int64.
std::optional<int64_t> integerMetadata(const boost::json::object& metadata, std::string_view key);
// The first key whose integer is at least 0; else 0.
int64_t integerMetadataOrZero(const boost::json::object& metadata, std::initializer_list<std::string_view> keys);
std::optional<timex::Time> modelCreatedTime(const domain::Model& model);
int64_t modelCreatedUnix(const domain::Model& model);
std::string modelCreatedRFC3339(const domain::Model& model);
// ProviderID trimmed, NUL, "upstreamModelId" trimmed; "" when either is empty.
std::string modelRuntimeIdentity(const domain::Model& model);
std::set<std::string, std::less<>> modelRuntimeIdentities(const std::vector<domain::Model>& models);
// The id the provider itself uses: "upstreamModelId", "providerModelId", else
// the id without its leading provider id and "/".
std::string upstreamModelID(const domain::Model& model);

// ---- capability knowledge

// The context size and maximum output of a price record (0: unknown).
struct PriceLimits {
  int64_t ContextTokens = 0;
  int64_t MaxOutputTokens = 0;
};

// What the price catalogue knows of a cloud model's limits.
class ModelPriceLimits {
 public:
  virtual ~ModelPriceLimits() = default;
  // The limits of the price record of (kind, upstream id) when one is known.
  virtual std::optional<PriceLimits> PriceWithSource(const ctx::Context& c, std::string_view kind,
                                                     std::string_view upstream_id) = 0;
};

// ---- provider model listing

// Providers' own model lists come from the model action executor.
using ProviderModelLister = modelactions::ProviderModelLister;
using ProviderModelListResult = modelactions::ProviderModelListResult;

// The cache of discovered model lists, one entry per provider, with one load
// at a time per flight key.
class providerModelDiscoveryCache {
 public:
  using Load = std::function<std::vector<domain::Model>()>;
  std::vector<domain::Model> discover(const ctx::Context& c, const std::string& key, const Load& load);
  std::optional<std::vector<domain::Model>> fresh(const std::string& provider_id, const std::string& fingerprint,
                                                  timex::Duration ttl, timex::Time now) const;
  std::optional<std::pair<std::vector<domain::Model>, timex::Time>> entry(const std::string& provider_id,
                                                                           const std::string& fingerprint) const;
  std::optional<std::vector<domain::Model>> cached(const std::string& provider_id,
                                                   const std::string& fingerprint) const;
  void store(const std::string& provider_id, const std::string& fingerprint, const std::vector<domain::Model>& models,
             timex::Time fetched_at);
  void remove(const std::string& provider_id);
  // Callers now waiting on the discovery in flight under key.
  size_t waiting(const std::string& key) const;

 private:
  struct Entry {
    std::string fingerprint;
    std::vector<domain::Model> models;
    timex::Time fetchedAt;
  };
  struct Flight {
    bool done = false;
    std::vector<domain::Model> models;
    bool canceled = false;
    size_t waiters = 0;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  // Signals the end of any flight; waiters re-check their own.
  mutable std::mutex flightMu_;
  std::condition_variable flightDone_;
};

std::string providerModelDiscoveryFingerprint(const domain::Provider& provider);
bool isInternalProviderModel(const domain::Provider& provider, const domain::Model& model);
std::vector<domain::Model> autoProxyDiscoveredModels(const domain::Provider& provider,
                                                     const std::vector<domain::Model>& listed);

// ---- model actions

using ModelActionFileSource = modelactions::ModelActionFileSource;
using ModelActionPeerRDMA = modelactions::ActionPeerRDMA;
// One machine that seeds weight files for a pull (its grant is a secret).
using ModelActionPeer = modelactions::ActionPeer;

// What the model action runner receives for an accepted action, and the
// runner as the routes start it.
using ModelActionRequest = modelactions::ActionRequest;
using ModelActionStarter = modelactions::ModelActionStarter;

// A runtime setup job queued before a model pull.
using ModelRuntimeSetupJob = modellibraryapi::ModelRuntimeSetup;

// The destination key of a pull: the trimmed repository on "mlx" services,
// ":latest" added on "ollama" services when the last segment has no tag.
using modellibraryapi::modelPullDestinationKey;

// ---- the models API

struct ModelsDeps {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<credentials::Vault> Vault;
  // The gateway router; required.
  std::shared_ptr<gateway::Router> Router;
  // Lists providers' upstream models; absent: a model action executor with
  // the vault over the provider layer's client.
  std::shared_ptr<ProviderModelLister> Lister;
  // Absent: no price catalogue, so summaries keep the limits the metadata gives.
  std::shared_ptr<ModelPriceLimits> Prices;
  // Default: a queue over the store.
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  // Absent: accepted model jobs are stored but never started.
  std::shared_ptr<ModelActionStarter> Runner;

  // The data-protection state is "ready"; absent: no controller, so presets
  // that require data protection are not servable.
  std::function<bool(const ctx::Context&)> DataProtectionReady;
  // The API views of presets; absent: the stored presets.
  std::function<errs::Result<std::vector<domain::Preset>>(const ctx::Context&, std::vector<domain::Preset>)>
      PresetsForResponse;
  // Starts afresh the health of a target; absent: nothing to reset.
  std::function<void(std::string_view provider_id, std::string_view model_id)> ResetModelHealth;
  // The runtime service as the services routes show it; absent: the stored service.
  std::function<errs::Result<std::optional<domain::Service>>(const ctx::Context&, std::string_view)> ServiceByID;
  // Installs or starts a service's runtime before a pull. Returns (setup job
  // or none, ok); not ok means it has answered the request itself. Absent:
  // 400 "This runtime cannot be installed on this machine." for a managed
  // runtime without an install, nothing to do otherwise.
  std::function<std::pair<std::optional<ModelRuntimeSetupJob>, bool>(http::ResponseWriter&, const http::Request&,
                                                                     const domain::Service&)>
      PrepareModelRuntime;
  // Drops RDMA from peers while cluster workers rule it out; absent: unchanged.
  std::function<std::vector<ModelActionPeer>(const ctx::Context&, std::vector<ModelActionPeer>)> PeersBesideWorkers;
  // The cluster's served models when the cluster manager offers formations;
  // absent or nullopt: no formations.
  std::function<std::optional<std::vector<std::string>>(const ctx::Context&)> ClusterServedModels;

  // Bound of one upstream listing (default 5 s) and cache lifetime (default 300 s).
  timex::Duration ProviderModelTimeout{0};
  timex::Duration ProviderModelTTL{0};
  // Default the system clock.
  std::shared_ptr<timex::Clock> Clock;
};

inline constexpr timex::Duration defaultProviderModelDiscoveryTimeout = std::chrono::seconds(5);
inline constexpr timex::Duration defaultProviderModelDiscoveryTTL = std::chrono::seconds(300);
inline constexpr timex::Duration localProviderModelDiscoveryTTL = std::chrono::seconds(3);
inline constexpr int64_t anthropicDefaultModelLimit = 20;
inline constexpr int64_t anthropicMaximumModelLimit = 1000;
inline constexpr size_t maxModelActionFiles = 8192;
inline constexpr size_t maxModelActionPeers = 64;

// One row of a model list.
struct modelDiscoveryEntry {
  std::string ID;
  std::string Name;
  std::string AliasFor;
  domain::Model Model;
};

// A paging refusal of the Anthropic list: the parameter and the message.
struct modelListRefusal {
  std::string Field;
  std::string Message;
};

bool wantsAnthropicModelShape(const http::Request& r);
boost::json::object openAIModelListItem(const domain::Model& model);
boost::json::object openAIModelRetrieveResponse(const domain::Model& model);
boost::json::object openAIModelListResponse(const std::vector<modelDiscoveryEntry>& entries,
                                            const std::function<modelcaps::Summary(const domain::Model&)>& summarize);
boost::json::object anthropicModelInfo(const domain::Model& model);
std::variant<boost::json::object, modelListRefusal> anthropicModelListResponse(
    const std::vector<modelDiscoveryEntry>& entries, const http::Request& r);

// Id filters and builders of the catalogue.
std::vector<domain::Model> mergeModelsByID(const std::vector<domain::Model>& primary,
                                           const std::vector<domain::Model>& secondary);
std::vector<domain::Model> gatewayModelsForTokenAllowlist(std::vector<domain::Model> models,
                                                          const std::vector<std::string>& allowed);
bool nodeRoleProviderKindAllowed(std::string_view kind);
domain::Model presetModelEntryFor(const domain::Preset& preset, const domain::Model& base);
domain::Model routePackSyntheticModel(const domain::RoutePack& pack, const domain::Model& representative,
                                      const std::vector<domain::EndpointFamily>& families);
void setSyntheticModelCreatedAt(boost::json::object& metadata, timex::Time t);
domain::Model presetAccelerationRuntimeModel(const domain::Preset& preset, const domain::Model& target,
                                             std::string_view mode);

class ModelsAPI {
 public:
  // server provides authentication context and the audit helpers; it must
  // outlive this object.
  ModelsAPI(httpapi::Server& server, ModelsDeps deps);

  // Routes
  void listModels(http::ResponseWriter& w, http::Request& r);
  void getModel(http::ResponseWriter& w, http::Request& r);
  void putModel(http::ResponseWriter& w, http::Request& r);
  void deleteModel(http::ResponseWriter& w, http::Request& r);
  void requestModelAction(http::ResponseWriter& w, http::Request& r);

  // The catalogue as the request's caller sees it, sorted by id.
  errs::Result<std::vector<domain::Model>> gatewayCatalogModels(const ctx::Context& c);
  errs::Result<std::vector<domain::Model>> publicGatewayModels(const ctx::Context& c);
  errs::Result<std::vector<domain::Model>> publicModels(const ctx::Context& c, const std::vector<domain::Model>& models);
  errs::Result<std::vector<domain::Model>> gatewayModelsForTokenRole(const ctx::Context& c,
                                                                     std::vector<domain::Model> models,
                                                                     std::string_view role);
  errs::Result<std::vector<domain::Model>> selectedDiscoveryModels(const ctx::Context& c,
                                                                   std::vector<domain::Model> models);
  std::vector<domain::Model> withCanLeaveMachine(const ctx::Context& c, std::vector<domain::Model> models);
  errs::Result<std::vector<modelDiscoveryEntry>> modelDiscoveryEntries(const ctx::Context& c,
                                                                       const std::vector<domain::Model>& models);
  modelcaps::Summary modelCapabilitySummary(const ctx::Context& c, const domain::Model& model);

  // Virtual entries.
  errs::Result<std::vector<domain::Model>> modelsWithInferencePoolEntries(const ctx::Context& c,
                                                                         std::vector<domain::Model> models);
  errs::Result<std::vector<domain::Model>> modelsWithPresetEntries(const ctx::Context& c,
                                                                  std::vector<domain::Model> models);
  errs::Result<std::vector<domain::Model>> modelsWithRoutePackEntries(const ctx::Context& c,
                                                                     std::vector<domain::Model> models);
  errs::Result<std::optional<domain::Model>> presetModelEntry(const ctx::Context& c, std::string_view id);
  errs::Result<std::optional<domain::Model>> routePackModelEntry(const ctx::Context& c, std::string_view id);
  errs::Result<std::optional<domain::Model>> routePackModelEntryForPack(const ctx::Context& c,
                                                                        const domain::RoutePack& pack,
                                                                        const std::vector<domain::Model>& models);
  errs::Result<std::optional<domain::Model>> presetDiscoveryTarget(const ctx::Context& c, std::string_view id);
  bool presetGatewayAvailable(const ctx::Context& c, const domain::Preset& preset);
  errs::Result<bool> nodePresetEntryAllowed(const ctx::Context& c, std::string_view id);

  // Provider discovery.
  errs::Result<std::vector<domain::Model>> autoProxyProviderModels(const ctx::Context& c,
                                                                   const std::vector<domain::Model>& catalogue);
  bool providerModelDiscoveryAuthoritative(const domain::Provider& provider) const;
  std::vector<domain::Model> autoProxyModelsForProvider(const ctx::Context& c, const domain::Provider& provider);
  std::optional<domain::Model> discoveredProviderModel(const ctx::Context& c, const domain::Provider& provider,
                                                       std::string_view model_id);
  // The router's decision-model source over this API's discovery.
  gateway::DecisionModelSource decisionModelSource();
  // Forgets a provider's discovered list (after a provider write).
  void forgetDiscoveredModels(std::string_view provider_id) { discovery_.remove(std::string(provider_id)); }

  // Model actions.
  errs::Result<std::optional<domain::Service>> modelActionServiceByID(const ctx::Context& c, std::string_view id);

  const ModelsDeps& deps() const { return deps_; }

 private:
  // The id of the path, decoded once more and checked; false when answered.
  std::optional<std::string> modelIDFromPathWithValidator(http::ResponseWriter& w, const http::Request& r,
                                                          const std::function<bool(std::string_view)>& valid);
  errs::Result<std::optional<domain::Model>> resolveAvailableRoutePackTarget(
      const ctx::Context& c, std::string_view id, const std::map<std::string, const domain::Model*, std::less<>>& live,
      std::vector<domain::EndpointFamily>& families);
  errs::Result<std::vector<domain::Model>> publicModelsWithPools(const ctx::Context& c);
  std::optional<std::vector<std::string>> validateModelAliases(http::ResponseWriter& w, const http::Request& r,
                                                               std::string_view model_id,
                                                               const std::vector<std::string>& aliases);
  void resetHealth(std::string_view provider_id, std::string_view model_id);

  // The steps of requestModelAction (actions.cpp); each answers the request
  // itself when it refuses.
  struct modelAction;
  std::optional<modelAction> readModelAction(http::ResponseWriter& w, http::Request& r);
  bool findModelActionTarget(http::ResponseWriter& w, http::Request& r, modelAction& action);
  void newModelActionJob(const ctx::Context& c, modelAction& action);
  bool enqueueModelAction(http::ResponseWriter& w, http::Request& r, modelAction& action);
  void startModelAction(http::Request& r, modelAction& action);

  // The steps of putModel (records.cpp); each answers the request itself
  // when it refuses.
  struct modelPut;
  std::optional<modelPut> readModelPut(http::ResponseWriter& w, http::Request& r);
  bool buildModelRecord(http::ResponseWriter& w, http::Request& r, modelPut& put);
  bool checkModelProvider(http::ResponseWriter& w, http::Request& r, modelPut& put);
  void saveModel(http::ResponseWriter& w, http::Request& r, modelPut& put);
  timex::Time now() const { return deps_.Clock->now(); }

  httpapi::Server& server_;
  ModelsDeps deps_;
  providerModelDiscoveryCache discovery_;
};

// The models routes with their handlers, for the server to register; the
// handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ModelsAPI> api);

// The provider routes' view of discovery: a provider's live list with its
// auto-proxy switch forced on, and its cached list forgotten after a write or
// a delete (each then calls its hook, when given, for the rest of the
// provider's runtime state).
std::shared_ptr<controlapi::ProviderRuntimeState> NewModelsProviderRuntimeState(
    std::shared_ptr<ModelsAPI> api, std::function<void(std::string_view)> after_change = {},
    std::function<void(std::string_view)> after_remove = {});

}  // namespace halyx::modelsapi
