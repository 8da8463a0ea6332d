#include "internal/modelactions/action.h"

namespace halyx::modelactions {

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
