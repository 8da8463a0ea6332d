#include "internal/runtimes/llamacpp_preset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

using Settings = std::map<std::string, std::string>;

struct Entry {
  std::string modelID;
  std::string modelPath;
  std::string draftPath;
  std::string mmprojPath;
  Settings settings;
  std::optional<Settings> placement;
};

const std::set<std::string, std::less<>>& placement_key_set() {
  static const std::set<std::string, std::less<>> keys(llamaCppPlacementKeys().begin(), llamaCppPlacementKeys().end());
  return keys;
}

constexpr std::string_view kDraftKeys[] = {"device-draft", "n-gpu-layers-draft", "ctx-size-draft",
                                           "cache-type-k-draft", "cache-type-v-draft"};

std::optional<Settings> llamaCppDecisionSettings(std::string_view model_path) {
  auto type = ParseClassificationFile(model_path).DecisionType;
  if (type == "brio" || type == "lfm2-d1-omni") {
    return Settings{{"ubatch-size", "8192"}, {"batch-size", "8192"}, {"ctx-size", "8192"}};
  }
  return std::nullopt;
}

// The placement an acceleration entry gets from its target's mode.
std::optional<Settings> llamaCppModeSettings(std::string_view model_path, std::string_view id) {
  auto mode = LlamaCppModeForFile(model_path, id);
  if (mode == "embed") return Settings{{"embedding", "on"}};
  if (mode == "rerank") return Settings{{"reranking", "on"}};
  if (mode == "decision") return llamaCppDecisionSettings(model_path);
  return std::nullopt;
}

errs::Result<std::string> absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return config::clean_path(path);
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return errs::fail(errs::from_errno(errno, "getwd"));
  return config::clean_path(std::string(cwd) + "/" + std::string(path));
}

Settings llamaCppCPUOnlyPlacement(const Entry& entry) {
  Settings p = entry.placement.value_or(Settings{});
  p["fit"] = "off";
  p["device"] = "none";
  p["n-gpu-layers"] = "0";
  p["kv-offload"] = "false";
  p.erase("main-gpu");
  p.erase("split-mode");
  p.erase("tensor-split");
  if (!entry.mmprojPath.empty()) {
    p["mmproj-offload"] = "false";
  } else {
    p.erase("mmproj-offload");
  }
  if (!entry.draftPath.empty()) {
    p["device-draft"] = "none";
    p["n-gpu-layers-draft"] = "0";
  } else {
    p.erase("device-draft");
    p.erase("n-gpu-layers-draft");
  }
  return p;
}

bool has_extension_ci(std::string_view path, std::string_view ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  return textfmt::ascii_lower(path.substr(dot)) == ext;
}

// A metadata path relative to the models folder: no NUL, backslash or leading
// "/", and not leaving the folder once cleaned.
std::optional<std::string> clean_relative(const domain::Model& model, std::string_view key) {
  auto it = model.Metadata.find(key);
  if (it == model.Metadata.end() || !it->value().is_string()) return std::nullopt;
  const auto& s = it->value().get_string();
  std::string raw(textfmt::trim_space(std::string_view(s.data(), s.size())));
  if (raw.empty() || raw.find('\0') != std::string::npos || raw.find('\\') != std::string::npos ||
      raw.front() == '/') {
    return std::nullopt;
  }
  std::string cleaned = config::clean_path(raw);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return std::nullopt;
  return cleaned;
}

}  // namespace

const std::vector<std::string>& llamaCppPlacementKeys() {
  static const std::vector<std::string> keys = {
      "fit",          "mmap",         "mlock",        "device",         "fit-ctx",      "no-mmap",
      "ctx-size",     "main-gpu",     "parallel",     "n-cpu-moe",      "verbosity",    "batch-size",
      "fit-target",   "flash-attn",   "kv-offload",   "split-mode",     "ubatch-size",  "cache-type-k",
      "cache-type-v", "device-draft", "n-gpu-layers", "tensor-split",   "ctx-size-draft", "mmproj-offload",
      "cache-type-k-draft", "cache-type-v-draft", "n-gpu-layers-draft"};
  return keys;
}

bool validLlamaCppPresetSectionID(std::string_view id) {
  if (textfmt::trim_space(id).empty()) return false;
  if (id.find_first_of("\\\r\n[]") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = id.find('/', start);
    auto part = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool validLlamaCppPresetValue(std::string_view value) {
  if (textfmt::trim_space(value).empty()) return false;
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

errs::Result<std::string> renderLlamaCppModelsPresetWithOptions(
    std::string_view models_dir_in, const std::vector<LlamaCppPlacementProfile>& placement_profiles,
    const llamaCppPresetOptions& options, const std::vector<LlamaCppAccelerationProfile>& acceleration_profiles) {
  std::string models_dir(textfmt::trim_space(models_dir_in));
  if (models_dir.empty()) return errs::fail("llama.cpp models directory is required");

  std::vector<Entry> acceleration;
  for (const auto& raw : acceleration_profiles) {
    std::string id(textfmt::trim_space(raw.RuntimeModelID));
    std::string target(textfmt::trim_space(raw.TargetModelPath));
    std::string projector(textfmt::trim_space(raw.ProjectorPath));
    std::string draft(textfmt::trim_space(raw.DraftModelPath));
    if (id.empty() || target.empty() || draft.empty()) continue;
    if (!validLlamaCppPresetSectionID(id) || !validLlamaCppPresetValue(target) || target.front() != '/' ||
        !validLlamaCppPresetValue(draft) || draft.front() != '/') {
      return errs::fail(errs::errorf("llama.cpp acceleration profile for {} cannot be registered in the router preset",
                                     textfmt::quote(id)));
    }
    if (!projector.empty() && (!validLlamaCppPresetValue(projector) || projector.front() != '/')) {
      return errs::fail(errs::errorf(
          "llama.cpp acceleration profile projector for {} cannot be registered in the router preset",
          textfmt::quote(id)));
    }
    Entry e;
    e.modelID = id;
    e.modelPath = target;
    e.draftPath = draft;
    e.mmprojPath = projector;
    e.placement = llamaCppModeSettings(target, id);
    acceleration.push_back(std::move(e));
  }

  struct Placement {
    Settings values;
    bool optional = false;
    bool matched = false;
  };
  std::map<std::string, Placement> placements;
  for (const auto& profile : placement_profiles) {
    std::string id(textfmt::trim_space(profile.RuntimeModelID));
    if (!validLlamaCppPresetSectionID(id) || profile.Values.empty()) {
      return errs::fail(errs::errorf("llama.cpp placement profile for {} is invalid", textfmt::quote(id)));
    }
    if (placements.contains(id)) {
      return errs::fail(errs::errorf("llama.cpp placement profile for {} is duplicated", textfmt::quote(id)));
    }
    Placement p;
    p.optional = profile.Optional;
    for (const auto& [k, v] : profile.Values) {
      std::string key(textfmt::trim_space(k));
      std::string value(textfmt::trim_space(v));
      if (!placement_key_set().contains(key) || !validLlamaCppPresetValue(value)) {
        return errs::fail(
            errs::errorf("llama.cpp placement profile for {} contains an invalid setting", textfmt::quote(id)));
      }
      p.values[key] = value;
    }
    placements.emplace(id, std::move(p));
  }

  auto scan = ScanLlamaCppModels(models_dir);
  if (!scan) return errs::fail(scan.error());
  std::vector<Entry> entries;
  for (const auto& model : scan->Models) {
    auto path = absolute(model.ModelPath);
    if (!path) return errs::fail(path.error());
    Entry e;
    e.modelID = model.RuntimeModelID;
    e.modelPath = *path;
    if (!model.MMProjPath.empty()) {
      auto projector = absolute(model.MMProjPath);
      if (!projector) return errs::fail(projector.error());
      e.mmprojPath = *projector;
    }
    // A file whose id or paths could break the INI lines is left out rather
    // than written into another section.
    if (!validLlamaCppPresetSectionID(e.modelID) || !validLlamaCppPresetValue(e.modelPath) ||
        (!e.mmprojPath.empty() && !validLlamaCppPresetValue(e.mmprojPath))) {
      continue;
    }
    auto mode = LlamaCppModeForFile(model.ModelPath, model.RuntimeModelID);
    if (mode == "embed") {
      e.placement = Settings{{"embedding", "on"}};
    } else if (mode == "rerank") {
      e.settings = {{"embedding", "true"}, {"pooling", "rank"}, {"rerank", "true"}};
    } else if (mode == "decision") {
      e.placement = llamaCppDecisionSettings(model.ModelPath);
    }
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modelID < b.modelID; });
  for (auto& e : acceleration) entries.push_back(std::move(e));

  for (auto& e : entries) {
    auto it = placements.find(e.modelID);
    if (it == placements.end()) continue;
    Settings placed = e.placement.value_or(Settings{});
    for (const auto& [k, v] : it->second.values) placed[k] = v;
    if (placed.contains("mmproj-offload") && e.mmprojPath.empty()) {
      return errs::fail("llama.cpp placement profile projector is not registered in the router preset");
    }
    if (e.draftPath.empty()) {
      for (auto key : kDraftKeys) placed.erase(std::string(key));
    }
    e.placement = std::move(placed);
    it->second.matched = true;
  }

  std::set<std::string> placed_paths;
  for (const auto& e : entries) {
    if (e.draftPath.empty() && e.placement) placed_paths.insert(e.modelPath);
  }
  std::erase_if(entries, [&](const Entry& e) {
    return !e.draftPath.empty() && !e.placement && placed_paths.contains(e.modelPath);
  });

  for (const auto& [id, p] : placements) {
    if (!p.matched && !p.optional) {
      return errs::fail("llama.cpp placement profile model is not registered in the router preset");
    }
  }

  if (options.disableGPUOffload) {
    for (auto& e : entries) e.placement = llamaCppCPUOnlyPlacement(e);
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modelID < b.modelID; });
  std::string out = "version = 1\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0 && entries[i - 1].modelID == e.modelID) {
      return errs::fail(errs::errorf("llama.cpp router preset model {} is duplicated", textfmt::quote(e.modelID)));
    }
    out += "[" + e.modelID + "]\n";
    out += "model = " + e.modelPath + "\n";
    if (!e.draftPath.empty()) out += "model-draft = " + e.draftPath + "\n";
    if (!e.mmprojPath.empty()) out += "mmproj = " + e.mmprojPath + "\n";
    Settings all = e.settings;
    if (e.placement) {
      for (const auto& [k, v] : *e.placement) all[k] = v;
    }
    for (const auto& [k, v] : all) out += k + " = " + v + "\n";
    out += "\n";
  }
  return out;
}

fileio::ReplaceHooks& llamaCppPresetHooks() {
  static fileio::ReplaceHooks hooks;
  return hooks;
}

errs::Result<std::string> writeLlamaCppModelsPresetWithOptions(
    std::string_view models_dir_in, const std::vector<LlamaCppPlacementProfile>& placement_profiles,
    const llamaCppPresetOptions& options, const std::vector<LlamaCppAccelerationProfile>& acceleration_profiles) {
  std::string models_dir(textfmt::trim_space(models_dir_in));
  if (models_dir.empty()) return errs::fail("llama.cpp models directory is required");
  std::error_code ec;
  std::filesystem::create_directories(models_dir, ec);
  if (ec) return errs::fail(errs::from_errno(ec.value(), "mkdir " + models_dir));
  auto bytes = renderLlamaCppModelsPresetWithOptions(models_dir, placement_profiles, options, acceleration_profiles);
  if (!bytes) return errs::fail(bytes.error());

  std::string final_path = models_dir + "/" + std::string(llamaCppPresetFileName);
  if (auto st = fileio::replace_file(final_path, *bytes, {.mode = 0600, .hooks = llamaCppPresetHooks()});
      !st)
    return errs::fail(st.error());
  return final_path;
}

std::optional<std::string> managedLlamaCppRelativeModelID(const domain::Model& model) {
  auto rel = clean_relative(model, "upstreamModelId");
  if (!rel || !has_extension_ci(*rel, ".gguf")) return std::nullopt;
  return rel;
}

std::optional<std::string> managedLlamaCppModelPath(std::string_view models_dir, const domain::Model& model) {
  auto rel = managedLlamaCppRelativeModelID(model);
  if (!rel) return std::nullopt;
  return config::clean_path(std::string(models_dir) + "/" + *rel);
}

std::optional<std::string> LlamaCppManagedModelPath(std::string_view model_cache_dir, const domain::Model& model) {
  std::string dir = LlamaCppDir(model_cache_dir);
  if (dir.empty()) return std::nullopt;
  return managedLlamaCppModelPath(dir, model);
}

std::optional<std::string> LlamaCppManagedProjectorPath(std::string_view model_cache_dir, const domain::Model& model) {
  std::string dir = LlamaCppDir(model_cache_dir);
  if (dir.empty()) return std::nullopt;
  auto rel = clean_relative(model, "projectorModelId");
  if (!rel || !textfmt::ascii_lower(*rel).ends_with(".mmproj.gguf")) return std::nullopt;
  return config::clean_path(dir + "/" + *rel);
}

std::string existingLlamaCppProjectorPath(std::string_view model_path) {
  std::string base(model_path);
  auto slash = base.rfind('/');
  auto dot = base.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  base += ".mmproj.gguf";
  return regularRuntimeFileExists(base) ? base : "";
}

bool regularRuntimeFileExists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace halyx::runtimes
