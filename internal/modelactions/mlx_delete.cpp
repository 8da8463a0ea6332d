// The delete of an MLX model this service placed in the cache: the snapshot
// of its commit goes, then its reference, manifest and partial-cache record;
// the repository's other commits stay. A snapshot linked in from another
// application is never removed file by file: its link goes instead.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "internal/modelactions/executor.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace {

json::object mlx_delete_details(const domain::Service& service, const domain::Model& model,
                                std::string_view repository, bool linked) {
  json::object d{{"model", std::string(repository)},
                 {"modelId", model.ID},
                 {"modelSource", "huggingface"},
                 {"removedFile", !linked},
                 {"serviceId", service.ID}};
  if (linked) d["removedLink"] = true;
  return d;
}

}  // namespace

errs::Result<ActionResult> LocalActionExecutor::deleteMLX(const ctx::Context& c, const domain::Service& service,
                                                          const ActionOptions& options) {
  if (!options.ModelRecord) {
    return errs::fail(unsupportedAction("MLX delete requires Halyx-managed model metadata."));
  }
  const domain::Model& model = *options.ModelRecord;
  auto cache = mlxManagedCacheMetadata(service, model);
  if (!cache) return errs::fail(cache.error());
  if (const auto* own = model.Metadata.if_contains("cacheOwnership"); own && own->is_string() && *own == "external") {
    return deleteMLXLink(service, model, cache->Repository, cache->Commit);
  }
  const std::string root = modelCacheRoot();
  auto snapshot = mlxSnapshotDir(root, cache->Repository, cache->Commit);
  if (!snapshot) return errs::fail(snapshot.error());
  if (c.done()) return errs::fail(c.err());
  std::error_code ec;
  std::filesystem::remove_all(*snapshot, ec);
  if (ec) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to delete MLX model cache.",
                                     errs::from_errno(ec.value(), "remove " + *snapshot)));
  }
  if (!cache->Revision.empty()) {
    auto hub = mlxHubCacheRoot(root);
    if (hub) {
      const std::string ref = *hub + "/" + mlxRepositoryDirName(cache->Repository) + "/refs/" + cache->Revision;
      ::unlink(ref.c_str());
    }
  }
  if (auto manifest = mlxCacheManifestPath(root, cache->Repository, cache->Commit)) ::unlink(manifest->c_str());
  removeMLXPartialCacheRecord(root, cache->Repository, cache->Commit);
  ActionResult result;
  result.DeleteModelID = model.ID;
  result.Details = mlx_delete_details(service, model, cache->Repository, false);
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::deleteMLXLink(const domain::Service& service,
                                                              const domain::Model& model,
                                                              std::string_view repository, std::string_view commit) {
  auto manager = ollamaLinkManager()(textfmt::trim_space(modelCacheRoot()));
  modellinks::RemoveOutcome outcome;
  if (manager) outcome = manager->RemoveLink(repository, commit);
  if (!outcome.linked) {
    return errs::fail(unsupportedAction("MLX delete cannot remove an externally managed model cache."));
  }
  if (!outcome.reason.empty()) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to remove the MLX model link.", {},
                                     json::object{{"reason", outcome.reason}}));
  }
  ActionResult result;
  result.DeleteModelID = model.ID;
  result.Details = mlx_delete_details(service, model, repository, true);
  return result;
}

}  // namespace halyx::modelactions
