// Lexical paths, the user's home and the machine setup roots.
#include <cstdlib>
#include <filesystem>

#include "internal/config/config.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::config {

namespace {
#if defined(_WIN32)
constexpr char kSeparator = '\\';
bool is_separator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool is_separator(char c) { return c == '/'; }
#endif
}  // namespace

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = is_separator(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back(kSeparator);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (is_separator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || is_separator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || is_separator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !is_separator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && !is_separator(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join_path(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back(kSeparator);
    joined += e;
    any = true;
  }
  if (!any) return "";
  return clean_path(joined);
}

std::string absolute_path(std::string_view path) {
  std::string_view trimmed = textfmt::trim_space(path);
  if (trimmed.empty()) return {};
  std::string cleaned = clean_path(trimmed);
  if (!cleaned.empty() && is_separator(cleaned.front())) return cleaned;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return cleaned;
  return join_path({cwd.string(), cleaned});
}

std::string dir_path(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !is_separator(path[i - 1])) --i;
  return clean_path(path.substr(0, i));
}

EnvLookup system_env_lookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

HomeDirLookup system_home_dir() {
  return []() -> errs::Result<std::string> {
#if defined(_WIN32)
    const char* name = "USERPROFILE";
#else
    const char* name = "HOME";
#endif
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return errs::fail(fmt::format("${} is not defined", name));
    return std::string(v);
  };
}

std::string default_model_cache_dir(const HomeDirLookup& home) {
  if (home) {
    auto dir = home();
    if (dir && !textfmt::trim_space(*dir).empty()) return join_path({*dir, ".quav-halyx", "models"});
  }
  return join_path({".quav-halyx", "models"});
}

const std::string& DefaultModelCacheDir() {
  static const std::string dir = default_model_cache_dir(system_home_dir());
  return dir;
}

SetupRoots PosixSetupRoots(std::string_view home) {
  return SetupRoots{
      .DataRoot = join_path({home, ".local", "share", "quav-halyx", "data"}),
      .StateRoot = join_path({home, ".config", "Quav", "Halyx"}),
  };
}

SetupRoots WindowsSetupRoots(std::string_view local_app_data) {
  return SetupRoots{
      .DataRoot = join_path({local_app_data, "quav-halyx", "data"}),
      .StateRoot = join_path({local_app_data, "Quav", "Halyx"}),
  };
}

}  // namespace halyx::config
