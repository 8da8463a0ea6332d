// Signed per-runtime release manifests over HTTP (the "manifest" install
// policy): one configured address per runtime id, one bounded GET without
// redirects, then the envelope, signature and manifest rules.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimeinstall/release_feed.h"

namespace halyx::runtimeinstall {

using runtimerelease::SignedReleaseManifestSourceError;

inline constexpr int64_t defaultSignedReleaseManifestMaxBytes = 4194304;

// Where the manifest installer gets the manifest of a runtime.
class ReleaseManifestSource {
 public:
  virtual ~ReleaseManifestSource() = default;
  // A verified, valid manifest.
  virtual errs::Result<ReleaseManifest> Manifest(const ctx::Context& c, std::string_view runtime_id) = 0;
};

struct SignedReleaseManifestHTTPSourceOptions {
  std::map<std::string, std::string> ManifestURLs;
  ReleaseManifestTrustedKeys TrustedKeys;
  std::shared_ptr<RuntimeArtifactHTTPClient> Client;
  // 0 or less: 4 MiB.
  int64_t MaxBytes = 0;
};

errs::Status ValidateSignedReleaseManifestHTTPSourceOptions(const SignedReleaseManifestHTTPSourceOptions& o);

class SignedReleaseManifestHTTPSource : public ReleaseManifestSource {
 public:
  // Keeps a private copy of the options; checks nothing.
  explicit SignedReleaseManifestHTTPSource(SignedReleaseManifestHTTPSourceOptions options) : o_(std::move(options)) {}
  errs::Result<std::string> SignedManifest(const ctx::Context& c, std::string_view runtime_id);
  errs::Result<ReleaseManifest> Manifest(const ctx::Context& c, std::string_view runtime_id) override;

 private:
  SignedReleaseManifestHTTPSourceOptions o_;
};

}  // namespace halyx::runtimeinstall
