// The route table of the runtime API: one fixed list of every route the
// service answers, with the token rule and access class of each. The API
// families register their handlers against these entries (route_registration.h);
// an entry no family serves answers 501.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/operational.h"

namespace halyx::httpapi {

// The access class of a route: "", "admin", "node", "app", "gateway", "tools",
// "capabilities" or "reporter". Any other text admits nobody.
using RouteTokenAccess = std::string;

struct RouteSpec {
  std::string Method;
  std::string Path;
  bool HalyxTokenRequired = false;
  RouteTokenAccess TokenAccess;
};

// The route table: 390 entries, fixed at build time.
const std::vector<RouteSpec>& routeSpecs();
// The entry of a method and path pattern; null when the table has none.
const RouteSpec* findRouteSpec(std::string_view method, std::string_view path);
// "METHOD /path", the key the path mux registers a route under.
std::string routeKey(std::string_view method, std::string_view path);

// The app access kind an app token needs for a route: "web" for the "tools"
// routes under /v1/web/, "tools" for the other "tools" routes, "inference" for
// the "gateway" routes but the two model reads, else none.
domain::AppAccess routeAppAccess(const RouteSpec& route);

}  // namespace halyx::httpapi
