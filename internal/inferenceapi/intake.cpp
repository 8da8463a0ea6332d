#include "internal/inferenceapi/intake.h"

#include <charconv>

#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceapi {

bool isMultipartRequest(const http::Request& r) {
  std::string ct = r.header.get("Content-Type");
  std::string_view media = ct;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  media = textfmt::trim_space(media);
  auto slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) return false;
  return textfmt::ascii_lower(media) == "multipart/form-data";
}

std::optional<int64_t> takeGatewayHopCount(http::ResponseWriter& w, http::Request& r, std::string_view callerRole) {
  std::string hop(textfmt::trim_space(r.header.get("X-Quav-Halyx-Hop")));
  r.header.del("X-Quav-Halyx-Hop");
  if (callerRole != "node" || hop.empty()) return int64_t{0};
  int64_t n = -1;
  auto [p, ec] = std::from_chars(hop.data(), hop.data() + hop.size(), n, 10);
  if (ec != std::errc() || p != hop.data() + hop.size() || n < 0 || n > 3) {
    httpapi::writeAPIError(w, &r, 508, "INFERENCE_ROUTE_LOOP", "Managed Halyx hop limit was exceeded.");
    return std::nullopt;
  }
  return n;
}

}  // namespace halyx::inferenceapi
