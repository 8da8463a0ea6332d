// The staging failure, alone in this file: the zip merge uses it without the
// download code.
#include "internal/runtimeinstall/download.h"

namespace halyx::runtimeinstall {

errs::Error managedRuntimeStageError(std::string field, std::string message, errs::Error cause) {
  std::vector<errs::Error> causes;
  if (cause) causes.push_back(cause);
  return errs::typed(ManagedRuntimeStageError{std::move(field), std::move(message)}, std::move(causes));
}

}  // namespace halyx::runtimeinstall
