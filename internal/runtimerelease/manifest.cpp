#include "internal/runtimerelease/manifest.h"

#include <set>

#include <boost/url/parse.hpp>

#include "internal/config/config.h"
#include "internal/runtimerelease/errors.h"
#include "internal/runtimerelease/reading.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimerelease {

namespace {

constexpr std::string_view canonicalBackends[] = {"", "automatic", "cpu", "metal", "cuda", "rocm", "vulkan", "sycl"};

bool canonicalBackend(std::string_view backend) {
  for (auto b : canonicalBackends) {
    if (b == backend) return true;
  }
  return false;
}

// "^[a-z0-9][a-z0-9_]*$"
bool releasePlatformPart(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '_');
    if (!ok) return false;
  }
  return true;
}

errs::Status validateReleasePlatformPart(const std::string& field, std::string_view value) {
  auto t = textfmt::trim_space(value);
  if (t.empty()) return errs::fail(manifestError(field, "must be set"));
  if (!releasePlatformPart(t)) {
    return errs::fail(manifestError(field, "must use the lowercase operating-system and architecture naming of release documents"));
  }
  return {};
}

std::string lastPathElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- documents

errs::Result<ReleaseManifest> ParseReleaseManifest(std::string_view bytes) {
  constexpr std::string_view prefix = "parse runtime release manifest";
  auto read = readOneValue(bytes);
  if (!read) return errs::fail(errs::wrap(read.error(), prefix));
  ReleaseManifest manifest;
  if (auto st = jsonx::decode_value(read->value, manifest, jsonx::DecodeOptions{.refuse_unknown = true}); !st) {
    return errs::fail(errs::wrap(st.error(), prefix));
  }
  if (auto st = ValidateReleaseManifest(manifest); !st) return errs::fail(st.error());
  return manifest;
}

errs::Result<ReleaseManifest> ParseSignedReleaseManifest(std::string_view envelope,
                                                         const ReleaseManifestTrustedKeys& trusted_keys) {
  auto signed_manifest = parseSignedReleaseManifestEnvelope(envelope);
  if (!signed_manifest) return errs::fail(signed_manifest.error());
  if (signed_manifest->SchemaVersion != SignedReleaseManifestSchemaVersion) {
    return errs::fail(manifestError("schemaVersion", "signed envelope must be version 1"));
  }
  std::string_view payload = signed_manifest->Manifest;
  if (textfmt::trim_space(payload).empty() || payload == "null") {
    return errs::fail(manifestError("manifest", "must be set"));
  }
  if (auto st = VerifyReleaseManifestSignature(payload, signed_manifest->Signature, trusted_keys); !st) {
    return errs::fail(st.error());
  }
  return ParseReleaseManifest(payload);
}

errs::Status ValidateReleaseManifest(const ReleaseManifest& manifest) {
  if (manifest.SchemaVersion != ReleaseManifestSchemaVersion) {
    return errs::fail(manifestError("schemaVersion", "must be 1"));
  }
  auto descriptor = runtimecatalog::Find(textfmt::trim_space(manifest.RuntimeID));
  if (!descriptor) return errs::fail(manifestError("runtimeId", "must reference a cataloged runtime"));
  if (!descriptor->Managed) return errs::fail(manifestError("runtimeId", "must reference a managed runtime"));
  if (descriptor->Executable.empty()) {
    return errs::fail(manifestError("runtimeId", "must reference a runtime with a managed executable"));
  }
  if (textfmt::trim_space(manifest.RuntimeVersion).empty()) {
    return errs::fail(manifestError("runtimeVersion", "must be set"));
  }
  if (manifest.Artifacts.empty()) {
    return errs::fail(manifestError("artifacts", "must include at least one platform artifact"));
  }
  std::set<std::string, std::less<>> keys;
  for (size_t i = 0; i < manifest.Artifacts.size(); ++i) {
    const auto& a = manifest.Artifacts[i];
    std::string prefix = fmt::format("artifacts[{}]", i);
    if (auto st = validateReleaseArtifact(prefix, *descriptor, a); !st) return st;
    std::string key = releaseArtifactKey(a.OS, a.Arch, a.Backend);
    if (!keys.insert(key).second) return errs::fail(manifestError(prefix, "duplicates platform " + key));
  }
  return {};
}

errs::Status validateReleaseArtifact(std::string_view prefix, const Descriptor& descriptor,
                                     const ReleaseArtifact& artifact) {
  auto field = [&](std::string_view key) { return fmt::format("{}.{}", prefix, key); };
  if (auto st = validateReleasePlatformPart(field("os"), artifact.OS); !st) return st;
  if (auto st = validateReleasePlatformPart(field("arch"), artifact.Arch); !st) return st;
  if (auto st = validateRuntimeBackend(field("backend"), artifact.Backend); !st) return st;
  if (auto st = validateReleaseURL(field("url"), artifact.URL); !st) return st;
  if (auto digest = decodeSHA256(field("sha256"), artifact.SHA256); !digest) return errs::fail(digest.error());
  if (artifact.SizeBytes < 0) return errs::fail(manifestError(field("sizeBytes"), "must be zero or positive"));
  if (artifact.ArchiveFormat != "tar.gz" && artifact.ArchiveFormat != "tar.zst" && artifact.ArchiveFormat != "zip") {
    return errs::fail(manifestError(field("archiveFormat"), "must be tar.gz, tar.zst, or zip"));
  }
  auto path = cleanManifestRelativePath(artifact.ExecutablePath);
  if (!path) return errs::fail(manifestError(field("executablePath"), path.error().message()));
  std::string last = lastPathElement(*path);
  if (last != descriptor.Executable && !(artifact.OS == "windows" && last == descriptor.Executable + ".exe")) {
    return errs::fail(manifestError(field("executablePath"), "must point to the cataloged runtime executable"));
  }
  return {};
}

errs::Status validateReleaseURL(std::string_view field, std::string_view text) {
  std::string f(field);
  auto t = textfmt::trim_space(text);
  if (t.empty()) return errs::fail(manifestError(f, "must be set"));
  auto u = boost::urls::parse_uri(t);
  if (!u || textfmt::ascii_lower(u->scheme()) != "https" || u->encoded_host().empty()) {
    return errs::fail(manifestError(f, "must be an absolute https URL"));
  }
  if (u->has_userinfo()) return errs::fail(manifestError(f, "must not include credentials"));
  if (!u->encoded_query().empty() || !u->encoded_fragment().empty()) {
    return errs::fail(manifestError(f, "must be immutable and omit query strings and fragments"));
  }
  return {};
}

// ---- digests and paths

errs::Result<Digest> decodeSHA256(std::string_view field, std::string_view text) {
  auto t = textfmt::trim_space(text);
  if (t.size() != 64) return errs::fail(manifestError(std::string(field), "must be a 64-character hex SHA-256 digest"));
  Digest out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexValue(t[2 * i]);
    int lo = hexValue(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return errs::fail(manifestError(std::string(field), "must be a valid SHA-256 digest"));
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

errs::Status verifyArtifactDigestSum(const Digest& computed, std::string_view expected) {
  auto want = decodeSHA256("sha256", expected);
  if (!want) return errs::fail(want.error());
  if (*want != computed) return errs::fail(manifestError("sha256", "artifact digest does not match manifest"));
  return {};
}

errs::Result<std::string> cleanRelativeSlashPath(std::string_view raw, std::string_view root_message) {
  auto trimmed = textfmt::trim_space(raw);
  if (trimmed.empty()) return errs::fail("must be set");
  // A NUL would cut the path short where the file system reads it.
  if (trimmed.find('\0') != std::string_view::npos) return errs::fail("must not contain NUL bytes");
  if (trimmed.find('\\') != std::string_view::npos) return errs::fail("must use slash-separated archive paths");
  if (trimmed.front() == '/') return errs::fail("must be relative");
  size_t start = 0;
  while (true) {
    size_t slash = trimmed.find('/', start);
    auto part = trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return errs::fail("must not contain parent traversal");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string cleaned = config::clean_path(trimmed);
  if (cleaned == ".") return errs::fail(std::string(root_message));
  return cleaned;
}

errs::Result<std::string> cleanManifestRelativePath(std::string_view raw) {
  return cleanRelativeSlashPath(raw, "must name a file");
}

// ---- backends and keys

std::string normalizeRuntimeBackend(std::string_view backend) {
  return textfmt::ascii_lower(textfmt::trim_space(backend));
}

errs::Status validateRuntimeBackend(std::string_view field, std::string_view backend) {
  if (normalizeRuntimeBackend(backend) != backend) {
    return errs::fail(manifestError(std::string(field), "must use canonical lowercase naming"));
  }
  if (!canonicalBackend(backend)) {
    return errs::fail(manifestError(std::string(field), "must be automatic, cpu, metal, cuda, rocm, vulkan, or sycl"));
  }
  return {};
}

errs::Result<std::string> CleanRuntimeBackend(std::string_view backend) {
  std::string normalized = normalizeRuntimeBackend(backend);
  if (auto st = validateRuntimeBackend("backend", normalized); !st) return errs::fail(st.error());
  return normalized;
}

std::string releasePlatformKey(std::string_view os, std::string_view arch) {
  return fmt::format("{}/{}", textfmt::trim_space(os), textfmt::trim_space(arch));
}

std::string releaseArtifactKey(std::string_view os, std::string_view arch, std::string_view backend) {
  return releasePlatformKey(os, arch) + "/" + normalizeRuntimeBackend(backend);
}

// ---- platform selection

std::vector<std::string> runtimeBackendPreferences(const RuntimePlatform& platform) {
  std::vector<std::string> out;
  auto add = [&](std::string_view b) {
    std::string n = normalizeRuntimeBackend(b);
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) return;
    out.push_back(std::move(n));
  };
  add(platform.Backend);
  add(platform.FallbackBackend);
  for (const auto& b : platform.BackendPreferences) add(b);
  return out;
}

errs::Result<std::optional<ReleaseArtifact>> SelectReleaseArtifactForPlatform(const ReleaseManifest& manifest,
                                                                            const RuntimePlatform& platform) {
  if (auto st = ValidateReleaseManifest(manifest); !st) return errs::fail(st.error());
  return selectValidatedReleaseArtifact(manifest, platform);
}

std::optional<ReleaseArtifact> selectValidatedReleaseArtifact(const ReleaseManifest& manifest,
                                                              const RuntimePlatform& platform) {
  std::string key = releasePlatformKey(platform.OS, platform.Arch);
  std::vector<const ReleaseArtifact*> candidates;
  for (const auto& a : manifest.Artifacts) {
    if (releasePlatformKey(a.OS, a.Arch) == key) candidates.push_back(&a);
  }
  auto first_with = [&](auto pred) -> std::optional<ReleaseArtifact> {
    for (const auto* a : candidates) {
      if (pred(normalizeRuntimeBackend(a->Backend))) return *a;
    }
    return std::nullopt;
  };
  std::vector<std::string> preferences = runtimeBackendPreferences(platform);
  if (!preferences.empty()) {
    for (const auto& want : preferences) {
      if (auto a = first_with([&](const std::string& b) { return b == want; })) return a;
    }
    if (auto a = first_with([](const std::string& b) { return b == "automatic"; })) return a;
    if (candidates.size() == 1 && normalizeRuntimeBackend(candidates.front()->Backend).empty()) {
      return *candidates.front();
    }
    return std::nullopt;
  }
  if (auto a = first_with([](const std::string& b) { return b.empty() || b == "automatic"; })) return a;
  if (candidates.size() == 1) return *candidates.front();
  return std::nullopt;
}

errs::Result<RuntimePlatform> runtimePlatformWithBackend(const RuntimePlatform& platform, std::string_view requested) {
  std::string backend = normalizeRuntimeBackend(requested);
  if (auto st = validateRuntimeBackend("backend", backend); !st) return errs::fail(st.error());
  if (backend.empty() || backend == "automatic") return platform;
  RuntimePlatform narrowed;
  narrowed.OS = platform.OS;
  narrowed.Arch = platform.Arch;
  narrowed.Backend = backend;
  narrowed.BackendPreferences = {backend};
  return narrowed;
}

bool runtimeArtifactMatchesExplicitBackend(std::string_view artifact_backend, std::string_view requested) {
  std::string want = normalizeRuntimeBackend(requested);
  if (want.empty() || want == "automatic") return true;
  return normalizeRuntimeBackend(artifact_backend) == want;
}

}  // namespace halyx::runtimerelease
