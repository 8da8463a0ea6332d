#include "internal/runtimeinstall/manifest_source.h"

#include <limits>

#include "internal/runtimeinstall/document_fetch.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

namespace {

using runtimerelease::manifestSourceError;

errs::Status validateSignedReleaseManifestRuntime(std::string_view id) {
  auto trimmed = textfmt::trim_space(id);
  if (trimmed.empty()) return errs::fail(manifestSourceError("runtimeId", "must be set"));
  if (trimmed.size() != id.size()) return errs::fail(manifestSourceError("runtimeId", "must not include surrounding whitespace"));
  auto d = Find(id);
  if (!d) return errs::fail(manifestSourceError("runtimeId", "must reference a cataloged runtime"));
  if (!d->Managed) return errs::fail(manifestSourceError("runtimeId", "must reference a managed runtime"));
  if (d->Executable.empty()) {
    return errs::fail(manifestSourceError("runtimeId", "must reference a runtime with a managed executable"));
  }
  return {};
}

errs::Error manifestFetchError(const DocumentFetch& f) {
  switch (f.Failure) {
    case DocumentFetchFailure::RequestNotCreated: return manifestSourceError("manifest.url", "request could not be created");
    case DocumentFetchFailure::RequestFailed: return manifestSourceError("manifest.url", "request failed");
    case DocumentFetchFailure::NoResponse: return manifestSourceError("manifest.response", "must not be nil");
    case DocumentFetchFailure::ResponseURLUnknown: return manifestSourceError("manifest.url", "response URL could not be verified");
    case DocumentFetchFailure::Redirected: return manifestSourceError("manifest.url", "redirects are not allowed for release manifests");
    case DocumentFetchFailure::Status:
      return manifestSourceError("manifest.url", fmt::format("request returned HTTP {}", f.Status));
    case DocumentFetchFailure::NoBody:
    case DocumentFetchFailure::Empty: return manifestSourceError("manifest.body", "must not be empty");
    case DocumentFetchFailure::DeclaredTooLarge: return manifestSourceError("manifest.sizeBytes", "response is larger than expected");
    case DocumentFetchFailure::ReadFailed: return manifestSourceError("manifest.body", "could not be read");
    case DocumentFetchFailure::TooLarge:
      return manifestSourceError("manifest.sizeBytes", "response exceeded the maximum signed manifest size");
    case DocumentFetchFailure::None: break;
  }
  return {};
}

}  // namespace

errs::Status ValidateSignedReleaseManifestHTTPSourceOptions(const SignedReleaseManifestHTTPSourceOptions& o) {
  if (o.ManifestURLs.empty()) {
    return errs::fail(manifestSourceError("manifestURLs", "must configure at least one release manifest"));
  }
  if (o.TrustedKeys.empty()) {
    return errs::fail(manifestSourceError("trustedKeys", "must configure at least one Ed25519 release key"));
  }
  for (const auto& [id, url] : o.ManifestURLs) {
    if (auto st = validateSignedReleaseManifestRuntime(id); !st) return st;
    if (auto st = runtimerelease::validateReleaseURL("manifest.url", url); !st) return st;
  }
  if (auto st = runtimerelease::validateSignedReleaseManifestTrustedKeys(o.TrustedKeys); !st) return st;
  if (o.MaxBytes == std::numeric_limits<int64_t>::max()) {
    return errs::fail(manifestSourceError("maxBytes", "must leave room for overflow detection"));
  }
  return {};
}

errs::Result<std::string> SignedReleaseManifestHTTPSource::SignedManifest(const ctx::Context& c,
                                                                          std::string_view runtime_id) {
  auto id = textfmt::trim_space(runtime_id);
  if (id.empty()) return errs::fail(manifestSourceError("runtimeId", "must be set"));
  auto it = o_.ManifestURLs.find(std::string(id));
  if (it == o_.ManifestURLs.end()) {
    return errs::fail(manifestSourceError("runtimeId", "does not have a configured release manifest"));
  }
  if (auto st = runtimerelease::validateReleaseURL("manifest.url", it->second); !st) return errs::fail(st.error());
  std::string url(textfmt::trim_space(it->second));
  int64_t limit = o_.MaxBytes;
  if (limit == std::numeric_limits<int64_t>::max()) {
    return errs::fail(manifestSourceError("maxBytes", "must leave room for overflow detection"));
  }
  if (limit <= 0) limit = defaultSignedReleaseManifestMaxBytes;
  std::shared_ptr<RuntimeArtifactHTTPClient> client = o_.Client ? o_.Client : defaultManagedRuntimeHTTPClient();
  DocumentFetch f = fetchBoundedDocument(c, *client, url, limit);
  if (f.Failure != DocumentFetchFailure::None) return errs::fail(manifestFetchError(f));
  return std::move(f.Body);
}

errs::Result<ReleaseManifest> SignedReleaseManifestHTTPSource::Manifest(const ctx::Context& c,
                                                                        std::string_view runtime_id) {
  auto envelope = SignedManifest(c, runtime_id);
  if (!envelope) return errs::fail(envelope.error());
  return runtimerelease::ParseSignedReleaseManifest(*envelope, o_.TrustedKeys);
}

}  // namespace halyx::runtimeinstall
