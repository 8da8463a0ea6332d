// Install candidates: for each registry result, the runtime services of this
// machine that could serve it, each with the model pull that installs it or
// the reason none is offered; shared by the candidate search and the featured
// models.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/action.h"
#include "internal/modelregistry/registry.h"
#include "internal/timex/timex.h"

namespace halyx::modellibraryapi {

// A ready body for the model action route.
struct ModelInstallAction {
  std::string Action;
  std::string ServiceID;
  std::string Model;
  std::string ModelID;
  std::string Source;
  std::string Repository;
  std::string File;
  std::string Revision;
  std::optional<modelactions::ModelActionFileSource> Projector;
  bool PrepareRuntime = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = ModelInstallAction;
    return std::make_tuple(field("action", &A::Action), field("serviceId", &A::ServiceID), field("model", &A::Model),
                           field("modelId", &A::ModelID, omitempty), field("source", &A::Source, omitempty),
                           field("repository", &A::Repository, omitempty), field("file", &A::File, omitempty),
                           field("revision", &A::Revision, omitempty), field("projector", &A::Projector, omitempty),
                           field("prepareRuntime", &A::PrepareRuntime, omitempty));
  }
};

struct ModelInstallCandidate {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string URL;
  std::vector<std::string> Tags;
  int64_t Downloads = 0;
  int64_t Likes = 0;
  std::optional<timex::Time> UpdatedAt;
  std::string Source;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceKind;
  std::string Model;
  std::string ModelID;
  std::string ModelSource;
  std::string Repository;
  std::string File;
  std::string Quantization;
  bool Recommended = false;
  std::string Revision;
  bool RequiresFileSelection = false;
  std::string InstallUnavailableReason;
  std::string RuntimeSetup;
  int64_t SizeBytes = 0;
  std::optional<modelactions::ModelActionFileSource> Projector;
  std::optional<ModelInstallAction> InstallAction;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = ModelInstallCandidate;
    return std::make_tuple(
        field("id", &C::ID), field("name", &C::Name), field("description", &C::Description, omitempty),
        field("url", &C::URL, omitempty), field("tags", &C::Tags, omitempty),
        field("downloads", &C::Downloads, omitempty), field("likes", &C::Likes, omitempty),
        field("updatedAt", &C::UpdatedAt, omitempty), field("source", &C::Source),
        field("serviceId", &C::ServiceID), field("serviceName", &C::ServiceName),
        field("serviceKind", &C::ServiceKind), field("model", &C::Model, omitempty),
        field("modelId", &C::ModelID, omitempty), field("modelSource", &C::ModelSource, omitempty),
        field("repository", &C::Repository, omitempty), field("file", &C::File, omitempty),
        field("quantization", &C::Quantization, omitempty), field("recommended", &C::Recommended, omitempty),
        field("revision", &C::Revision, omitempty),
        field("requiresFileSelection", &C::RequiresFileSelection, omitempty),
        field("installUnavailableReason", &C::InstallUnavailableReason, omitempty),
        field("runtimeSetup", &C::RuntimeSetup, omitempty), field("sizeBytes", &C::SizeBytes, omitempty),
        field("projector", &C::Projector, omitempty), field("installAction", &C::InstallAction, omitempty));
  }
};

inline constexpr std::string_view RuntimeSetupStart = "start";
inline constexpr std::string_view RuntimeSetupInstall = "install";
inline constexpr std::string_view ReasonRuntimeStopped = "RUNTIME_STOPPED";
inline constexpr std::string_view ReasonSplitGGUFOnly = "SPLIT_GGUF_ONLY";
inline constexpr std::string_view ReasonNoGGUFFiles = "NO_GGUF_FILES";

// Service id → the setup its runtime needs before a pull.
using RuntimeSetupMap = std::map<std::string, std::string, std::less<>>;

// Installed runtime services of the kinds that take models, catalogue
// defaults applied, in stored order.
std::vector<domain::Service> modelInstallCandidateServices(const std::vector<domain::Service>& services);
// "", "installed" or "available".
errs::Result<std::string> modelInstallCandidateRuntimeScope(std::string_view raw);
// With a scope, stopped services count as running (set up by "start") and,
// for "available", installable catalogue runtimes follow (set up by "install").
std::pair<std::vector<domain::Service>, RuntimeSetupMap> withModelRuntimeSetup(
    const std::vector<domain::Service>& stored, std::vector<domain::Service> installed, std::string_view scope);
// A managed catalogue runtime that this host can run and that is not installed.
bool modelRuntimeInstallable(const domain::Service& service);
std::vector<domain::Service> modelInstallCandidateProviderServices(const std::vector<domain::Provider>& providers,
                                                                   const std::vector<domain::Service>& existing);
// The user's own Ollama application behind an enabled Ollama provider.
std::optional<domain::Service> modelInstallCandidateProviderService(const domain::Provider& provider);

// Candidates of every result and service, interleaved by service.
std::vector<ModelInstallCandidate> modelInstallCandidates(const std::vector<modelregistry::ModelSearchResult>& results,
                                                          const std::vector<domain::Service>& services);
std::vector<ModelInstallCandidate> modelInstallCandidatesForService(const modelregistry::ModelSearchResult& result,
                                                                    const domain::Service& service);
std::optional<ModelInstallCandidate> modelInstallCandidate(const modelregistry::ModelSearchResult& result,
                                                           const domain::Service& service);
std::vector<ModelInstallCandidate> llamaCppModelInstallCandidates(const modelregistry::ModelSearchResult& result,
                                                                  const domain::Service& service);
// Sets the setup of each candidate whose service needs one and that has an
// action, on a copy of the action marked to prepare the runtime first.
void applyRuntimeSetup(std::vector<ModelInstallCandidate>& candidates, const RuntimeSetupMap& setup);
// The pull of the candidate's model into its service, as the candidate names it.
ModelInstallAction modelInstallPullAction(const ModelInstallCandidate& candidate);
// The service's name, else its id.
std::string serviceDisplayName(const domain::Service& service);

// A runtime setup job queued before a model pull.
struct ModelRuntimeSetup {
  domain::Job Job;
  // "install" or "start".
  std::string Setup;
};
// The destination key of a pull: the trimmed repository on "mlx" services,
// ":latest" added on "ollama" services when the last segment has no tag.
std::string modelPullDestinationKey(const domain::Service& service, std::string_view model,
                                    std::string_view repository);

}  // namespace halyx::modellibraryapi
