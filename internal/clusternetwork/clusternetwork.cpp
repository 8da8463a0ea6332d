#include "internal/clusternetwork/clusternetwork.h"

#include <fmt/format.h>

namespace halyx::clusternetwork {

errs::Status RunAdmin(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() == 1 && args[0] == "protocol") {
    if (fmt::print(out, "{}\n", AdminProtocolVersion); std::fflush(out) != 0)
      return errs::fail("write protocol version");
    return {};
  }
  if (args.size() == 2 && args[0] == "approve") {
    // The cluster fabric is set up on Thunderbolt-cabled Macs only; this
    // platform has no administrator prompt to elevate the setup script with.
    return errs::fail("administrator approval is not available on this platform");
  }
  return errs::fail("administrator approval is required");
}

}  // namespace halyx::clusternetwork
