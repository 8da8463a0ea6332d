// Taking a runtime archive from a verified peer service instead of its
// publisher: the installers ask here for a client that fetches the very
// artifact they were about to download from the peer. The bytes still pass
// the same size and digest checks, so a peer can spare a download but never
// change what is installed.
#pragma once

#include <memory>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimecopy/runtimecopy.h"
#include "internal/runtimeinstall/release_feed.h"
#include "internal/runtimeinstall/resolver.h"

namespace halyx::runtimeinstall {

// A client bound to the peer, or why no peer can serve the artifact; the
// installers then log "verified runtime peer unavailable; using signed
// upstream artifact" and download from the publisher. This build asks no
// peer: every call reports that peer copies are unavailable.
errs::Result<std::shared_ptr<RuntimeArtifactHTTPClient>> resolvePeerRuntimeArtifact(
    const ctx::Context& c, std::shared_ptr<RuntimeArtifactHTTPClient> client, const runtimecopy::Source& source,
    std::string_view runtime_id, const RuntimePlatform& platform, const UpstreamRuntimeArtifact& expected);

}  // namespace halyx::runtimeinstall
