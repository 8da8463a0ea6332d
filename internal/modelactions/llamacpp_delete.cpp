// Deleting a llama.cpp model: the server lets go of it first, every file is
// inspected before anything is removed, and the main file goes last so an
// interrupted delete never leaves a model whose first shard names files that
// are gone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/modelactions/executor.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;
namespace fs = std::filesystem;

LlamaCppFileOps& llamaCppFileOps() {
  static LlamaCppFileOps ops{[](const std::string& path) -> errs::Status {
    if (::unlink(path.c_str()) != 0) return errs::fail(errs::from_errno(errno, fmt::format("remove {}", path)));
    return {};
  }};
  return ops;
}

namespace {

// The relative path from folder to path stays inside folder.
bool path_inside(const fs::path& folder, const fs::path& path) {
  const fs::path rel = path.lexically_relative(folder);
  if (rel.empty() || rel.is_absolute()) return false;
  const std::string text = rel.generic_string();
  return text != ".." && !text.starts_with("../");
}

bool has_dial_failure(const errs::Error& err) {
  if (!err) return false;
  const std::string& text = err.message();
  if (text.starts_with("dial ") || text.find(": dial ") != std::string::npos) return true;
  for (const auto& cause : err.causes()) {
    if (has_dial_failure(cause)) return true;
  }
  return false;
}

errs::Error inspect_failure(const errs::Error& cause) {
  return newActionError(CodeRequestFailed, "Unable to inspect llama.cpp model file.", cause);
}

// Whether the path exists as a regular file inside the folder; a link, a
// folder or a path resolving elsewhere is refused.
errs::Result<bool> inspect_managed_file(std::string_view folder, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return errs::fail(inspect_failure(errs::from_errno(errno, fmt::format("lstat {}", path))));
  }
  if (!S_ISREG(st.st_mode)) {
    return errs::fail(unsupportedAction("llama.cpp model actions require a managed relative GGUF model path."));
  }
  std::error_code ec;
  const fs::path real_folder = fs::canonical(fs::path(folder), ec);
  if (ec) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to inspect llama.cpp models directory.",
                                     errs::from_errno(ec.value(), fmt::format("resolve {}", folder))));
  }
  const fs::path real_path = fs::canonical(fs::path(path), ec);
  if (ec) return errs::fail(inspect_failure(errs::from_errno(ec.value(), fmt::format("resolve {}", path))));
  if (!path_inside(real_folder, real_path)) {
    return errs::fail(
        unsupportedAction("llama.cpp managed model path must remain inside the configured models directory."));
  }
  return true;
}

}  // namespace

bool llamaCppRouterUnreachable(const errs::Error& err) { return has_dial_failure(err); }

errs::Result<std::string> managedLlamaCppActionModel(const domain::Service& service, const ActionOptions& options) {
  const auto& record = options.ModelRecord;
  if (!record || record->ID != modelIDForService(service, options) || !isManagedModelForService(*record, service)) {
    return errs::fail(
        unsupportedAction("llama.cpp model lifecycle requires a Halyx-managed model record for this service."));
  }
  return llamaCppLifecycleActionModel(service, options);
}

errs::Result<std::string> llamaCppManagedModelPath(std::string_view folder, std::string_view runtime_id) {
  auto rel = llamaCppRuntimeModelID(runtime_id);
  if (!rel) return errs::fail(rel.error());
  std::error_code ec;
  const std::string trimmed(textfmt::trim_space(folder));
  if (trimmed.empty()) return errs::fail(unsupportedAction("llama.cpp models directory is invalid."));
  const fs::path base = fs::absolute(fs::path(trimmed).lexically_normal(), ec);
  if (ec) return errs::fail(unsupportedAction("llama.cpp models directory is invalid."));
  const fs::path full = fs::absolute((base / *rel).lexically_normal(), ec);
  if (ec) return errs::fail(unsupportedAction("llama.cpp model path is invalid."));
  if (!path_inside(base.lexically_normal(), full)) {
    return errs::fail(
        unsupportedAction("llama.cpp managed model path must remain inside the configured models directory."));
  }
  return full.string();
}

errs::Result<std::vector<std::string>> llamaCppManagedModelPaths(std::string_view folder,
                                                                 std::string_view runtime_id) {
  auto managed = llamaCppManagedModelPath(folder, runtime_id);
  if (!managed) return errs::fail(managed.error());
  auto scan = modelstorage::ScanLlamaCppModels(folder);
  if (!scan) {
    if (errs::has_errno(scan.error(), ENOENT)) return std::vector<std::string>{*managed};
    return errs::fail(
        newActionError(CodeRequestFailed, "Unable to inspect llama.cpp model files for deletion.", scan.error()));
  }
  for (const auto& model : scan->Models) {
    if (model.RuntimeModelID != runtime_id) continue;
    std::vector<std::string> paths = model.CompanionPaths;
    paths.push_back(model.ModelPath);
    return paths;
  }
  return std::vector<std::string>{*managed};
}

errs::Result<int64_t> removeLlamaCppManagedModelFiles(const ctx::Context& c, std::string_view folder,
                                                      const std::vector<std::string>& paths) {
  if (c.done()) return errs::fail(c.err());
  std::vector<const std::string*> existing;
  for (const auto& path : paths) {
    auto present = inspect_managed_file(folder, path);
    if (!present) return errs::fail(present.error());
    if (*present) existing.push_back(&path);
  }
  int64_t removed = 0;
  for (const auto* path : existing) {
    if (auto st = llamaCppFileOps().Remove(*path); !st) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to delete llama.cpp model file.", st.error(),
                                       json::object{{"removedFileCount", removed}}));
    }
    ++removed;
  }
  return removed;
}

errs::Result<bool> LocalActionExecutor::llamaCppModelReleased(const ctx::Context& c, const domain::Service& service,
                                                              std::string_view runtime_id) {
  auto state = llamaCppModelState(c, service, runtime_id);
  if (!state) return errs::fail(state.error());
  return !*state || **state == "unloaded" || **state == "failed";
}

errs::Status LocalActionExecutor::releaseLlamaCppModelForDelete(const ctx::Context& c,
                                                                const domain::Service& service,
                                                                std::string_view runtime_id) {
  if (service.State == domain::ServiceStateStopped) return {};
  auto released = llamaCppModelReleased(c, service, runtime_id);
  if (!released) {
    if (service.State == domain::ServiceStateRunning) return errs::fail(released.error());
    // A server that is not up holds nothing.
    if (llamaCppRouterUnreachable(released.error())) return {};
    return errs::fail(newActionError(CodeRequestFailed,
                                     "Unable to confirm that the llama.cpp model is released before deletion.",
                                     released.error()));
  }
  if (*released) return {};
  if (auto st = requestLlamaCppModelState(c, service, "/models/unload", runtime_id); !st) return st;
  auto [wait, cancel] = ctx::with_timeout(c, llamaCppTimings().UnloadTimeout);
  ctx::CancelGuard guard(cancel);
  auto timed_out = [&wait] {
    return errs::fail(newActionError(CodeRequestFailed,
                                     "The llama.cpp model was not released before the deletion timeout.", wait.err()));
  };
  for (;;) {
    auto now = llamaCppModelReleased(wait, service, runtime_id);
    if (!now) {
      if (wait.done()) return timed_out();
      return errs::fail(now.error());
    }
    if (*now) return {};
    if (wait.wait_for(llamaCppTimings().PollInterval)) return timed_out();
  }
}

errs::Result<ActionResult> LocalActionExecutor::deleteLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                                               const ActionOptions& options) {
  auto folder = llamaCppModelsDir(service);
  if (!folder) return errs::fail(folder.error());
  auto runtime_id = managedLlamaCppActionModel(service, options);
  if (!runtime_id) return errs::fail(runtime_id.error());
  auto paths = llamaCppManagedModelPaths(*folder, *runtime_id);
  if (!paths) return errs::fail(paths.error());
  if (auto st = releaseLlamaCppModelForDelete(c, service, *runtime_id); !st) return errs::fail(st.error());
  bool projector = false;
  for (const auto& path : *paths) {
    projector = projector || modelstorage::IsLlamaCppProjectorFileName(fs::path(path).filename().string());
  }
  int64_t removed = 0;
  bool removed_link = false;
  auto manager = ollamaLinkManager()(textfmt::trim_space(modelCacheRoot()));
  auto link = manager ? manager->RemoveGGUFLink(*runtime_id) : modellinks::Manager::GGUFRemoval{};
  if (link.linked) {
    if (!link.reason.empty()) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to remove the linked llama.cpp model.",
                                       errs::New(link.reason)));
    }
    removed = link.removed;
    removed_link = true;
  } else {
    auto count = removeLlamaCppManagedModelFiles(c, *folder, *paths);
    if (!count) return errs::fail(count.error());
    removed = *count;
  }
  ActionResult result;
  result.DeleteModelID = options.ModelRecord->ID;
  result.Details = json::object{{"model", options.Model},
                                {"modelId", options.ModelRecord->ID},
                                {"serviceId", service.ID},
                                {"removedFile", removed > 0},
                                {"removedFileCount", removed},
                                {"removedProjectorFile", projector}};
  if (removed_link) result.Details["removedLink"] = true;
  return result;
}

}  // namespace halyx::modelactions
