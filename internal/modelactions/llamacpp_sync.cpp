// The catalogue side of llama.cpp: the record of one model file and the sync
// of the models folder into the catalogue (the server is not asked).
#include <algorithm>

#include <fmt/format.h>

#include "internal/modelactions/executor.h"
#include "internal/endpointfamilies/families.h"
#include "internal/modelactions/file_sampling.h"
#include "internal/modelactions/runner.h"
#include "internal/modelstorage/llamacpp_modes.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace llamacpp_sync_detail {

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

domain::DecisionCapability decision_capability(std::string_view type, bool projector) {
  domain::DecisionCapability cap;
  cap.MaxOptions = 255;
  cap.MaxScoreLevels = 10;
  if (type == "brio" || type == "lfm2-d1-omni") {
    cap.ContextTokens = 8192;
    cap.Vision = projector;
  } else if (type == "vexa") {
    cap.ContextTokens = 512;
  } else if (type == "lfm2-d1" || type == "pplx-decider") {
    cap.Vision = projector;
  } else if (type == "openjev") {
    cap.MaxOptions = 52;
    cap.Vision = projector;
  }
  return cap;
}

}  // namespace llamacpp_sync_detail

namespace lsd = llamacpp_sync_detail;

std::optional<domain::Model> llamaCppModelForLayout(const domain::Service& service,
                                                    const modelstorage::LlamaCppModelFile& file) {
  if (!modelstorage::ValidLlamaCppRuntimeModelID(file.RuntimeModelID)) return std::nullopt;
  const std::string id = service.ID + "/" + file.RuntimeModelID;
  if (!domain::IsValidModelID(id)) return std::nullopt;
  const std::string file_name(lsd::base_name(file.ModelPath));
  domain::Model m;
  m.ID = id;
  m.ProviderID = service.ID;
  std::string name = file_name;
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  m.Name = textfmt::trim_space(name).empty() ? file.RuntimeModelID : name;
  m.IsLocal = true;
  const std::string mode = modelstorage::LlamaCppModeForFile(file.ModelPath, file.RuntimeModelID);
  if (mode == "embed") {
    m.EndpointFamilies = {domain::EndpointFamily(domain::EndpointOpenAIEmbeddings)};
  } else if (mode == "rerank") {
    m.EndpointFamilies = {domain::EndpointFamily(domain::EndpointRerankDocuments)};
  } else {
    m.EndpointFamilies = endpointfamilies::defaultGenerativeEndpointFamilies(domain::ProviderKindLlamaCpp);
  }
  const bool projector = !file.MMProjPath.empty();
  int64_t size = projector ? file.SizeBytes - file.MMProjSizeBytes : file.SizeBytes;
  if (projector && size < 1) size = 0;
  m.Metadata = json::object{{"managedBy", "quav-halyx"},
                            {"serviceId", service.ID},
                            {"upstreamModelId", file.RuntimeModelID},
                            {"runtimeName", file.RuntimeModelID},
                            {"fileName", file_name},
                            {"modelRuntimeKind", service.Kind},
                            {"runtimeModifiedAt", timex::format_rfc3339nano(file.ModifiedAt)},
                            {"sizeBytes", size}};
  if (projector) {
    std::string folder;
    if (size_t slash = file.RuntimeModelID.rfind('/'); slash != std::string::npos) {
      folder = file.RuntimeModelID.substr(0, slash + 1);
    }
    m.Metadata["projectorModelId"] = folder + std::string(lsd::base_name(file.MMProjPath));
    m.Metadata["projectorSizeBytes"] = file.MMProjSizeBytes;
  }
  // One read of the header gives the context length and the publisher's
  // sampling defaults.
  auto header = llamaCppHeaderScalars(file.ModelPath);
  if (header) {
    if (int64_t ctx_len = ggufmeta::ContextLength(header->meta, header->scalars); ctx_len > 0) {
      m.Metadata["contextLength"] = ctx_len;
    }
  }
  markGGUFFileSampling(m, header ? &header->scalars : nullptr);
  if (std::string type = modelstorage::LlamaCppDecisionTypeForFile(file.ModelPath); !type.empty()) {
    endpointfamilies::markDecisionModel(m, lsd::decision_capability(type, projector));
  }
  return m;
}

errs::Result<std::string> LocalActionExecutor::llamaCppModelsDir(const domain::Service& service) const {
  std::string root(textfmt::trim_space(modelCacheRoot()));
  if (!root.empty()) return runtimes::LlamaCppDir(root);
  if (const auto* dir = service.Metadata.if_contains("modelsDir"); dir && dir->is_string()) {
    std::string d(textfmt::trim_space(dir->get_string()));
    if (!d.empty()) return d;
  }
  return errs::fail(unsupportedAction("llama.cpp model cache directory is not configured."));
}

errs::Result<ActionResult> LocalActionExecutor::syncLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                                             const ActionOptions& options) {
  auto dir = llamaCppModelsDir(service);
  if (!dir) return errs::fail(dir.error());
  auto report = [&](int progress, json::object details) -> errs::Status {
    if (!options.ReportProgress) return {};
    details["serviceId"] = service.ID;
    if (auto st = options.ReportProgress(progress, details); !st) {
      return errs::fail(newActionError(CodeStoreFailed, "Unable to save llama.cpp model sync progress.", st.error()));
    }
    return {};
  };
  if (auto st = report(20, json::object{{"runtimeStatus", "scanning local model files"}}); !st) {
    return errs::fail(st.error());
  }
  if (c.done()) return errs::fail(c.err());
  auto scan = modelstorage::ScanLlamaCppModels(*dir);
  if (!scan) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to read llama.cpp models directory.", scan.error()));
  }
  if (c.done()) return errs::fail(c.err());
  std::vector<domain::Model> models;
  int64_t skipped = scan->SkippedFiles;
  for (const auto& file : scan->Models) {
    if (auto m = llamaCppModelForLayout(service, file)) {
      models.push_back(std::move(*m));
    } else {
      ++skipped;
    }
  }
  std::sort(models.begin(), models.end(), [](const domain::Model& a, const domain::Model& b) { return a.ID < b.ID; });
  const auto installed = static_cast<int64_t>(models.size());
  if (auto st = report(80, json::object{{"runtimeStatus", "synced local model files"},
                                        {"installedModelCount", installed},
                                        {"skippedModelCount", skipped}});
      !st) {
    return errs::fail(st.error());
  }
  ActionResult result;
  result.Provider = localProviderForService(service);
  result.Models = std::move(models);
  result.PruneMissingManagedModels = true;
  result.Details =
      json::object{{"installedModelCount", installed}, {"skippedModelCount", skipped}, {"serviceId", service.ID}};
  return result;
}

}  // namespace halyx::modelactions
