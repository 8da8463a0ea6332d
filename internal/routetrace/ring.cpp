#include "internal/routetrace/ring.h"

namespace halyx::routetrace {

std::vector<RouteDecisionEvent> DecisionsSince(EventRing& ring, timex::Time since, int limit) {
  return ring.NewestFirst(since, limit, [](const RouteDecisionEvent& e) { return e.Type == "decision"; });
}

}  // namespace halyx::routetrace
