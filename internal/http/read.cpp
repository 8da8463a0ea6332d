#include "internal/http/read.h"

#include <algorithm>

namespace halyx::http {

errs::Result<std::string> read_at_most(Body& body, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    auto n = body.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return errs::fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace halyx::http
