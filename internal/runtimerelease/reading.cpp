#include "internal/runtimerelease/reading.h"

namespace halyx::runtimerelease {

errs::Result<OneValue> readOneValue(std::string_view bytes) {
  auto prefix = rawjson::parse_prefix(bytes);
  if (!prefix) return errs::fail(prefix.error());
  if (bytes.substr(prefix->end).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return errs::fail("trailing JSON data");
  }
  size_t begin = bytes.find_first_not_of(" \t\r\n");
  return OneValue{std::move(prefix->value), bytes.substr(begin, prefix->end - begin)};
}

}  // namespace halyx::runtimerelease
