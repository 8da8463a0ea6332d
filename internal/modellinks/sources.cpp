// Where other applications keep their models: the user's home folder, the
// environment and each application's own settings files decide it, read
// afresh at every use.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <set>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modellinks/modellinks.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellinks {

namespace {

// Settings and pointer files are small; anything larger is not one.
constexpr size_t maxSettingsBytes = 4u << 20;

std::string env_trimmed(const EnvLookup& lookup, const std::string& name) {
  auto v = lookup(name);
  return v ? textfmt::trimmed(*v) : std::string();
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_small(const std::string& path) {
  auto text = fileio::read_file(path, maxSettingsBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string_view drop_bom(std::string_view text) {
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The text member key of a JSON object, "" when absent or of another kind.
std::string text_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

const boost::json::object* object_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// An absolute path from a settings file, cleaned; none otherwise.
std::optional<std::string> absolute_setting(std::string_view value) {
  auto t = textfmt::trim_space(value);
  if (t.empty() || t.front() != '/') return std::nullopt;
  return config::clean_path(t);
}

struct KilnRoots {
  std::string data, ollama, gguf, mlx;
};

KilnRoots kiln_roots(std::string_view home, std::string_view goos, const EnvLookup& env) {
  KilnRoots r;
  if (goos == "darwin") {
    r.data = config::join_path({home, "Library", "Application Support", "QuavKiln"});
  } else if (goos == "windows") {
    std::string appdata = env_trimmed(env, "APPDATA");
    r.data = appdata.empty() ? config::join_path({home, "AppData", "Roaming", "QuavKiln"})
                             : config::join_path({config::clean_path(appdata), "QuavKiln"});
  } else {
    std::string xdg = env_trimmed(env, "XDG_CONFIG_HOME");
    r.data = xdg.empty() ? config::join_path({home, ".config", "QuavKiln"})
                         : config::join_path({config::clean_path(xdg), "QuavKiln"});
  }
  std::string models = config::join_path({r.data, "models"});
  r.ollama = r.gguf = r.mlx = models;
  auto text = read_small(config::join_path({r.data, "Wrenfold.json"}));
  if (!text) return r;
  auto doc = jsonx::parse(*text);
  if (!doc || !doc->is_object()) return r;
  auto path_of = [&](std::string_view service) -> std::optional<std::string> {
    const auto* o = object_member(doc->get_object(), service);
    return o ? absolute_setting(text_member(*o, "modelsPath")) : std::nullopt;
  };
  if (auto p = path_of("localAIService")) r.ollama = *p;
  if (auto p = path_of("llamacppService")) r.gguf = *p;
  if (auto p = path_of("mlxService")) r.mlx = *p;
  return r;
}

std::string lmstudio_models_root(std::string_view home, std::string_view goos, const EnvLookup& env) {
  std::string lm_home = config::join_path({home, ".lmstudio"});
  if (auto pointer = read_small(config::join_path({home, ".lmstudio-home-pointer"}))) {
    if (auto p = absolute_setting(drop_bom(*pointer))) lm_home = *p;
  } else if (std::string cache = config::join_path({home, ".cache", "lm-studio"}); is_dir(cache)) {
    lm_home = cache;
  }
  std::string system_settings;
  if (goos == "darwin") {
    system_settings = config::join_path({home, "Library", "Application Support", "LM Studio", "settings.json"});
  } else if (goos == "windows") {
    std::string appdata = env_trimmed(env, "APPDATA");
    std::string base = appdata.empty() ? config::join_path({home, "AppData", "Roaming"}) : config::clean_path(appdata);
    system_settings = config::join_path({base, "LM Studio", "settings.json"});
  } else {
    std::string xdg = env_trimmed(env, "XDG_CONFIG_HOME");
    std::string base = xdg.empty() ? config::join_path({home, ".config"}) : config::clean_path(xdg);
    system_settings = config::join_path({base, "LM Studio", "settings.json"});
  }
  for (const auto& file : {config::join_path({lm_home, "settings.json"}), system_settings}) {
    auto text = read_small(file);
    if (!text) continue;
    auto doc = jsonx::parse(drop_bom(*text));
    if (!doc || !doc->is_object()) continue;
    if (auto p = absolute_setting(text_member(doc->get_object(), "downloadsFolder"))) return *p;
  }
  return config::join_path({lm_home, "models"});
}

std::string hf_hub_root(std::string_view home, const EnvLookup& env) {
  if (std::string v = env_trimmed(env, "HF_HUB_CACHE"); !v.empty()) return config::clean_path(v);
  if (std::string v = env_trimmed(env, "HF_HOME"); !v.empty()) return config::join_path({config::clean_path(v), "hub"});
  if (std::string v = env_trimmed(env, "XDG_CACHE_HOME"); !v.empty() && v.front() == '/')
    return config::join_path({v, "huggingface", "hub"});
  return config::join_path({home, ".cache", "huggingface", "hub"});
}

// "~" and "~/…" expanded against home; the result must be absolute.
std::optional<std::string> expand_omlx_path(std::string_view path, std::string_view home) {
  std::string p(textfmt::trim_space(path));
  if (p == "~") {
    p = home;
  } else if (p.starts_with("~/")) {
    p = std::string(home) + "/" + p.substr(2);
  }
  if (p.empty() || p.front() != '/') return std::nullopt;
  return config::clean_path(p);
}

std::vector<Spec> omlx_specs(std::string_view home, std::string_view goos, const EnvLookup& env,
                             const std::string& hub_root) {
  std::optional<std::string> base = expand_omlx_path(env_trimmed(env, "OMLX_BASE_PATH"), home);
  if (!base && goos == "darwin") {
    if (auto text = read_small(config::join_path({home, "Library", "Application Support", "oMLX", "base-path"})))
      base = expand_omlx_path(*text, home);
  }
  if (!base) base = config::join_path({home, ".omlx"});

  std::vector<std::string> dirs;
  if (auto text = read_small(config::join_path({*base, "settings.json"}))) {
    auto doc = jsonx::parse(*text);
    const boost::json::object* model = doc && doc->is_object() ? object_member(doc->get_object(), "model") : nullptr;
    if (model) {
      std::vector<std::string> entries;
      if (const auto* list = model->if_contains("model_dirs"); list && list->is_array()) {
        for (const auto& e : list->get_array())
          if (e.is_string()) entries.emplace_back(e.get_string());
      }
      if (entries.empty()) {
        std::string one = text_member(*model, "model_dir");
        if (!textfmt::is_blank(one)) entries.push_back(one);
      }
      for (const auto& e : entries)
        if (auto p = expand_omlx_path(e, home)) dirs.push_back(*p);
    }
  }
  if (dirs.empty()) dirs.push_back(config::join_path({*base, "models"}));

  std::vector<Spec> out;
  std::set<std::string> taken;
  std::string hub_resolved = resolve_existing_prefix(config::clean_path(hub_root));
  for (const auto& dir : dirs) {
    std::string resolved = resolve_existing_prefix(dir);
    if (resolved == hub_resolved || !taken.insert(resolved).second) continue;
    Spec s{.Layout = "flat", .RuntimeKind = "", .App = "omlx"};
    s.Root = dir;
    if (out.empty()) {
      s.ID = "omlx";
      s.Name = "oMLX";
    } else {
      auto digest = hashing::sha256(dir);
      s.ID = "omlx-" + hashing::hex(std::span<const uint8_t>(digest.data(), 4));
      size_t slash = dir.rfind('/');
      s.Name = "oMLX \u00b7 " + (slash == std::string::npos ? dir : dir.substr(slash + 1));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string resolve_existing_prefix(const std::string& path) {
  if (path.empty()) return {};
  std::string cleaned = config::clean_path(path);
  // Resolve the longest leading part that exists; append the rest unchanged.
  std::string head = cleaned;
  std::string tail;
  while (true) {
    if (auto real = fileio::real_path(head)) return tail.empty() ? *real : config::join_path({*real, tail});
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return cleaned;
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
    if (head.empty()) return cleaned;
  }
}

std::string runtime_class(const Spec& spec) {
  if (spec.RuntimeKind == "ollama" || spec.Layout == "ollama") return "ollama";
  if (spec.RuntimeKind == "llamacpp" || spec.Layout == "gguf" || spec.Layout == "gguf-hub") return "llamacpp";
  return "mlx";
}

std::vector<Spec> DefaultSpecs(std::string_view home_in, std::string_view goos, const EnvLookup& lookup_env) {
  std::string home = textfmt::trimmed(home_in);
  if (home.empty()) return {};
  EnvLookup env = lookup_env ? lookup_env : config::system_env_lookup();

  KilnRoots kiln = kiln_roots(home, goos, env);
  std::string hub = hf_hub_root(home, env);
  std::vector<Spec> out;
  out.push_back({"quav-kiln-gguf", "Quav Kiln \u00b7 llama.cpp", config::join_path({kiln.gguf, "hub"}), "gguf-hub",
                 "llamacpp", "quav-kiln"});
  if (std::string legacy = config::join_path({kiln.data, "models-llamacpp"}); is_dir(legacy))
    out.push_back({"quav-kiln-gguf-legacy", "Quav Kiln \u00b7 llama.cpp (legacy library)", legacy, "gguf", "llamacpp",
                   "quav-kiln"});
  if (goos == "darwin") {
    std::string mlx = config::join_path({kiln.mlx, "hub"});
    out.push_back({"quav-kiln", "Quav Kiln \u00b7 MLX", mlx, "hub", "mlx", "quav-kiln"});
    std::string legacy = config::join_path({kiln.data, "models-mlx", "hub"});
    if (is_dir(legacy) && resolve_existing_prefix(legacy) != resolve_existing_prefix(mlx))
      out.push_back({"quav-kiln-mlx-legacy", "Quav Kiln \u00b7 MLX (legacy library)", legacy, "hub", "mlx", "quav-kiln"});
  }
  out.push_back({"quav-kiln-ollama", "Quav Kiln \u00b7 Ollama", kiln.ollama, "ollama", "ollama", "quav-kiln"});
  std::string ollama = env_trimmed(env, "OLLAMA_MODELS");
  out.push_back({"ollama", "Ollama",
                 ollama.empty() ? config::join_path({home, ".ollama", "models"}) : config::clean_path(ollama), "ollama",
                 "ollama", "ollama"});
  std::string lm = lmstudio_models_root(home, goos, env);
  out.push_back({"lmstudio-gguf", "LM Studio \u00b7 llama.cpp", lm, "gguf", "llamacpp", "lmstudio"});
  out.push_back({"lmstudio", "LM Studio \u00b7 MLX", lm, "flat", "mlx", "lmstudio"});
  for (auto& s : omlx_specs(home, goos, env, hub)) out.push_back(std::move(s));
  out.push_back({"huggingface", "Hugging Face cache", hub, "hub", "mlx", ""});
  return out;
}

std::vector<Spec> Manager::usable_specs() const {
  std::vector<Spec> out;
  std::string cache = resolve_existing_prefix(config::clean_path(textfmt::trim_space(cache_root_)));
  if (textfmt::is_blank(cache_root_)) return out;
  std::vector<Spec> specs = resolver_ ? resolver_() : specs_;
  std::set<std::string> seen;
  for (auto& spec : specs) {
    if (textfmt::is_blank(spec.Root)) continue;
    // Links and records must never hold a relative source: a relative root is
    // taken against the working folder, and dropped when it cannot be.
    std::string root = resolve_existing_prefix(config::absolute_path(spec.Root));
    if (root.empty() || root.front() != '/') continue;
    if (path_within(cache, root) || path_within(root, cache)) continue;
    if (!seen.insert(runtime_class(spec) + std::string(1, '\0') + root).second) continue;
    spec.Root = root;
    out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace halyx::modellinks
