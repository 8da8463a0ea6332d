// The records of one model action as the executor sees it: the error with
// its code table, the result the runner saves, the options besides the
// service and the action, and the executor interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/actionerrors/actionerrors.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelcopies/source.h"
#include "internal/runtimes/action.h"

namespace halyx::modelactions {

// ---- action texts

inline constexpr std::string_view ActionPull = "pull";
inline constexpr std::string_view ActionImport = "import";
inline constexpr std::string_view ActionDelete = "delete";
inline constexpr std::string_view ActionLoad = "load";
inline constexpr std::string_view ActionUnload = "unload";
inline constexpr std::string_view ActionSync = "sync";

// Where a pull or import takes its model from; empty is the runtime's own registry.
inline constexpr std::string_view SourceHuggingFace = "huggingface";
inline constexpr std::string_view SourceLocalFile = "local_file";
using modelcopies::SourceHalyxCopy;

// ---- errors

// The coded failure of a model action (code, sentence for the user, job
// metadata, cause) and its helpers live below the executor, so that the
// transports it calls report the same errors.
using ActionError = actionerrors::ActionError;
using actionerrors::actionErrorOf;
using actionerrors::newActionError;
using actionerrors::storeError;
using actionerrors::unsupportedAction;

using actionerrors::CodeCopyRefused;
using actionerrors::CodeCredentialStoreError;
using actionerrors::CodeInsufficientDiskSpace;
using actionerrors::CodeInvalidResponse;
using actionerrors::CodeLoadFailed;
using actionerrors::CodeModelInUse;
using actionerrors::CodeRequestFailed;
using actionerrors::CodeRuntimeSetupFailed;
using actionerrors::CodeStoreFailed;
using actionerrors::CodeUnauthorized;
using actionerrors::CodeUnsupported;
using actionerrors::ModelActionFailedMessage;

// ---- what callers hand in

// A file of a pull from the Hugging Face Hub, or a local file of an import.
struct ModelActionFileSource {
  std::string Source;
  std::string SourcePath;
  std::string Repository;
  std::string File;
  std::string Revision;

  friend bool operator==(const ModelActionFileSource&, const ModelActionFileSource&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = ModelActionFileSource;
    return std::make_tuple(field("source", &S::Source, omitempty), field("sourcePath", &S::SourcePath, omitempty),
                           field("repository", &S::Repository, omitempty), field("file", &S::File, omitempty),
                           field("revision", &S::Revision, omitempty));
  }
};

struct ActionPeerRDMA {
  std::string SeederDevice;
  std::string FetcherDevice;

  friend bool operator==(const ActionPeerRDMA&, const ActionPeerRDMA&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("seederDevice", &ActionPeerRDMA::SeederDevice, omitempty),
                           field("fetcherDevice", &ActionPeerRDMA::FetcherDevice, omitempty));
  }
};

// One machine that seeds weight files for a pull. The grant is a secret of
// that peer: it goes to the runner only, never into job metadata or logs.
struct ActionPeer {
  std::string URL;
  std::string Grant;
  std::vector<std::string> Files;
  std::optional<ActionPeerRDMA> Rdma;
  std::string Name;
  std::string RdmaSkipReason;

  friend bool operator==(const ActionPeer&, const ActionPeer&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = ActionPeer;
    return std::make_tuple(field("url", &P::URL), field("grant", &P::Grant), field("files", &P::Files, omitempty),
                           field("rdma", &P::Rdma, omitempty), field("name", &P::Name, omitempty),
                           field("rdmaSkipReason", &P::RdmaSkipReason, omitempty));
  }
};

// Where a model copy from another machine running this service comes from.
using modelcopies::CopySource;

// Saves progress (0 to 100) and details into the job; an error means the job
// could not be saved and stops the action.
using ProgressReporter = std::function<errs::Status(int progress, const boost::json::object& details)>;

struct ActionOptions {
  // The model as the runtime names it (a registry name, a repository, a file).
  std::string Model;
  // The gateway's model id, when the caller names one.
  std::string ModelID;
  std::string Source;
  std::string SourcePath;
  std::string Repository;
  std::string File;
  std::string Revision;
  std::optional<ModelActionFileSource> Projector;
  std::vector<std::string> Files;
  std::vector<ActionPeer> Peers;
  std::optional<CopySource> Copy;
  // The models a cluster's formations serve; a present list, even an empty
  // one, is used instead of asking the cluster.
  std::optional<std::vector<std::string>> ServedModels;
  // The stored record of the action's model, when the runner found one.
  std::optional<domain::Model> ModelRecord;
  // A provider whose model list is synced; when present the action is a
  // provider sync, whatever the service.
  std::optional<domain::Provider> Provider;
  ProgressReporter ReportProgress;
  bool AdoptExistingTarget = false;
  // "@preset/" ids of presets that point at the model.
  std::vector<std::string> PresetAliases;
};

// ---- what the executor returns

struct ActionResult {
  // A provider record to save.
  std::optional<domain::Provider> Provider;
  // The one model record the action produced.
  std::optional<domain::Model> Model;
  // The model records of a sync.
  std::vector<domain::Model> Models;
  // A model record to delete.
  std::string DeleteModelID;
  // Remove the managed records the sync no longer returned.
  bool PruneMissingManagedModels = false;
  // Keep known image models that the image catalogue did not list this time.
  bool RetainUnavailableImageModels = false;
  // Merged into the job's metadata.
  boost::json::object Details;
};

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual errs::Result<ActionResult> Execute(const ctx::Context& c, const domain::Service& service,
                                             std::string_view action, const ActionOptions& options) = 0;
};

// ---- metadata helpers

// A new map: base, extra written over it, then every key whose value in
// extra is null removed. Neither input changes.
boost::json::object applyMetadata(const boost::json::object& base, const boost::json::object& extra);

}  // namespace halyx::modelactions
