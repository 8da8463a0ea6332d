#include "internal/decisionsetup/decisionsetup.h"

#include <algorithm>
#include <charconv>

#include "internal/textfmt/textfmt.h"

namespace halyx::decisionsetup {

namespace {

std::string hub(std::string_view owner, std::string_view name) { return std::string(owner) + "/" + std::string(name); }

}  // namespace

std::vector<Entry> Catalog() {
  return {
      Entry{.ID = "brio-flash",
            .Name = "Brio-flash",
            .Pulls = {Pull{.Runtime = "mlx",
                           .Model = hub(MLXOwner, "brio-flash-oQ4e"),
                           .DownloadBytes = 6297079393,
                           .MinimumMemoryBytes = 16 * gib,
                           .Vision = true},
                      Pull{.Runtime = "llamacpp",
                           .Model = "Brio-Flash-Q4_K_M.gguf",
                           .Repository = hub(GGUFOwner, "Brio-Flash-GGUF"),
                           .File = "Brio-Flash-Q4_K_M.gguf",
                           .ProjectorFile = "mmproj-Brio-Flash-Q8_0.gguf",
                           .DownloadBytes = 7110678016,
                           .MinimumMemoryBytes = 16 * gib,
                           .Vision = true},
                      Pull{.Runtime = "ollama",
                           .Model = "brio-flash:9b-q8_0",
                           .DownloadBytes = 10930000000,
                           .MinimumMemoryBytes = 24 * gib,
                           .Vision = true}}},
      Entry{.ID = "brio",
            .Name = "Brio",
            .Pulls = {Pull{.Runtime = "mlx",
                           .Model = hub(MLXOwner, "brio-oQ4e"),
                           .DownloadBytes = 16978237119,
                           .MinimumMemoryBytes = 32 * gib,
                           .Vision = true},
                      Pull{.Runtime = "llamacpp",
                           .Model = "Brio-Q4_K_M.gguf",
                           .Repository = hub(GGUFOwner, "Brio-GGUF"),
                           .File = "Brio-Q4_K_M.gguf",
                           .ProjectorFile = "mmproj-Brio-Q8_0.gguf",
                           .DownloadBytes = 19861466624,
                           .MinimumMemoryBytes = 32 * gib,
                           .Vision = true},
                      Pull{.Runtime = "ollama",
                           .Model = "brio:27b-q4_k_m",
                           .DownloadBytes = 17990000000,
                           .MinimumMemoryBytes = 32 * gib,
                           .Vision = true}}},
  };
}

Found Find(std::string_view entryID, std::string_view runtime) {
  for (auto& entry : Catalog()) {
    if (entry.ID != entryID) continue;
    for (auto& pull : entry.Pulls) {
      if (pull.Runtime == runtime) return Found{.entry = entry, .pull = pull, .found = true};
    }
  }
  return {};
}

Found Recommend(int64_t memoryBytes, const std::function<bool(std::string_view)>& usable) {
  // Recommendation order prefers the runtime that serves vision best; it is
  // not the catalogue's order.
  for (std::string_view kind : {"mlx", "ollama", "llamacpp"}) {
    if (!usable(kind)) continue;
    Found f = Find("brio-flash", kind);
    if (!f.found) continue;
    if (memoryBytes <= 0 || memoryBytes >= f.pull.MinimumMemoryBytes) return f;
  }
  return {};
}

std::vector<int64_t> versionParts(std::string_view version) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    size_t n = 0;
    while (n < part.size() && part[n] >= '0' && part[n] <= '9') n++;
    int64_t v = 0;
    if (n > 0) std::from_chars(part.data(), part.data() + n, v);
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compareVersions(std::string_view left, std::string_view right) {
  auto l = versionParts(left);
  auto r = versionParts(right);
  size_t n = std::max(l.size(), r.size());
  for (size_t i = 0; i < n; i++) {
    int64_t a = i < l.size() ? l[i] : 0;
    int64_t b = i < r.size() ? r[i] : 0;
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return 0;
}

bool RuntimeServesDecisions(std::string_view runtime, std::string_view version) {
  version = textfmt::trim_space(version);
  if (version.starts_with("v")) version.remove_prefix(1);
  if (runtime == "mlx") return !version.empty() && compareVersions(version, "0.7.1") >= 0;
  if (runtime == "ollama") return version.empty() || compareVersions(version, "0.35.1") >= 0;
  if (runtime == "llamacpp") {
    if (version.starts_with("b")) version.remove_prefix(1);
    std::string_view digits = version;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    int64_t build = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), build);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    return build >= MinimumLlamaCppBuild;
  }
  return false;
}

}  // namespace halyx::decisionsetup
