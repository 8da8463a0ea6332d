#include "internal/controlapi/provider_urls.h"

#include <optional>

#include <boost/url/parse.hpp>

#include "internal/textfmt/textfmt.h"

namespace halyx::controlapi {

namespace provider_urls_detail {

// After an authority a path is empty or begins with "/". The URL parser also
// takes "https://h:443x/v1" as host "h", port "443" and path "x/v1", which
// would join back as "https://hx/v1": another host.
std::optional<boost::urls::url_view> url_with_host(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  if (!u->encoded_path().empty() && !u->encoded_path().starts_with('/')) return std::nullopt;
  return *u;
}

}  // namespace provider_urls_detail

using provider_urls_detail::url_with_host;

std::pair<std::string, bool> normalizeProviderBaseURL(std::string_view raw) {
  std::string v(textfmt::trim_space(raw));
  if (v.empty()) return {v, true};
  auto u = url_with_host(v);
  if (!u) return {"", false};
  std::string scheme = textfmt::ascii_lower(u->scheme());
  if ((scheme != "http" && scheme != "https") || u->has_userinfo() || u->has_query() || u->has_fragment()) {
    return {"", false};
  }
  return {v, true};
}

std::string canonicalCredentialTarget(std::string_view raw) {
  std::string v(textfmt::trim_space(raw));
  if (v.empty()) return v;
  if (auto u = url_with_host(v)) {
    std::string scheme = textfmt::ascii_lower(u->scheme());
    std::string host = textfmt::ascii_lower(u->encoded_host_and_port());
    if (scheme == "https" && host.ends_with(":443")) {
      host.resize(host.size() - 4);
    } else if (scheme == "http" && host.ends_with(":80")) {
      host.resize(host.size() - 3);
    }
    return scheme + "://" + host + std::string(textfmt::trim_right(u->encoded_path(), '/'));
  }
  return textfmt::ascii_lower(textfmt::trim_right(v, '/'));
}

}  // namespace halyx::controlapi
