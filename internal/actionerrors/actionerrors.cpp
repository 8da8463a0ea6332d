#include "internal/actionerrors/actionerrors.h"

#include <vector>

namespace halyx::actionerrors {

std::string ActionError::Error() const {
  if (!Err) return Message;
  return Message + ": " + Err.message();
}

errs::Error newActionError(std::string_view code, std::string message, errs::Error cause,
                           boost::json::object metadata) {
  ActionError e{std::string(code), std::move(message), std::move(metadata), cause};
  std::vector<errs::Error> causes;
  if (cause) causes.push_back(cause);
  return errs::typed(std::move(e), std::move(causes));
}

ActionError actionErrorOf(const errs::Error& err) {
  if (const auto* e = errs::as<ActionError>(err)) return *e;
  return ActionError{std::string(CodeRequestFailed), std::string(ModelActionFailedMessage), {}, err};
}

errs::Error unsupportedAction(std::string message) { return newActionError(CodeUnsupported, std::move(message)); }

errs::Error storeError(std::string message, errs::Error cause) {
  return newActionError(CodeStoreFailed, std::move(message), std::move(cause));
}

}  // namespace halyx::actionerrors
