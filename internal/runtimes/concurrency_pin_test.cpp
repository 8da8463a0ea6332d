// Launch arguments in these tests must not depend on the GPUs of the machine
// that runs them: the automatic slot counts are those of a host whose GPU
// memory is unknown.
#include <gtest/gtest.h>

#include "internal/runtimes/seams.h"

namespace halyx::runtimes {
namespace {

class UnknownHostConcurrency : public ::testing::Environment {
 public:
  void SetUp() override {
    autoConcurrency = [] { return localconcurrency::Resolve(localconcurrency::Host{}); };
  }
};

[[maybe_unused]] ::testing::Environment* const pinned =
    ::testing::AddGlobalTestEnvironment(new UnknownHostConcurrency);

}  // namespace
}  // namespace halyx::runtimes
