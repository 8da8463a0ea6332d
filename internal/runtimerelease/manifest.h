// Release manifests and their artifacts: one version of one managed runtime
// and one archive per platform and backend. The artifact record is shared
// with the release feed. Also the small rules the rest of installation uses:
// digests, archive-relative paths, backend names, platform keys, and the
// choice of the one artifact an install on a platform downloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimecatalog/runtimecatalog.h"
#include "internal/runtimerelease/signature.h"

namespace halyx::runtimerelease {

using runtimecatalog::Descriptor;

inline constexpr int64_t ReleaseManifestSchemaVersion = 1;

struct ReleaseArtifact {
  std::string OS;
  std::string Arch;
  std::string Backend;
  std::string URL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string ArchiveFormat;
  // Slash-separated path of the runtime's executable inside the archive.
  std::string ExecutablePath;

  friend bool operator==(const ReleaseArtifact&, const ReleaseArtifact&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using A = ReleaseArtifact;
    return std::make_tuple(jsonx::field("os", &A::OS), jsonx::field("arch", &A::Arch),
                           jsonx::field("backend", &A::Backend, jsonx::omitempty), jsonx::field("url", &A::URL),
                           jsonx::field("sha256", &A::SHA256), jsonx::field("sizeBytes", &A::SizeBytes, jsonx::omitempty),
                           jsonx::field("archiveFormat", &A::ArchiveFormat),
                           jsonx::field("executablePath", &A::ExecutablePath));
  }
};

struct ReleaseManifest {
  int64_t SchemaVersion = 0;
  std::string RuntimeID;
  std::string RuntimeVersion;
  std::vector<ReleaseArtifact> Artifacts;

  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using M = ReleaseManifest;
    return std::make_tuple(jsonx::field("schemaVersion", &M::SchemaVersion), jsonx::field("runtimeId", &M::RuntimeID),
                           jsonx::field("runtimeVersion", &M::RuntimeVersion), jsonx::field("artifacts", &M::Artifacts));
  }
};

// The target of an install: the release naming of the operating system and
// architecture, and the backends wanted in order.
struct RuntimePlatform {
  std::string OS;
  std::string Arch;
  std::string Backend;
  std::string FallbackBackend;
  std::vector<std::string> BackendPreferences;
  friend bool operator==(const RuntimePlatform&, const RuntimePlatform&) = default;
};

using Digest = std::array<uint8_t, 32>;

// ---- documents

// One manifest; unknown keys are refused at every level. Failures read
// "parse runtime release manifest: …", then the manifest rules.
errs::Result<ReleaseManifest> ParseReleaseManifest(std::string_view bytes);
// Envelope, header checks and signature, then ParseReleaseManifest over the
// signed payload bytes.
errs::Result<ReleaseManifest> ParseSignedReleaseManifest(std::string_view envelope,
                                                         const ReleaseManifestTrustedKeys& trusted_keys);
// The manifest rules; the first failure as a ReleaseManifestError.
errs::Status ValidateReleaseManifest(const ReleaseManifest& manifest);
// The artifact rules with fields named prefix + "." + key.
errs::Status validateReleaseArtifact(std::string_view prefix, const Descriptor& descriptor,
                                     const ReleaseArtifact& artifact);
// An absolute https URL without credentials, query or fragment.
errs::Status validateReleaseURL(std::string_view field, std::string_view text);

// ---- digests and paths

// 64 hexadecimal digits (either case) after trimming.
errs::Result<Digest> decodeSHA256(std::string_view field, std::string_view text);
// ("sha256", "artifact digest does not match manifest") for other bytes.
errs::Status verifyArtifactDigestSum(const Digest& computed, std::string_view expected);
// A slash-separated, relative, non-traversing archive path, trimmed and
// lexically cleaned; failures are plain errors whose text is the rule broken.
errs::Result<std::string> cleanManifestRelativePath(std::string_view raw);
// The same rule with its own message for a path that names the root.
errs::Result<std::string> cleanRelativeSlashPath(std::string_view raw, std::string_view root_message);

// ---- backends and keys

// Trimmed and lower-cased.
std::string normalizeRuntimeBackend(std::string_view backend);
// Empty, or one of the canonical names written canonically.
errs::Status validateRuntimeBackend(std::string_view field, std::string_view backend);
// The normalised backend when it is canonical (" CUDA " gives "cuda").
errs::Result<std::string> CleanRuntimeBackend(std::string_view backend);
// "linux/amd64": os and arch trimmed, case kept.
std::string releasePlatformKey(std::string_view os, std::string_view arch);
// "linux/amd64/cuda", "linux/amd64/" without a backend.
std::string releaseArtifactKey(std::string_view os, std::string_view arch, std::string_view backend);

// ---- platform selection

// Backend, fallback, then preferences: normalised, empties and repeats dropped.
std::vector<std::string> runtimeBackendPreferences(const RuntimePlatform& platform);
// The manifest rules first; then the chosen artifact, or nullopt when the
// release has nothing for the platform.
errs::Result<std::optional<ReleaseArtifact>> SelectReleaseArtifactForPlatform(const ReleaseManifest& manifest,
                                                                            const RuntimePlatform& platform);
std::optional<ReleaseArtifact> selectValidatedReleaseArtifact(const ReleaseManifest& manifest,
                                                              const RuntimePlatform& platform);
// The platform narrowed to an explicitly requested backend (unchanged for an
// empty or "automatic" request).
errs::Result<RuntimePlatform> runtimePlatformWithBackend(const RuntimePlatform& platform, std::string_view requested);
// Whether a chosen artifact honours an explicit backend request.
bool runtimeArtifactMatchesExplicitBackend(std::string_view artifact_backend, std::string_view requested);

}  // namespace halyx::runtimerelease
