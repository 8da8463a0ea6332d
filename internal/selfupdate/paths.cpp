#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "halyx/selfupdate_build.h"
#include "internal/selfupdate/selfupdate.h"

namespace halyx::selfupdate {

std::string DefaultFeedURL() {
  return std::string("https://") + build::kAssetHost + "/quav-halyx/runtime/app/app-runtime-feed.signed.json";
}

std::string DefaultTrustedKeys() {
  std::string key = build::kReleaseFeedPublicKey;
  if (key.empty()) return "";
  return std::string(DefaultTrustedKeyID) + "=" + key;
}

std::string process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string dir_of(std::string_view p) {
  std::string c = clean_path(p);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

std::string base_of(std::string_view p) {
  std::string c = clean_path(p);
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

}  // namespace

std::string executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string runtimeVersionsDir(std::string_view executable) {
  if (executable.empty()) return "";
  std::string dir = dir_of(executable);
  std::string parent = dir_of(dir);
  if (base_of(dir) == "current") {
    std::string candidate = clean_path(parent + "/versions");
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
    return "";
  }
  if (base_of(parent) == "versions") return parent;
  return "";
}

std::string setupBinaryName(std::string_view target_os) {
  return target_os == "windows" ? "quav-halyx-setup.exe" : "quav-halyx-setup";
}

}  // namespace halyx::selfupdate
