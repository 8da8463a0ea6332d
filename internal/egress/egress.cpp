#include "internal/egress/egress.h"

#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/netutil/netutil.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::egress {

bool loopbackURL(std::string_view raw) {
  std::string_view text = textfmt::trim_space(raw);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  std::string scheme = textfmt::ascii_lower(std::string_view(u.scheme()));
  if (scheme == "unix" || scheme == "http+unix" || scheme == "https+unix") return true;
  if (scheme != "http" && scheme != "https") return false;
  if (!u.has_authority()) return false;
  std::string host;
  try {
    // The decoded host without brackets for IPv6 literals.
    host = u.host_address();
  } catch (...) {
    return false;
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = textfmt::ascii_lower(host);
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = netutil::IP::parse(host);
  if (!ip) return false;
  return ip->is_loopback();
}

bool ProviderCanLeaveMachine(const domain::Provider& provider) {
  if (provider.LocalityOverride == domain::ProviderLocalityCloud) return true;
  const std::string& kind = provider.Kind;
  if (kind == domain::ProviderKindMLX || kind == domain::ProviderKindOllama || kind == domain::ProviderKindLlamaCpp ||
      kind == domain::ProviderKindFoundationModels) {
    if (textfmt::trim_space(provider.BaseURL).empty()) return false;
    return !loopbackURL(provider.BaseURL);
  }
  if (kind == domain::ProviderKindOpenAICompatibleLocal) return !loopbackURL(provider.BaseURL);
  return true;
}

bool CanLeaveMachine(const domain::Model& model, const domain::Provider* provider) {
  if (provider == nullptr || !model.IsLocal) return true;
  return ProviderCanLeaveMachine(*provider);
}

}  // namespace halyx::egress
