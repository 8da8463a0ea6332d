// Which of the applications whose folders are sources are installed, read
// from the desktop entries the user's desktop shows and from the command
// search path. Other systems answer nothing, so their statuses read "unknown".
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/modellinks/modellinks.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellinks {

namespace {

constexpr size_t maxDesktopEntryBytes = 1u << 20;

std::vector<std::string> desktop_directories(std::string_view home, const EnvLookup& env) {
  std::vector<std::string> out;
  auto get = [&](const std::string& name) {
    auto v = env(name);
    return v ? textfmt::trimmed(*v) : std::string();
  };
  std::string data_home = get("XDG_DATA_HOME");
  if (data_home.empty()) data_home = config::join_path({home, ".local", "share"});
  out.push_back(config::join_path({data_home, "applications"}));
  std::string dirs = get("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string part = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty() && part.front() == '/') out.push_back(config::join_path({part, "applications"}));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  out.push_back(config::join_path({home, ".local", "share", "flatpak", "exports", "share", "applications"}));
  out.push_back("/var/lib/flatpak/exports/share/applications");
  out.push_back("/var/lib/snapd/desktop/applications");
  return out;
}

// The application key a desktop entry stands for, "" for none.
std::string desktop_app(std::string_view file_name, std::string_view content) {
  std::string name;
  bool hidden = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? content.size() : end + 1;
    line = textfmt::trim_space(line);
    if (line == "[Desktop Entry]") continue;
    if (line.starts_with("[")) break;
    if (line.starts_with("Name=")) name = textfmt::trimmed(line.substr(5));
    if (line.starts_with("Hidden=") && textfmt::equal_fold(textfmt::trim_space(line.substr(7)), "true")) hidden = true;
  }
  if (hidden) return {};
  auto has = [](std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; };
  std::string n = textfmt::ascii_lower(name);
  if (has(n, "omlx")) return "omlx";
  if (has(n, "ollama")) return "ollama";
  if (has(n, "lm studio")) return "lmstudio";
  if (has(n, "quavkiln") || has(n, "quav kiln")) return "quav-kiln";
  std::string f = textfmt::ascii_lower(file_name);
  if (has(f, "quavkiln") || has(f, "quav-kiln")) return "quav-kiln";
  if (has(f, "lmstudio") || has(f, "lm-studio")) return "lmstudio";
  if (has(f, "omlx")) return "omlx";
  if (has(f, "ollama")) return "ollama";
  return {};
}

}  // namespace

std::map<std::string, bool> registered_applications(const ctx::Context& c, std::string_view home,
                                                    const EnvLookup& env, const FileOps& ops) {
  std::map<std::string, bool> found{{"quav-kiln", false}, {"lmstudio", false}, {"omlx", false}, {"ollama", false}};
  bool complete = true;
  for (const auto& dir : desktop_directories(home, env)) {
    if (c.done()) {
      complete = false;
      break;
    }
    auto entries = ops.read_dir(dir);
    if (!entries) {
      if (!errs::has_errno(entries.error(), ENOENT)) complete = false;
      continue;
    }
    for (const auto& e : *entries) {
      if (e.type == EntryType::directory || !textfmt::ascii_lower(e.name).ends_with(".desktop")) continue;
      auto content = ops.read_file(dir + "/" + e.name, maxDesktopEntryBytes);
      if (!content) {
        complete = false;
        continue;
      }
      if (std::string app = desktop_app(e.name, *content); !app.empty()) found[app] = true;
    }
  }
  auto path = env("PATH");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> commands{
      {{"quavkiln", "quav-kiln"}, {"lms", "lmstudio"}, {"omlx", "omlx"}, {"ollama", "ollama"}}};
  for (const auto& [program, key] : commands)
    if (path && fileio::find_on_search_path(program, *path)) found[std::string(key)] = true;
  if (!complete) std::erase_if(found, [](const auto& kv) { return !kv.second; });
  return found;
}

}  // namespace halyx::modellinks
