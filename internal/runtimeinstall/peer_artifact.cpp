#include "internal/runtimeinstall/peer_artifact.h"

namespace halyx::runtimeinstall {

errs::Result<std::shared_ptr<RuntimeArtifactHTTPClient>> resolvePeerRuntimeArtifact(
    const ctx::Context&, std::shared_ptr<RuntimeArtifactHTTPClient>, const runtimecopy::Source&, std::string_view,
    const RuntimePlatform&, const UpstreamRuntimeArtifact&) {
  return errs::fail("runtime peer copies are not available in this build");
}

}  // namespace halyx::runtimeinstall
