#include "internal/modelactions/action.h"

namespace halyx::modelactions {

errs::Error newActionError(std::string_view code, std::string message, errs::Error cause,
                           boost::json::object metadata) {
  return runtimes::NewActionError(code, std::move(message), std::move(cause), std::move(metadata));
}

ActionError actionErrorOf(const errs::Error& err) {
  if (const auto* e = errs::as<ActionError>(err)) return *e;
  return ActionError{std::string(CodeRequestFailed), std::string(ModelActionFailedMessage), {}, err};
}

errs::Error unsupportedAction(std::string message) { return newActionError(CodeUnsupported, std::move(message)); }

errs::Error storeError(std::string message, errs::Error cause) {
  return newActionError(CodeStoreFailed, std::move(message), std::move(cause));
}

boost::json::object applyMetadata(const boost::json::object& base, const boost::json::object& extra) {
  boost::json::object out = base;
  for (const auto& kv : extra) {
    if (kv.value().is_null()) {
      out.erase(kv.key());
    } else {
      out[kv.key()] = kv.value();
    }
  }
  return out;
}

}  // namespace halyx::modelactions
