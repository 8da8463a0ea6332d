// Values fixed by the build; the only file that sees the generated header, so a
// changed build setting recompiles just this one.
#include <cstring>

#include "halyx/config_build.h"
#include "internal/config/config.h"
#include "internal/config/encoding.h"

namespace halyx::config {

std::string_view BuildRuntimeReleaseChannel() { return build::kRuntimeReleaseChannel; }
std::string_view build_update_channel() { return build::kUpdateChannel; }
std::string_view catalog_root() { return build::kCatalogRoot; }
std::string_view control_plane_production_url() { return build::kControlPlaneURL; }
std::string_view control_plane_staging_url() { return build::kControlPlaneStagingURL; }

std::optional<std::array<uint8_t, 32>> default_runtime_release_feed_public_key() {
  static const std::optional<std::array<uint8_t, 32>> key = decode_ed25519_public_key(build::kReleaseFeedPublicKey);
  return key;
}

}  // namespace halyx::config
