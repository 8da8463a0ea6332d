// Keeps credentials out of public extension data, and names the HTTP headers
// that carry credentials.
//
// Records shown again by the API (provider, model and route-pack metadata,
// preset parameters, import plans) carry free-form data; secrets belong in the
// credential vault, so a key whose normalised name is a credential word is
// refused at any depth. A normalised name keeps only letters and digits, lower
// case: "API_Key", "api-key" and "Api Key" are all "apikey".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/errs/errs.h"

namespace halyx::security {

// Where a credential-shaped key was found, e.g. `params.headers[1].Authorization`.
struct SecretFieldError {
  std::string Path;
  std::string Error() const;
};

// Walks maps and lists under root and fails with a SecretFieldError at the first
// key that is a credential field name. An empty root is written "$". Only keys
// are tested, never the root itself or plain values. Deep nesting is walked
// without recursion.
errs::Status RejectSecretFields(std::string_view root, const boost::json::value& value);
errs::Status RejectSecretFields(std::string_view root, const boost::json::object& value);
// A missing value passes.
errs::Status RejectSecretFields(std::string_view root, const boost::json::value* value);
// A record's metadata map.
errs::Status RejectSecretFields(std::string_view root, const std::map<std::string, boost::json::value>& value);

bool IsSecretFieldName(std::string_view key);
bool IsCredentialHeaderName(std::string_view header);

// The normalised form of a key (exposed for tests and callers that log it).
std::string normalize_name(std::string_view key);

}  // namespace halyx::security
