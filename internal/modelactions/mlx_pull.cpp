// The pull of an MLX model from the Hugging Face Hub: one description of the
// revision, the snapshot laid down in the hub-layout cache file by file, then
// (for a whole model) the running MLX server asked to reload and the model
// registered with its manifest; a slice of the weights only records what it
// holds.
#include <limits>
#include <optional>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "internal/domain/catalog.h"
#include "internal/logging/logging.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/mlx_replies.h"
#include "internal/modelactions/mlx_transfer.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace mlx_pull_detail {

namespace json = boost::json;

inline constexpr int mlxPullProgressPreparing = 10;
inline constexpr int mlxPullProgressDownloadingStart = 15;
inline constexpr int mlxPullProgressCached = 90;
inline constexpr auto mlxRefreshTimeout = std::chrono::seconds(30);

// The expected total of the listed files: known only when each has a size.
std::pair<int64_t, bool> expectedTotal(const huggingFaceModelInfo& info, const std::vector<std::string>& files) {
  std::map<std::string, int64_t> sizes;
  for (const auto& s : info.Siblings) {
    if (s.Size && *s.Size >= 0) sizes[s.RFilename] = *s.Size;
  }
  int64_t total = 0;
  for (const auto& f : files) {
    auto it = sizes.find(f);
    if (it == sizes.end() || it->second > std::numeric_limits<int64_t>::max() - total) return {0, false};
    total += it->second;
  }
  return {total, true};
}

}  // namespace mlx_pull_detail

using namespace mlx_pull_detail;

errs::Result<std::string> LocalActionExecutor::findMLXRuntimeModel(const ctx::Context& c,
                                                                   const domain::Service& service,
                                                                   std::string_view repository) {
  auto models = mlxRuntimeModels(c, service);
  if (!models) return errs::fail(models.error());
  const auto candidates = mlxRuntimeModelNameCandidates(repository);
  for (const auto& m : *models) {
    const std::string id = textfmt::trimmed(m.ID);
    for (const auto& want : candidates) {
      if (id == want) return id;
    }
  }
  return std::string();
}

errs::Result<std::string> LocalActionExecutor::refreshRunningMLXCache(const ctx::Context& caller,
                                                                      const domain::Service& service,
                                                                      std::string_view repository) {
  auto [c, cancel] = ctx::with_timeout(caller, mlxRefreshTimeout);
  ctx::CancelGuard guard(cancel);
  // Our own bound running out is no failure of the pull: the default name
  // serves until the next sync.
  auto own_deadline = [&] { return c.done() && !caller.done(); };
  auto reloaded = reloadRunningMLX(c, service);
  if (!reloaded) {
    if (own_deadline()) return std::string();
    return errs::fail(reloaded.error());
  }
  if (!*reloaded) return std::string();
  auto name = findMLXRuntimeModel(c, service, repository);
  if (!name) {
    if (own_deadline()) return std::string();
    return errs::fail(name.error());
  }
  return name;
}

errs::Result<ActionResult> LocalActionExecutor::pullMLX(const ctx::Context& c, const domain::Service& service,
                                                        const ActionOptions& options) {
  auto source = mlxPullSourceFromOptions(options);
  if (!source) return errs::fail(source.error());
  const std::string root = modelCacheRoot();
  auto hub_root = mlxHubCacheRoot(root);
  if (!hub_root) return errs::fail(hub_root.error());
  auto report = [&](int percent, json::object details) -> errs::Status {
    if (!options.ReportProgress) return {};
    if (auto st = options.ReportProgress(percent, details); !st) {
      return errs::fail(storeError("Unable to save MLX model pull progress.", st.error()));
    }
    return {};
  };
  if (auto st = report(mlxPullProgressPreparing, json::object{{"runtimeStatus", "preparing MLX model cache"},
                                                               {"modelSource", "huggingface"},
                                                               {"serviceId", service.ID}});
      !st) {
    return errs::fail(st.error());
  }

  auto info = fetchHuggingFaceModelInfo(downloadClient(), c, source->Repository, source->Revision);
  if (!info) return errs::fail(info.error());
  // The commit names a folder of the cache: only a real commit id is taken.
  if (!validHexDigest(info->SHA, 40)) {
    return errs::fail(
        newActionError(CodeInvalidResponse, "Hugging Face model metadata did not include an id and sha."));
  }
  const std::string commit = info->SHA;
  if (validHexDigest(source->Revision, 40) && source->Revision != commit) {
    return errs::fail(unsupportedAction("The model source returned a different version than requested."));
  }
  if (!mlxCompatibleHuggingFaceModel(*source, *info)) {
    return errs::fail(unsupportedAction("MLX pull requires an MLX-compatible Hugging Face repository."));
  }
  auto files = mlxSnapshotFiles(*info);
  if (!files) return errs::fail(files.error());
  auto filter = mlxSliceFilter::make(options.Files);
  if (!filter) return errs::fail(filter.error());
  bool slice = false;
  if (*filter) {
    auto applied = (*filter)->apply(*files);
    if (!applied) return errs::fail(applied.error());
    *files = std::move(applied->files);
    slice = applied->partial;
  }
  const auto [total, total_known] = expectedTotal(*info, *files);

  auto snapshot_dir = mlxSnapshotDir(root, source->Repository, commit);
  if (!snapshot_dir) return errs::fail(snapshot_dir.error());
  const bool allow_cached = mlxCacheManifestExists(root, source->Repository, commit);
  const std::set<std::string> earlier =
      readMLXPartialCachedFiles(root, source->Repository, commit).value_or(std::set<std::string>{});

  json::object downloading{{"runtimeStatus", "downloading MLX model cache"},
                           {"modelSource", "huggingface"},
                           {"currentFileCount", static_cast<int64_t>(files->size())},
                           {"downloadedBytes", 0},
                           {"serviceId", service.ID}};
  if (total_known) downloading["totalBytes"] = total;
  if (auto st = report(mlxPullProgressDownloadingStart, std::move(downloading)); !st) return errs::fail(st.error());

  auto peers = cleanActionPeers(options.Peers);
  if (!peers) return errs::fail(peers.error());
  std::optional<mlxCopyLedger> ledger;
  if (!peers->empty()) {
    *files = orderMLXFilesSeedFirst(*files, *peers);
    ledger.emplace();
  }
  mlxCopyLedger* const ledger_ptr = ledger ? &*ledger : nullptr;

  mlxSnapshotPullPlan plan;
  plan.source = *source;
  plan.commit = commit;
  plan.snapshotDir = *snapshot_dir;
  plan.cacheRoot = root;
  plan.files = *files;
  for (const auto& f : *files) {
    auto url = huggingFaceResolveURL(huggingFaceModelDownloadBaseURL(), source->Repository, commit, f);
    if (!url) return errs::fail(url.error());
    plan.hubEndpoints.push_back(std::move(*url));
  }
  plan.targets = mlxSnapshotFileTargets(*info);
  plan.partialCachedFiles = earlier;
  plan.allowCachedFiles = allow_cached;
  plan.recordPartial = !allow_cached;
  plan.peers = std::move(*peers);
  mlxPullLimits limits(-1);
  plan.limits = &limits;
  mlxSnapshotProgress progress(options.ReportProgress, service.ID, static_cast<int>(files->size()), total,
                               total_known, ledger_ptr);
  plan.progress = &progress;
  mlxRDMACounters rdma_counters;
  plan.rdmaMetrics = &rdma_counters;
  plan.ledger = ledger_ptr;
  auto pulled = downloadMLXSnapshotFiles(downloadClient(), c, plan);
  if (!pulled) return errs::fail(pulled.error());

  const std::string repo_dir = mlxRepositoryDirName(source->Repository);
  if (auto st = writeMLXRevisionRef(*hub_root, repo_dir, source->Revision, commit); !st) {
    return errs::fail(st.error());
  }

  ActionResult result;
  json::object details{{"model", source->Repository},
                       {"modelSource", "huggingface"},
                       {"sourceRevision", source->Revision},
                       {"sourceCommit", commit},
                       {"cachedFileCount", static_cast<int64_t>(files->size())},
                       {"reusedFileCount", pulled->cachedFiles},
                       {"peerFileCount", pulled->peerFiles},
                       {"rdmaFileCount", pulled->rdmaFiles},
                       {"rdmaBytes", pulled->rdmaBytes},
                       {"downloadedBytes", pulled->downloadedBytes},
                       {"serviceId", service.ID}};
  withMLXCopySources(ledger_ptr, details);
  if (slice) {
    if (auto st = writeMLXPartialCacheRecord(root, *source, commit, earlier, *files); !st) {
      return errs::fail(st.error());
    }
    if (auto st = report(mlxPullProgressCached, json::object{{"runtimeStatus", "cached MLX model slice"},
                                                              {"modelSource", "huggingface"},
                                                              {"serviceId", service.ID}});
        !st) {
      return errs::fail(st.error());
    }
    details["weightsSliced"] = true;
    result.Details = std::move(details);
    return result;
  }

  removeMLXPartialCacheRecord(root, source->Repository, commit);
  const std::string model_id =
      textfmt::is_blank(options.ModelID) ? service.ID + "/" + source->Repository : options.ModelID;
  if (!domain::IsValidModelID(model_id)) {
    return errs::fail(unsupportedAction("MLX model cannot be represented as a Halyx model ID."));
  }
  std::string runtime_name = mlxDefaultRuntimeModelName(source->Repository);
  auto refreshed = refreshRunningMLXCache(c, service, source->Repository);
  if (!refreshed && c.done()) return errs::fail(c.err());
  if (refreshed && !refreshed->empty()) runtime_name = *refreshed;

  const auto file_count = static_cast<int64_t>(files->size());
  domain::Model model = mlxManagedModelWithRuntimeName(model_id, runtime_name, source->Repository, source->Revision,
                                                       file_count, service, *info, pulled->downloadedBytes);
  applyMLXSnapshotMarks(model, *snapshot_dir, source->Repository);
  if (auto st = writeMLXCacheManifest(root, *source, *info, model_id, runtime_name, file_count,
                                      pulled->downloadedBytes);
      !st) {
    return errs::fail(st.error());
  }
  if (auto st = report(mlxPullProgressCached, json::object{{"runtimeStatus", "cached MLX model"},
                                                            {"installedModelCount", 1},
                                                            {"modelSource", "huggingface"},
                                                            {"serviceId", service.ID}});
      !st) {
    return errs::fail(st.error());
  }
  details["modelId"] = model_id;
  details["runtimeName"] = runtime_name;
  details["installedModelCount"] = 1;
  result.Provider = localProviderForService(service);
  result.Model = std::move(model);
  result.Details = std::move(details);
  return result;
}

}  // namespace halyx::modelactions
