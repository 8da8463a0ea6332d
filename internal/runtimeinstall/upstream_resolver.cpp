#include "internal/runtimeinstall/upstream_resolver.h"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/http/read.h"
#include "internal/runtimeinstall/document_fetch.h"
#include "internal/runtimeinstall/download.h"
#include "internal/runtimeinstall/upstream_installer.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace json = boost::json;

namespace {

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

errs::Result<githubRelease> releaseFromJSON(const json::value& v) {
  if (!v.is_object()) return errs::fail("GitHub release must be a JSON object");
  const auto& o = v.as_object();
  githubRelease r;
  auto text = [&](const json::object& obj, std::string_view key, std::string& out) -> errs::Status {
    auto it = obj.find(key);
    if (it == obj.end() || it->value().is_null()) return {};
    if (!it->value().is_string()) return errs::fail(fmt::format("GitHub release field {} must be a string", key));
    out = std::string(it->value().as_string());
    return {};
  };
  auto flag = [&](std::string_view key, bool& out) -> errs::Status {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return {};
    if (!it->value().is_bool()) return errs::fail(fmt::format("GitHub release field {} must be a boolean", key));
    out = it->value().as_bool();
    return {};
  };
  for (auto st : {text(o, "tag_name", r.TagName), text(o, "body", r.Body), flag("prerelease", r.Prerelease),
                  flag("draft", r.Draft)}) {
    if (!st) return errs::fail(st.error());
  }
  if (auto it = o.find("assets"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return errs::fail("GitHub release field assets must be an array");
    for (const auto& a : it->value().as_array()) {
      if (!a.is_object()) return errs::fail("GitHub release asset must be a JSON object");
      githubReleaseAsset asset;
      if (auto st = text(a.as_object(), "name", asset.Name); !st) return errs::fail(st.error());
      if (auto st = text(a.as_object(), "browser_download_url", asset.BrowserDownloadURL); !st) return errs::fail(st.error());
      if (auto st = text(a.as_object(), "digest", asset.Digest); !st) return errs::fail(st.error());
      if (auto s = a.as_object().find("size"); s != a.as_object().end() && !s->value().is_null()) {
        if (s->value().is_int64()) {
          asset.Size = s->value().as_int64();
        } else if (s->value().is_uint64() && s->value().as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
          asset.Size = static_cast<int64_t>(s->value().as_uint64());
        } else {
          return errs::fail("GitHub release asset size must be an integer");
        }
      }
      r.Assets.push_back(std::move(asset));
    }
  }
  return r;
}

// The digest GitHub publishes for an asset, as the download's expected
// digest; empty when it publishes none or another kind.
errs::Result<std::string> publishedDigest(const githubReleaseAsset& asset) {
  std::string_view d = textfmt::trim_space(asset.Digest);
  if (!d.starts_with("sha256:")) return std::string();
  d.remove_prefix(7);
  if (auto ok = runtimerelease::decodeSHA256("artifact.sha256", d); !ok) return errs::fail(ok.error());
  return textfmt::ascii_lower(d);
}

upstreamAssetCandidate named(std::string name, std::string backend, std::vector<std::string> companions = {}) {
  std::string format = archiveFormatForName(name);
  return {std::move(name), nullptr, std::move(format), std::move(backend), std::move(companions)};
}

upstreamAssetCandidate patterned(const std::string& pattern, std::string format, std::string backend) {
  return {"", std::make_shared<RE2>(pattern), std::move(format), std::move(backend), {}};
}

// The candidates for one backend, no fallback.
errs::Result<std::vector<upstreamAssetCandidate>> llamaCppCandidatesFor(const RuntimePlatform& platform,
                                                                        const std::string& backend,
                                                                        std::string_view build) {
  const std::string& os = platform.OS;
  const std::string& arch = platform.Arch;
  std::string label = arch == "amd64" ? "x64" : arch == "arm64" ? "arm64" : "";
  auto name = [&](std::string_view tail) { return fmt::format("llama-b{}-bin-{}", build, tail); };
  std::string quoted = RE2::QuoteMeta(build);
  bool automatic = backend.empty() || backend == "automatic";
  std::vector<upstreamAssetCandidate> out;
  if (os == "linux" && !label.empty()) {
    auto vulkan = named(name("ubuntu-vulkan-" + label + ".tar.gz"), "vulkan");
    auto cpu = named(name("ubuntu-" + label + ".tar.gz"), "cpu");
    if (automatic) return std::vector{vulkan, cpu};
    if (backend == "cpu") return std::vector{cpu};
    if (backend == "vulkan") return std::vector{vulkan};
    if (backend == "rocm" && label == "x64") {
      return std::vector{patterned("llama-b" + quoted + R"(-bin-ubuntu-rocm-[0-9]+(?:\.[0-9]+)*-x64\.tar\.gz)", "tar.gz",
                                   "rocm")};
    }
    if (backend == "sycl" && label == "x64") {
      return std::vector{named(name("ubuntu-sycl-fp32-x64.tar.gz"), "sycl"), named(name("ubuntu-sycl-fp16-x64.tar.gz"), "sycl")};
    }
    return errs::fail(fmt::format("llama.cpp upstream does not publish a {} build for linux/{}", backend, label));
  }
  if (os == "windows" && arch == "amd64") {
    auto zip = [](upstreamAssetCandidate c) {
      c.ArchiveFormat = "zip";
      return c;
    };
    auto vulkan = zip(named(name("win-vulkan-x64.zip"), "vulkan"));
    auto cpu = named(name("win-cpu-" + label + ".zip"), "cpu");
    if (automatic) return std::vector{vulkan, cpu};
    if (backend == "cpu") return std::vector{cpu};
    if (backend == "vulkan") return std::vector{vulkan};
    if (backend == "cuda") {
      for (const char* v : {"12.4", "13.4", "13.3"}) {
        out.push_back(zip(named(name(fmt::format("win-cuda-{}-x64.zip", v)), "cuda",
                                {fmt::format("cudart-llama-bin-win-cuda-{}-x64.zip", v)})));
      }
      return out;
    }
    if (backend == "rocm") {
      return std::vector{patterned("llama-b" + quoted + R"(-bin-win-rocm-[0-9]+(?:\.[0-9]+)*-x64\.zip)", "zip", "rocm"),
                         zip(named(name("win-hip-radeon-x64.zip"), "rocm"))};
    }
    if (backend == "sycl") return std::vector{zip(named(name("win-sycl-x64.zip"), "sycl"))};
    return errs::fail(fmt::format("llama.cpp upstream does not publish a {} build for windows/{}", backend, label));
  }
  if (os == "windows" && arch == "arm64") {
    if (automatic || backend == "cpu") return std::vector{named(name("win-cpu-arm64.zip"), "cpu")};
    return errs::fail(fmt::format("llama.cpp upstream does not publish a {} build for {}/{}", backend, os, arch));
  }
  if (os == "darwin" && (arch == "amd64" || arch == "arm64")) {
    if (!automatic && backend != "metal") {
      return errs::fail(fmt::format("llama.cpp upstream does not publish a {} build for {}/{}", backend, os, arch));
    }
    std::string b = backend.empty() ? "automatic" : backend;
    if (arch == "amd64") return std::vector{named(name("macos-x64.tar.gz"), b), named(name("macos-x64.zip"), b)};
    return std::vector{named(name("macos-arm64-kleidiai.tar.gz"), b), named(name("macos-arm64.tar.gz"), b),
                       named(name("macos-arm64.zip"), b)};
  }
  return errs::fail(fmt::format("llama.cpp upstream runtime is not available for {}/{}", os, arch));
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& cliProxyPinnedSHA256() {
  // Filled in by the release process with the digests of the pinned
  // release's assets; an empty value matches no download.
  static const std::map<std::string, std::string, std::less<>> table{
      {"CLIProxyAPI_8.0.32_darwin_aarch64.tar.gz", ""}, {"CLIProxyAPI_8.0.32_darwin_amd64.tar.gz", ""},
      {"CLIProxyAPI_8.0.32_linux_aarch64.tar.gz", ""},  {"CLIProxyAPI_8.0.32_linux_amd64.tar.gz", ""},
      {"CLIProxyAPI_8.0.32_windows_aarch64.zip", ""},   {"CLIProxyAPI_8.0.32_windows_amd64.zip", ""},
  };
  return table;
}

std::string archiveFormatForName(std::string_view name) {
  if (name.ends_with(".tar.zst")) return "tar.zst";
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return "tar.gz";
  if (name.ends_with(".zip")) return "zip";
  return "";
}

errs::Result<std::pair<UpstreamRuntimeArtifact, std::string>> releaseArtifactAndNameFromCandidates(
    const githubRelease& release, const std::vector<upstreamAssetCandidate>& candidates) {
  for (const auto& candidate : candidates) {
    for (const auto& asset : release.Assets) {
      bool match = (!candidate.Name.empty() && candidate.Name == asset.Name) ||
                   (candidate.NamePattern && RE2::FullMatch(asset.Name, *candidate.NamePattern));
      if (!match) continue;
      if (auto st = validateUpstreamURL(asset.BrowserDownloadURL); !st) return errs::fail(st.error());
      auto digest = publishedDigest(asset);
      if (!digest) return errs::fail(digest.error());
      UpstreamRuntimeArtifact artifact{release.TagName, candidate.Backend, asset.BrowserDownloadURL, *digest,
                                       candidate.ArchiveFormat, asset.Size, {}};
      bool complete = true;
      for (const auto& companion : candidate.Companions) {
        auto it = std::find_if(release.Assets.begin(), release.Assets.end(),
                               [&](const githubReleaseAsset& a) { return a.Name == companion; });
        if (it == release.Assets.end()) {
          complete = false;
          break;
        }
        if (auto st = validateUpstreamURL(it->BrowserDownloadURL); !st) return errs::fail(st.error());
        auto part_digest = publishedDigest(*it);
        if (!part_digest) return errs::fail(part_digest.error());
        artifact.Components.push_back({it->BrowserDownloadURL, *part_digest, archiveFormatForName(it->Name), it->Size});
      }
      if (complete) return std::pair{std::move(artifact), asset.Name};
    }
  }
  return errs::fail(errCompatibleReleaseAssetNotFound);
}

errs::Result<std::vector<upstreamAssetCandidate>> llamaCppAssetCandidates(const RuntimePlatform& platform,
                                                                          std::string_view build) {
  if (platform.FallbackBackend.empty()) {
    return llamaCppCandidatesFor(platform, normalizeRuntimeBackend(platform.Backend), build);
  }
  std::vector<upstreamAssetCandidate> out;
  errs::Error last;
  for (const auto& backend : runtimerelease::runtimeBackendPreferences(platform)) {
    auto list = llamaCppCandidatesFor(platform, backend, build);
    if (!list) {
      last = list.error();
      continue;
    }
    out.insert(out.end(), list->begin(), list->end());
  }
  if (out.empty()) {
    if (last) return errs::fail(last);
    return errs::fail("llama.cpp upstream runtime backend preference is invalid");
  }
  return out;
}

errs::Result<std::vector<upstreamAssetCandidate>> cliProxyAssetCandidates(const RuntimePlatform& platform,
                                                                          std::string_view tag) {
  std::string_view version = textfmt::trim_space(tag);
  if (version.starts_with('v')) version.remove_prefix(1);
  if (version.empty()) return errs::fail("CLI Proxy API release tag is missing a version");
  std::vector<std::string> arches;
  if (platform.Arch == "amd64") arches = {"amd64"};
  if (platform.Arch == "arm64") arches = {"aarch64", "arm64"};
  if (arches.empty() || (platform.OS != "linux" && platform.OS != "darwin" && platform.OS != "windows")) {
    return errs::fail(fmt::format("CLI Proxy API upstream runtime is not available for {}/{}", platform.OS, platform.Arch));
  }
  std::string ext = platform.OS == "windows" ? ".zip" : ".tar.gz";
  std::vector<upstreamAssetCandidate> out;
  for (const auto& a : arches) out.push_back(named(fmt::format("CLIProxyAPI_{}_{}_{}{}", version, platform.OS, a, ext), "automatic"));
  return out;
}

errs::Result<std::string> sha256FromChecksumsFile(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (next - pos > 65536) return errs::fail("checksum file line is too long");
    std::vector<std::string_view> fields = textfmt::fields(text.substr(pos, next - pos));
    pos = next;
    if (fields.size() < 2) continue;
    std::string_view file = fields.back();
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file != name) continue;
    std::string digest = textfmt::ascii_lower(fields.front());
    if (auto d = runtimerelease::decodeSHA256("artifact.sha256", digest); !d) return errs::fail(d.error());
    return digest;
  }
  return errs::fail(fmt::format("checksum for {} was not found in the release checksums file", name));
}

// ---- the resolver

DefaultUpstreamRuntimeResolver::DefaultUpstreamRuntimeResolver(UpstreamRuntimeResolverOptions o)
    : client_(o.Client ? std::move(o.Client) : defaultUpstreamRuntimeHTTPClient()),
      githubAPIBaseURL_(textfmt::trim_space(o.GitHubAPIBaseURL)),
      githubToken_(textfmt::trim_space(o.GitHubToken)),
      mlxAssetURL_(textfmt::trim_space(o.MLXAssetURL)),
      foundationModelsAssetURL_(textfmt::trim_space(o.FoundationModelsAssetURL)),
      pinned_(o.CLIProxyPinnedSHA256 ? std::move(*o.CLIProxyPinnedSHA256) : cliProxyPinnedSHA256()) {
  while (githubAPIBaseURL_.ends_with('/')) githubAPIBaseURL_.pop_back();
  if (githubAPIBaseURL_.empty()) githubAPIBaseURL_ = defaultGitHubAPIBaseURL;
  if (mlxAssetURL_.empty()) mlxAssetURL_ = defaultMLXAssetURL;
  if (foundationModelsAssetURL_.empty()) foundationModelsAssetURL_ = defaultFoundationModelsAssetURL;
}

std::shared_ptr<DefaultUpstreamRuntimeResolver> NewDefaultUpstreamRuntimeResolver(UpstreamRuntimeResolverOptions options) {
  return std::make_shared<DefaultUpstreamRuntimeResolver>(std::move(options));
}

errs::Result<UpstreamRuntimeArtifact> DefaultUpstreamRuntimeResolver::Resolve(const ctx::Context& c,
                                                                              const Descriptor& descriptor,
                                                                              const RuntimePlatform& platform) {
  const std::string& id = descriptor.ID;
  if (id == "ollama") return resolveOllama(c, platform);
  if (id == "llamacpp") return resolveLlamaCpp(c, platform);
  if (id == "cliproxy") return resolveCLIProxy(c, platform);
  if (id == "mlx") return resolveMLX(c, platform);
  if (id == "foundationmodels") return resolveFoundationModels(c, platform);
  if (id == "images") return errs::fail("local images require a Halyx-built runtime from a signed source or PATH");
  return errs::fail(fmt::format("runtime {} does not have an upstream installer", textfmt::quote(id)));
}

errs::Result<json::value> DefaultUpstreamRuntimeResolver::githubJSON(const ctx::Context& c, std::string_view api_path) {
  while (api_path.starts_with('/')) api_path.remove_prefix(1);
  std::string_view query;
  if (auto q = api_path.find('?'); q != std::string_view::npos) {
    query = api_path.substr(q + 1);
    api_path = api_path.substr(0, q);
  }
  auto base = boost::urls::parse_absolute_uri(githubAPIBaseURL_);
  if (!base) return errs::fail(fmt::format("parse {}: {}", textfmt::quote(githubAPIBaseURL_), base.error().message()));
  std::string target = githubAPIBaseURL_ + "/" + std::string(api_path);
  if (!query.empty()) target += "?" + std::string(query);
  httpclient::Request req = runtimeInstallerRequest(target, "application/vnd.github+json");
  if (!githubToken_.empty()) req.header.set("Authorization", "Bearer " + githubToken_);
  auto resp = client_->Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  ResponseBodyCloser closer{resp->body};
  if (resp->status < 200 || resp->status > 299) {
    return errs::fail(fmt::format("GitHub release lookup returned HTTP {}", resp->status));
  }
  if (!resp->body) return errs::fail("GitHub release response body was empty");
  auto body = http::read_at_most(*resp->body, githubJSONMaxBytes);
  if (!body) return errs::fail(body.error());
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec) return errs::fail(ec.message());
  return v;
}

errs::Result<githubRelease> DefaultUpstreamRuntimeResolver::githubReleaseAt(const ctx::Context& c, std::string_view path) {
  auto v = githubJSON(c, path);
  if (!v) return errs::fail(v.error());
  auto r = releaseFromJSON(*v);
  if (!r) return r;
  if (r->TagName.empty()) return errs::fail("GitHub release tag is missing");
  return r;
}

errs::Result<std::vector<githubRelease>> DefaultUpstreamRuntimeResolver::githubReleases(const ctx::Context& c,
                                                                                         std::string_view path) {
  auto v = githubJSON(c, path);
  if (!v) return errs::fail(v.error());
  if (!v->is_array()) return errs::fail("GitHub release list must be a JSON array");
  std::vector<githubRelease> out;
  for (const auto& item : v->as_array()) {
    auto r = releaseFromJSON(item);
    if (!r) return errs::fail(r.error());
    out.push_back(std::move(*r));
  }
  if (out.empty()) return errs::fail("GitHub release list is empty");
  return out;
}

errs::Result<UpstreamRuntimeArtifact> DefaultUpstreamRuntimeResolver::resolveOllama(const ctx::Context& c,
                                                                                    const RuntimePlatform& p) {
  std::string name;
  if (p.OS == "darwin") name = "ollama-darwin.tgz";
  else if (p.OS == "linux" && (p.Arch == "amd64" || p.Arch == "arm64")) name = "ollama-linux-" + p.Arch + ".tar.zst";
  else if (p.OS == "windows" && (p.Arch == "amd64" || p.Arch == "arm64")) name = "ollama-windows-" + p.Arch + ".zip";
  else return errs::fail(fmt::format("Ollama upstream runtime is not available for {}/{}", p.OS, p.Arch));
  auto release = githubReleaseAt(c, "/repos/ollama/ollama/releases/latest");
  if (!release) return errs::fail(release.error());
  auto matched = releaseArtifactAndNameFromCandidates(*release, {named(name, "automatic")});
  if (!matched) return errs::fail(matched.error());
  return std::move(matched->first);
}

errs::Result<UpstreamRuntimeArtifact> DefaultUpstreamRuntimeResolver::resolveLlamaCpp(const ctx::Context& c,
                                                                                      const RuntimePlatform& platform) {
  static const RE2 buildTag(R"(b[0-9]+)");
  static const RE2 stableTag(R"(v[0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?)");
  static const RE2 nightly(R"((?im)^\s*(?:\*\*)?Nightly build:(?:\*\*)?\s*\[?(b[0-9]+))");
  for (int page = 1; page <= llamaCppReleaseMaxPages; ++page) {
    auto releases = githubReleases(
        c, fmt::format("/repos/ggml-org/llama.cpp/releases?per_page={}&page={}", llamaCppReleasePageSize, page));
    if (!releases) return errs::fail(releases.error());
    for (const auto& release : *releases) {
      if (release.Draft || release.Prerelease) continue;
      std::string tag(textfmt::trim_space(release.TagName));
      githubRelease build;
      if (RE2::FullMatch(tag, buildTag)) {
        build = release;
      } else if (std::string referenced; RE2::FullMatch(tag, stableTag) && RE2::PartialMatch(release.Body, nightly, &referenced)) {
        auto found = githubReleaseAt(c, "/repos/ggml-org/llama.cpp/releases/tags/" + pathEscape(referenced));
        if (!found) return errs::fail(found.error());
        if (found->Draft || textfmt::trim_space(found->TagName) != referenced) {
          return errs::fail("llama.cpp stable release referenced an invalid build release");
        }
        build = std::move(*found);
      } else {
        continue;
      }
      std::string number(textfmt::trim_space(build.TagName).substr(1));
      auto candidates = llamaCppAssetCandidates(platform, number);
      if (!candidates) return errs::fail(candidates.error());
      auto matched = releaseArtifactAndNameFromCandidates(build, *candidates);
      if (matched) return std::move(matched->first);
      if (!errs::is(matched.error(), errCompatibleReleaseAssetNotFound)) return errs::fail(matched.error());
    }
    if (releases->size() < static_cast<size_t>(llamaCppReleasePageSize)) break;
  }
  return errs::fail("compatible llama.cpp release asset was not found");
}

errs::Result<UpstreamRuntimeArtifact> DefaultUpstreamRuntimeResolver::resolveCLIProxy(const ctx::Context& c,
                                                                                      const RuntimePlatform& platform) {
  auto release = githubReleaseAt(c, "/repos/router-for-me/CLIProxyAPI/releases/tags/" + pathEscape(cliProxyPinnedTag));
  if (!release) return errs::fail(release.error());
  if (release->TagName != cliProxyPinnedTag) {
    return errs::fail(fmt::format("CLI Proxy API release {} does not match pinned release {}",
                                  textfmt::quote(release->TagName), textfmt::quote(cliProxyPinnedTag)));
  }
  auto candidates = cliProxyAssetCandidates(platform, release->TagName);
  if (!candidates) return errs::fail(candidates.error());
  auto matched = releaseArtifactAndNameFromCandidates(*release, *candidates);
  if (!matched) return errs::fail(matched.error());
  auto digest = cliProxyReleaseSHA256(c, *release, matched->second);
  if (!digest) return errs::fail(digest.error());
  auto pinned = pinned_.find(matched->second);
  if (pinned == pinned_.end() || pinned->second != *digest) {
    return errs::fail(fmt::format("CLI Proxy API asset {} does not match its pinned checksum", matched->second));
  }
  UpstreamRuntimeArtifact artifact = std::move(matched->first);
  artifact.RuntimeVersion = std::string(cliProxyPinnedTag);
  artifact.Backend = "automatic";
  artifact.SHA256 = *digest;
  return artifact;
}

errs::Result<std::string> DefaultUpstreamRuntimeResolver::cliProxyReleaseSHA256(const ctx::Context& c,
                                                                               const githubRelease& release,
                                                                               std::string_view asset_name) {
  auto it = std::find_if(release.Assets.begin(), release.Assets.end(),
                         [](const githubReleaseAsset& a) { return a.Name == "checksums.txt"; });
  if (it == release.Assets.end() || it->BrowserDownloadURL.empty()) {
    return errs::fail(fmt::format("CLI Proxy API release {} does not publish {}", release.TagName, "checksums.txt"));
  }
  if (auto st = validateUpstreamURL(it->BrowserDownloadURL); !st) return errs::fail(st.error());
  auto resp = client_->Do(c, runtimeInstallerRequest(std::string(textfmt::trim_space(it->BrowserDownloadURL)),
                                                     "application/octet-stream"));
  if (!resp) return errs::fail(resp.error());
  ResponseBodyCloser closer{resp->body};
  if (resp->status < 200 || resp->status > 299) {
    return errs::fail(fmt::format("CLI Proxy API checksums download returned HTTP {}", resp->status));
  }
  if (!resp->body) return errs::fail("CLI Proxy API checksums response body was empty");
  auto text = http::read_at_most(*resp->body, cliProxyChecksumsMaxBytes);
  if (!text) return errs::fail(text.error());
  return sha256FromChecksumsFile(*text, asset_name);
}

errs::Result<UpstreamRuntimeArtifact> DefaultUpstreamRuntimeResolver::resolveMLX(const ctx::Context& c,
                                                                                 const RuntimePlatform& platform) {
  if (platform.OS != "darwin" || platform.Arch != "arm64") {
    return errs::fail("MLX upstream runtime is available only on darwin/arm64");
  }
  auto prefs = runtimerelease::runtimeBackendPreferences(platform);
  bool metal = (platform.Backend.empty() && platform.FallbackBackend.empty()) ||
               std::any_of(prefs.begin(), prefs.end(), [](const std::string& b) { return b == "automatic" || b == "metal"; });
  if (!metal) return errs::fail("MLX upstream runtime requires the Metal backend");
  return resolveQuavRuntimeAsset(c, {"mlx", "MLX", "quav-halyx-mlx.tgz", "quav.halyx.mlx_runtime", "metal"}, mlxAssetURL_);
}

errs::Result<UpstreamRuntimeArtifact> DefaultUpstreamRuntimeResolver::resolveFoundationModels(
    const ctx::Context& c, const RuntimePlatform& platform) {
  if (platform.OS != "darwin" || platform.Arch != "arm64") {
    return errs::fail(runtimeReleaseNotPublishedError(
        errs::New("Apple Foundation Models runtime is available only on darwin/arm64")));
  }
  return resolveQuavRuntimeAsset(c,
                                 {"foundationmodels", "Apple Foundation Models", "quav-halyx-afm.tgz",
                                  "quav.halyx.foundationmodels_runtime", "automatic"},
                                 foundationModelsAssetURL_);
}

errs::Result<UpstreamRuntimeArtifact> DefaultUpstreamRuntimeResolver::resolveQuavRuntimeAsset(
    const ctx::Context& c, const quavRuntimeAsset& asset, std::string_view asset_url) {
  if (auto st = validateUpstreamURL(asset_url); !st) return errs::fail(st.error());
  auto parsed = boost::urls::parse_uri(textfmt::trim_space(asset_url));
  if (!parsed) return errs::fail(parsed.error().message());
  if (parsed->has_query() || parsed->has_fragment()) {
    return errs::fail(managedRuntimeStageError(
        "artifact.url", std::string(asset.label) + " runtime asset URL must not include query or fragment"));
  }
  std::string suffix = "/" + std::string(asset.archiveName);
  if (!parsed->encoded_path().ends_with(suffix)) {
    return errs::fail(managedRuntimeStageError(
        "artifact.url", std::string(asset.label) + " runtime asset URL must end with " + std::string(asset.archiveName)));
  }
  boost::urls::url prefix(*parsed);
  std::string path(parsed->encoded_path());
  prefix.set_encoded_path(path.substr(0, path.size() - asset.archiveName.size()));
  std::string base(prefix.buffer());

  auto manifest = downloadQuavRuntimeMetadata(c, asset, base + "runtime-manifest.json", "runtime-manifest.json");
  if (!manifest) return errs::fail(manifest.error());
  std::string label(asset.label);
  boost::system::error_code ec;
  json::value v = json::parse(*manifest, ec);
  if (ec || !v.is_object()) {
    return errs::fail(errs::wrap(errs::New(ec ? ec.message() : "runtime manifest must be a JSON object"),
                                 fmt::format("parse {} runtime manifest", label)));
  }
  auto textOf = [&](std::string_view key) -> std::string {
    auto it = v.as_object().find(key);
    return it != v.as_object().end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
  };
  if (textOf("object") != asset.manifestObject) return errs::fail(label + " runtime manifest object is invalid");
  if (textOf("runtimeId") != asset.runtimeID) return errs::fail(label + " runtime manifest runtimeId is invalid");
  static const RE2 semantic(R"([0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?)");
  std::string version(textfmt::trim_space(textOf("runtimeVersion")));
  if (!RE2::FullMatch(version, semantic)) return errs::fail(label + " runtime manifest runtimeVersion must be semantic");

  auto checksums = downloadQuavRuntimeMetadata(c, asset, base + "checksums.txt", "checksums.txt");
  if (!checksums) return errs::fail(checksums.error());
  auto digest = sha256FromChecksumsFile(*checksums, asset.archiveName);
  if (!digest) return errs::fail(digest.error());
  return UpstreamRuntimeArtifact{version, std::string(asset.backend), std::string(textfmt::trim_space(asset_url)),
                                 *digest, "tar.gz", 0, {}};
}

errs::Result<std::string> DefaultUpstreamRuntimeResolver::downloadQuavRuntimeMetadata(const ctx::Context& c,
                                                                                     const quavRuntimeAsset& asset,
                                                                                     const std::string& url,
                                                                                     std::string_view name) {
  httpclient::Request req;
  req.url = url;
  req.header.set("User-Agent", runtimeInstallerUserAgent);
  auto resp = client_->Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  ResponseBodyCloser closer{resp->body};
  if (resp->status < 200 || resp->status > 299) {
    std::string text = fmt::format("{} upstream {} returned HTTP {}", asset.label, name, resp->status);
    if (resp->status == 404) return errs::fail(runtimeReleaseNotPublishedError(errs::New(text)));
    return errs::fail(std::move(text));
  }
  if (!resp->body) return errs::fail(fmt::format("{} upstream {} response body was empty", asset.label, name));
  auto body = http::read_at_most(*resp->body, quavRuntimeMetadataMaxBytes + 1);
  if (!body) return errs::fail(errs::wrap(body.error(), fmt::format("read {} upstream {}", asset.label, name)));
  if (body->size() > static_cast<size_t>(quavRuntimeMetadataMaxBytes)) {
    return errs::fail(fmt::format("{} upstream {} exceeds metadata size limit", asset.label, name));
  }
  return std::move(*body);
}

// ---- redirects

errs::Status upstreamRedirectAllowed(const UpstreamRedirectHosts& hosts, std::string_view next_url,
                                     const std::vector<std::string>& previous_urls) {
  if (previous_urls.empty()) return {};
  if (previous_urls.size() >= 10) return errs::fail("too many redirects");
  auto previous = boost::urls::parse_uri(previous_urls.back());
  auto next = boost::urls::parse_uri(next_url);
  if (!previous || !next) return errs::fail("invalid redirect");
  if (textfmt::ascii_lower(next->scheme()) != "https" || next->encoded_host().empty() || next->has_userinfo()) {
    return errs::fail("disallowed redirect");
  }
  std::string from(previous->encoded_host_and_port());
  std::string to(next->encoded_host_and_port());
  bool allowed = from == hosts.WebHost    ? (to == hosts.WebHost || to == hosts.AssetHost)
                 : from == hosts.AssetHost ? to == hosts.AssetHost
                                           : to == from;
  if (!allowed) return errs::fail("disallowed redirect");
  return {};
}

errs::Result<httpclient::Response> UpstreamRedirectClient::Do(const ctx::Context& c, httpclient::Request req) {
  std::vector<std::string> previous;
  for (;;) {
    auto resp = inner_->Do(c, req);
    if (!resp) return resp;
    int s = resp->status;
    std::string location = resp->header.get("Location");
    if ((s != 301 && s != 302 && s != 303 && s != 307 && s != 308) || location.empty()) return resp;
    if (resp->body) (void)resp->body->close();
    previous.push_back(req.url);
    auto base = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
      return errs::fail(fmt::format("Get {}: invalid redirect", textfmt::quote(req.url)));
    }
    if (auto st = upstreamRedirectAllowed(hosts_, next.buffer(), previous); !st) {
      return errs::fail(errs::wrap(st.error(), fmt::format("Get {}", textfmt::quote(std::string(next.buffer())))));
    }
    if (next.encoded_host_and_port() != base->encoded_host_and_port()) {
      for (const char* h : {"Authorization", "Cookie", "Proxy-Authorization"}) req.header.del(h);
    }
    req.url = std::string(next.buffer());
    if (s == 303) req.method = "GET";
  }
}

std::shared_ptr<RuntimeArtifactHTTPClient> defaultUpstreamRuntimeHTTPClient() {
  static auto* client = new std::shared_ptr<RuntimeArtifactHTTPClient>(
      std::make_shared<UpstreamRedirectClient>(defaultManagedRuntimeHTTPClient()));
  return *client;
}

}  // namespace halyx::runtimeinstall
