#include "internal/inferencetrace/ring.h"

namespace halyx::inferencetrace {

std::shared_ptr<EventRing> NewEventRing(RingOptions options) {
  if (options.Capacity <= 0) options.Capacity = defaultRingCapacity;
  return EventRing::New(std::move(options));
}

}  // namespace halyx::inferencetrace
