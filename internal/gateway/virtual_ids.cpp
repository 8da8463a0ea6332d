// The ids that name a preset, route or pool rather than one model; alone in
// this file so that readers of model lists can use the rule without the router.
#include "internal/gateway/router.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gateway {

bool IsVirtualModelID(std::string_view id) {
  id = textfmt::trim_space(id);
  return id.starts_with(domain::PresetModelPrefix) || id.starts_with(domain::RouteModelPrefix) ||
         id.starts_with(domain::PoolModelPrefix);
}

}  // namespace halyx::gateway
