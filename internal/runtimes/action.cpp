#include "internal/runtimes/action.h"

namespace halyx::runtimes {

namespace {

// The detail that marks a state-changing failure.
struct ServiceStateChanged {};

}  // namespace

errs::Error NewActionError(std::string_view code, std::string message, errs::Error cause,
                           boost::json::object metadata) {
  return actionerrors::newActionError(code, std::move(message), std::move(cause), std::move(metadata));
}

ActionError actionErrorOf(const errs::Error& err) {
  if (const auto* e = errs::as<ActionError>(err)) return *e;
  return ActionError{std::string(CodeStartFailed), std::string(ActionFailedMessage), {}, err};
}

bool hasActionError(const errs::Error& err) { return errs::as<ActionError>(err) != nullptr; }

errs::Error serviceStateChangedError(const errs::Error& err) {
  if (!err) return err;
  return errs::Error::make(err.message(), {err}, std::any(ServiceStateChanged{}));
}

bool isServiceStateChanged(const errs::Error& err) { return errs::as<ServiceStateChanged>(err) != nullptr; }

boost::json::object mergeActionMetadata(const boost::json::object& base, const boost::json::object& extra) {
  boost::json::object out = base;
  for (const auto& kv : extra) out[kv.key()] = kv.value();
  return out;
}

}  // namespace halyx::runtimes
