#include "internal/cluster/rdma.h"

#include <fmt/format.h>

namespace halyx::cluster {

namespace {

class UnavailablePlane : public DataPlane {
 public:
  bool Available() const override { return false; }
};

}  // namespace

std::string FallbackError::Error() const {
  if (Detail.empty()) return fmt::format("{}: {}", ErrFallback.message(), Reason);
  return fmt::format("{}: {} ({})", ErrFallback.message(), Reason, Detail);
}

errs::Error Fallback(std::string reason, std::string detail) {
  return errs::typed(FallbackError{std::move(reason), std::move(detail)}, {ErrFallback});
}

std::shared_ptr<DataPlane> DefaultDataPlane() {
  static const auto plane = std::make_shared<UnavailablePlane>();
  return plane;
}

}  // namespace halyx::cluster
