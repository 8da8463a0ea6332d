// Serving one open file with the HTTP semantics of ranges and conditional
// requests (RFC 9110): validators, 304/412, single and multiple byte ranges
// (206, multipart/byteranges), 416 for unsatisfiable ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/timex/timex.h"

namespace halyx::http {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges of a "Range" value against a file of size bytes: nullopt when
// the value is malformed (the header is then ignored), an empty list when no
// range is satisfiable.
std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, int64_t size);

// Writes the response for the file open at fd (not closed here): the
// caller has set "Content-Type"; etag (a quoted strong tag) and the
// modification time are the validators. The body is read with pread in
// blocks and stops when the client goes away.
void serve_file(ResponseWriter& w, const Request& r, int fd, int64_t size, timex::Time mod_time,
                std::string_view etag);

}  // namespace halyx::http
