// The target's side of a copy offer before any byte moves: the plan fetched
// from the best source address, and whether it fits a local runtime, its
// layout and its disk.
#include <sys/stat.h>

#include "internal/modelactions/executor.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelidentity/modelidentity.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/runtimeinstall/disk_space.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

CopyDiskSpace& copyDiskSpace() {
  static CopyDiskSpace fn = [](std::string_view path) { return runtimeinstall::AvailableDiskBytes(path); };
  return fn;
}


errs::Result<FetchedCopyPlan> LocalActionExecutor::FetchModelCopyPlan(const ctx::Context& c,
                                                                      const CopySource& source) {
  return fetchCopyPlan(client(), c, source);
}

// ---- the check

errs::Result<std::string> LocalActionExecutor::copyRootDir(const domain::Service& service,
                                                           std::string_view kind) const {
  std::string dir;
  if (kind == domain::ProviderKindMLX) {
    auto hub = mlxHubCacheRoot(modelCacheRoot());
    if (!hub) return errs::fail(hub.error());
    dir = *hub;
  } else if (kind == domain::ProviderKindOllama) {
    const auto* own = service.Metadata.if_contains("runtimeOwnership");
    if (own && own->is_string() && own->get_string() == "external") {
      return errs::fail(modelcopy::Refuse("runtime_unavailable",
                                          "This machine uses its own Ollama app, so Halyx can't add models to it."));
    }
    const std::string root = modelCacheRoot();
    if (!root.empty()) dir = modelstorage::join_root(root, {"ollama"});
  } else if (kind == domain::ProviderKindLlamaCpp) {
    auto models = llamaCppModelsDir(service);
    if (!models) return errs::fail(models.error());
    dir = *models;
  }
  if (textfmt::is_blank(dir)) {
    return errs::fail(modelcopy::Refuse("runtime_unavailable", "This machine can't store this kind of model."));
  }
  return dir;
}

errs::Result<std::vector<copyTarget>> LocalActionExecutor::copyTargets(const domain::Service& service,
                                                                       const modelcopy::Plan& plan) const {
  if (!plan.Validate()) return errs::fail(invalidCopyPlan());
  if (plan.ServiceKind != service.Kind) return errs::fail(invalidCopyPlan());
  auto root = copyRootDir(service, plan.ServiceKind);
  if (!root) return errs::fail(root.error());
  std::vector<copyTarget> targets;
  targets.reserve(plan.Files.size());
  for (const auto& f : plan.Files) targets.push_back({f, modelstorage::join_root(*root, {f.Path})});

  std::vector<int> ranks(targets.size(), 0);
  if (plan.ServiceKind == domain::ProviderKindOllama) {
    const std::string canonical = modelidentity::CanonicalOllamaReference(plan.Model);
    auto manifest = ollamaManifestRelativePath(canonical);
    if (!manifest || canonical != plan.Model) return errs::fail(invalidCopyPlan());
    int manifests = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& f = targets[i].file;
      if (f.Path == *manifest) {
        ++manifests;
        ranks[i] = 1;
        continue;
      }
      if (!f.Path.starts_with("blobs/sha256-") || !validOllamaBlobDigest(f.Digest) ||
          f.Path != "blobs/sha256-" + f.Digest.substr(7)) {
        return errs::fail(invalidCopyPlan());
      }
    }
    if (manifests != 1) return errs::fail(invalidCopyPlan());
  } else if (plan.ServiceKind == domain::ProviderKindLlamaCpp) {
    if (!modelstorage::ValidLlamaCppRuntimeModelID(plan.Model)) return errs::fail(invalidCopyPlan());
    int primaries = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& p = targets[i].file.Path;
      if (!textfmt::ascii_lower(p).ends_with(".gguf")) return errs::fail(invalidCopyPlan());
      if (p == plan.Model) {
        ++primaries;
        ranks[i] = 1;
      }
    }
    if (primaries != 1) return errs::fail(invalidCopyPlan());
  } else if (plan.ServiceKind == domain::ProviderKindMLX) {
    if (!plan.MLX) return errs::fail(invalidCopyPlan());
    const auto& snap = *plan.MLX;
    auto repo = cleanMLXHuggingFacePath("repository", snap.Repository);
    if (!repo || *repo != plan.Model) return errs::fail(invalidCopyPlan());
    if (!cleanMLXHuggingFaceRevision(snap.Commit)) return errs::fail(invalidCopyPlan());
    if (!snap.Revision.empty() && !cleanMLXHuggingFaceRevision(snap.Revision)) return errs::fail(invalidCopyPlan());
    if (!snap.RuntimeName.empty() &&
        (looksLikeLocalPath(snap.RuntimeName) ||
         snap.RuntimeName.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string::npos)) {
      return errs::fail(invalidCopyPlan());
    }
    const std::string prefix = mlxRepositoryDirName(*repo) + "/snapshots/" + snap.Commit + "/";
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& p = targets[i].file.Path;
      if (!p.starts_with(prefix) || !cleanMLXSnapshotFile(std::string_view(p).substr(prefix.size()))) {
        return errs::fail(invalidCopyPlan());
      }
      if (p.ends_with(".safetensors")) {
        ranks[i] = 0;
      } else if (p.ends_with("/config.json")) {
        ranks[i] = 2;
      } else {
        ranks[i] = 1;
      }
    }
  } else {
    return errs::fail(invalidCopyPlan());
  }
  std::vector<size_t> order(targets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
  std::vector<copyTarget> sorted;
  sorted.reserve(targets.size());
  for (size_t i : order) sorted.push_back(std::move(targets[i]));
  return sorted;
}

errs::Result<CopyCheck> LocalActionExecutor::CheckModelCopy(const ctx::Context&, const domain::Service& service,
                                                            const modelcopy::Plan& plan, std::string_view base_url) {
  auto targets = copyTargets(service, plan);
  if (!targets) return errs::fail(targets.error());
  CopyCheck check;
  check.Plan = plan;
  check.BaseURL = std::string(base_url);
  check.AlreadyPresent = true;
  check.ViaTunnel = copyBaseIsTunnel(base_url);
  const bool llamacpp = service.Kind == domain::ProviderKindLlamaCpp;
  for (const auto& t : *targets) {
    struct stat st {};
    const bool exists = ::lstat(t.path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode) && st.st_size == t.file.SizeBytes) continue;
    if (exists && llamacpp) {
      return errs::fail(modelcopy::Refuse("file_conflict",
                                          "This machine already has a different model file with the same name."));
    }
    check.AlreadyPresent = false;
    int64_t missing = t.file.SizeBytes;
    struct stat part {};
    const std::string part_path = t.path + ".part";
    if (::lstat(part_path.c_str(), &part) == 0 && S_ISREG(part.st_mode) && part.st_size <= t.file.SizeBytes) {
      missing -= part.st_size;
    }
    check.MissingBytes += missing;
  }
  auto root = copyRootDir(service, plan.ServiceKind);
  if (!root) return errs::fail(root.error());
  auto [free_bytes, known] = copyDiskSpace()(*root);
  if (known) {
    check.AvailableBytes = static_cast<int64_t>(std::min<uint64_t>(free_bytes, uint64_t{1} << 62));
    check.AvailableBytesKnown = true;
    if (check.MissingBytes > 0 && check.AvailableBytes < check.MissingBytes + copyDiskReserveBytes) {
      return errs::fail(modelcopy::RefuseProblem(
          {.Reason = "insufficient_disk_space",
           .Message = "This machine does not have enough free space for the model.",
           .RequiredBytes = check.MissingBytes + copyDiskReserveBytes,
           .AvailableBytes = check.AvailableBytes}));
    }
  }
  return check;
}

}  // namespace halyx::modelactions
