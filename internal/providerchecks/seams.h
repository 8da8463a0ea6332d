// The admin guard's refusal of an outbound connection, as the provider check
// recognises it (a stand-in until the admin guard package provides it).
#pragma once

#include <string>

#include <fmt/format.h>

namespace halyx::providerchecks::seams {

// Reaches callers wrapped in the HTTP client's transport error.
struct NetworkDeniedError {
  std::string Code;
  std::string Host;
  std::string Error() const { return fmt::format("{}: outbound host {} was blocked", Code, Host); }
};

}  // namespace halyx::providerchecks::seams
