// Taking a runtime archive from a verified peer service instead of its
// publisher: the installers ask here for a client that fetches the very
// artifact they were about to download from the peer. The bytes still pass
// the same size and digest checks, so a peer can spare a download but never
// change what is installed.
//
// The serving side keeps a verified archive beside an installed version
// (".quav-halyx-runtime-artifact" and its description
// ".quav-halyx-runtime-artifact.json"), written at staging so that the one
// rename of promotion moves it with the version and retention prunes it with
// the version.
#pragma once

#include <memory>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimecopy/runtimecopy.h"
#include "internal/runtimeinstall/release_feed.h"
#include "internal/runtimeinstall/resolver.h"

namespace halyx::runtimeinstall {

inline constexpr std::string_view cachedRuntimeArtifactName = ".quav-halyx-runtime-artifact";
inline constexpr std::string_view cachedRuntimeArtifactMetadataName = ".quav-halyx-runtime-artifact.json";
inline constexpr size_t runtimeCopyPlanMaxBytes = 32768;

// A client bound to the first peer whose copy plan describes exactly the
// expected artifact, or why none can serve it; the installers then log
// "verified runtime peer unavailable; using signed upstream artifact" and
// download from the publisher.
errs::Result<std::shared_ptr<RuntimeArtifactHTTPClient>> resolvePeerRuntimeArtifact(
    const ctx::Context& c, std::shared_ptr<RuntimeArtifactHTTPClient> client, const runtimecopy::Source& source,
    std::string_view runtime_id, const RuntimePlatform& platform, const UpstreamRuntimeArtifact& expected);

// Sends every request to the peer's artifact route with the grant; a redirect
// answer is refused with "runtime peer artifact redirected".
class runtimeArtifactGrantClient : public RuntimeArtifactHTTPClient {
 public:
  runtimeArtifactGrantClient(std::shared_ptr<RuntimeArtifactHTTPClient> base, std::string grant, std::string artifact_url)
      : base_(std::move(base)), grant_(std::move(grant)), artifactURL_(std::move(artifact_url)) {}
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request req) override;
  const std::string& artifactURL() const { return artifactURL_; }

 private:
  std::shared_ptr<RuntimeArtifactHTTPClient> base_;
  std::string grant_;
  std::string artifactURL_;
};

// The retained archive of an installed version and its copy plan, for the
// copy offer route.
errs::Result<std::pair<runtimecopy::Plan, runtimecopy::LocalArtifact>> FindCachedRuntimeArtifact(
    std::string_view runtime_dir, std::string_view runtime_id, std::string_view release_version, std::string_view backend);

// Keeps a copy of the verified archive (an open descriptor, read from its
// start) in a staged version directory. Only an archive whose description
// passes the copy plan rules is kept; a failure removes what it wrote.
errs::Status retainRuntimeArtifact(int archive_fd, std::string_view version_dir, const runtimecopy::Plan& plan);

}  // namespace halyx::runtimeinstall
