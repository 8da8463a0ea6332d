// The copy job of a pull from another machine: the plan fetched and checked
// against this machine, its files brought over by the copy transport, and
// the model registered for its runtime.
#include <set>

#include "internal/modelactions/executor.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/mlx_transfer.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/modelstorage/modelstorage.h"

namespace halyx::modelactions {

errs::Result<domain::Model> LocalActionExecutor::registerCopiedModel(const ctx::Context& c,
                                                                     const domain::Service& service,
                                                                     const modelcopy::Plan& plan,
                                                                     size_t file_count) {
  if (service.Kind == domain::ProviderKindOllama) return pulledOllamaModel(c, service, "", plan.Model);
  if (service.Kind == domain::ProviderKindLlamaCpp) {
    auto dir = llamaCppModelsDir(service);
    if (!dir) return errs::fail(dir.error());
    auto scan = modelstorage::ScanLlamaCppModels(*dir);
    if (!scan) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to read llama.cpp models directory.", scan.error()));
    }
    for (const auto& file : scan->Models) {
      if (file.RuntimeModelID != plan.Model) continue;
      if (auto m = llamaCppModelForLayout(service, file)) return *m;
      break;
    }
    return errs::fail(unsupportedAction("The copied llama.cpp model cannot be represented as a Halyx model."));
  }
  if (service.Kind == domain::ProviderKindMLX && plan.MLX) {
    const auto& snap = *plan.MLX;
    const std::string root = modelCacheRoot();
    auto hub = mlxHubCacheRoot(root);
    if (!hub) return errs::fail(hub.error());
    const std::string repo_dir = mlxRepositoryDirName(snap.Repository);
    if (!snap.Revision.empty()) {
      if (auto st = writeMLXRevisionRef(*hub, repo_dir, snap.Revision, snap.Commit); !st) return errs::fail(st.error());
    }
    std::string runtime_name = snap.RuntimeName.empty() ? mlxDefaultRuntimeModelName(snap.Repository) : snap.RuntimeName;
    if (auto reloaded = reloadRunningMLX(c, service); !reloaded && c.done()) return errs::fail(c.err());
    mlxCacheManifest m;
    m.Version = 2;
    m.ModelID = service.ID + "/" + snap.Repository;
    m.RuntimeName = runtime_name;
    m.Repository = snap.Repository;
    m.Revision = snap.Revision;
    m.Commit = snap.Commit;
    m.License = snap.License;
    m.LicenseVerified = snap.LicenseVerified && !snap.License.empty();
    m.Files = snap.SourceFiles;
    m.FileCount = static_cast<int64_t>(file_count);
    m.DownloadedBytes = plan.TotalBytes;
    m.CreatedAt = timex::format_rfc3339nano(timex::system_clock()->now());
    if (auto st = saveMLXCacheManifest(root, m); !st) return errs::fail(st.error());
    removeMLXPartialCacheRecord(root, snap.Repository, snap.Commit);
    auto model = mlxManagedModelFromManifest(service, m);
    if (!model) return errs::fail(model.error());
    applyMLXSnapshotMarks(*model, *hub + "/" + repo_dir + "/snapshots/" + snap.Commit, snap.Repository);
    return model;
  }
  return errs::fail(modelcopy::Refuse("unsupported_runtime", "This kind of model can't be copied."));
}

errs::Result<ActionResult> LocalActionExecutor::copyModelFromPeer(const ctx::Context& c,
                                                                  const domain::Service& service,
                                                                  const ActionOptions& options) {
  const CopySource& source = *options.Copy;
  auto fetched = fetchCopyPlan(client(), c, source);
  if (!fetched) return errs::fail(copyActionError(fetched.error()));
  auto check = CheckModelCopy(c, service, fetched->Plan, fetched->BaseURL);
  if (!check) return errs::fail(copyActionError(check.error()));
  const modelcopy::Plan& plan = check->Plan;
  auto targets = copyTargets(service, plan);
  if (!targets) return errs::fail(copyActionError(targets.error()));

  CopyTransfer transfer{.source = source,
                        .check = *check,
                        .targets = std::move(*targets),
                        .serviceID = service.ID,
                        .refuseDifferentFiles = service.Kind == domain::ProviderKindLlamaCpp,
                        .report = options.ReportProgress};
  // MLX: the files verified so far are recorded, so an interrupted copy is
  // listed as partial and resumes.
  const std::string root = modelCacheRoot();
  std::string mlx_prefix;
  std::set<std::string> recorded;
  if (plan.MLX) {
    mlx_prefix = mlxRepositoryDirName(plan.MLX->Repository) + "/snapshots/" + plan.MLX->Commit + "/";
    recorded = readMLXPartialCachedFiles(root, plan.MLX->Repository, plan.MLX->Commit).value_or(std::set<std::string>{});
    transfer.verified = [&](size_t index) -> errs::Status {
      const std::string file = transfer.targets[index].file.Path.substr(mlx_prefix.size());
      if (auto st = writeMLXPartialCacheRecord(root, {plan.MLX->Repository, plan.MLX->Revision}, plan.MLX->Commit,
                                               recorded, {file});
          !st) {
        return st;
      }
      recorded.insert(file);
      return {};
    };
  }
  auto copied = transferCopyFiles(client(), c, transfer);
  if (!copied) return errs::fail(copied.error());

  auto model = registerCopiedModel(c, service, plan, transfer.targets.size());
  if (!model) return errs::fail(model.error());
  for (const auto& kv : plan.Metadata) {
    if (!model->Metadata.contains(kv.key())) model->Metadata[kv.key()] = kv.value();
  }
  ActionResult result;
  result.Provider = localProviderForService(service);
  result.Details = boost::json::object{{"model", plan.Model},
                                       {"modelId", model->ID},
                                       {"runtimeStatus", "copied model"},
                                       {"modelSource", SourceHalyxCopy},
                                       {"installedModelCount", 1},
                                       {"copiedFileCount", copied->copied},
                                       {"reusedFileCount", copied->reused},
                                       {"downloadedBytes", plan.TotalBytes},
                                       {"totalBytes", plan.TotalBytes},
                                       {"serviceId", service.ID}};
  result.Model = std::move(*model);
  return result;
}

}  // namespace halyx::modelactions
