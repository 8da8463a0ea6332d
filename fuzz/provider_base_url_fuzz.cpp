// The URL and host rules of provider base URLs: the join of a base URL with
// an endpoint path and query, the check and default paths of Bedrock and
// Azure endpoints, and the loopback judgement that decides whether a call can
// leave the machine, and the rule of which base URLs a provider record may
// store. Whatever path or query is joined, the host is the base URL's own; a
// loopback base stays loopback; a stored base URL is stored again unchanged,
// can be joined with an endpoint path, and its credential target keeps its
// host.
#include <boost/url/parse.hpp>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/controlapi/provider_urls.h"
#include "internal/domain/catalog.h"
#include "internal/egress/egress.h"
#include "internal/providers/cloud.h"
#include "internal/providers/upstream.h"
#include "internal/textfmt/textfmt.h"

namespace providers = halyx::providers;

namespace {

std::string host_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  HALYX_FUZZ_CHECK(u.has_value());
  return std::string(u->encoded_host_and_port());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  const std::string base(in.line());
  const std::string path(in.line());
  const std::string query(in.rest);

  const bool loopback = halyx::egress::loopbackURL(base);
  auto joined = providers::joinEndpoint(base, path, query);
  if (joined) {
    std::string without_query = query.empty() ? *joined : joined->substr(0, joined->size() - query.size() - 1);
    HALYX_FUZZ_CHECK(host_of(without_query) == host_of(base));
    if (loopback && query.find('#') == std::string::npos) HALYX_FUZZ_CHECK(halyx::egress::loopbackURL(without_query));
  }

  const auto [stored, stored_ok] = halyx::controlapi::normalizeProviderBaseURL(base);
  if (!stored_ok) {
    HALYX_FUZZ_CHECK(stored.empty());
  } else if (!stored.empty()) {
    HALYX_FUZZ_CHECK(stored == halyx::textfmt::trim_space(base));
    HALYX_FUZZ_CHECK(halyx::controlapi::normalizeProviderBaseURL(stored) == std::make_pair(stored, true));
    auto u = boost::urls::parse_uri(stored);
    HALYX_FUZZ_CHECK(u.has_value() && !u->encoded_host().empty());
    const std::string scheme = halyx::textfmt::ascii_lower(u->scheme());
    HALYX_FUZZ_CHECK(scheme == "http" || scheme == "https");
    HALYX_FUZZ_CHECK(!u->has_userinfo() && !u->has_query() && !u->has_fragment());
    auto endpoint = providers::joinEndpoint(stored, "/chat/completions", "");
    HALYX_FUZZ_CHECK(endpoint.has_value());
    HALYX_FUZZ_CHECK(host_of(*endpoint) == host_of(stored));
    // The credential target: a fixed point, with the address's own host.
    const std::string target = halyx::controlapi::canonicalCredentialTarget(stored);
    HALYX_FUZZ_CHECK(halyx::controlapi::canonicalCredentialTarget(target) == target);
    auto t = boost::urls::parse_uri(target);
    HALYX_FUZZ_CHECK(t.has_value());
    HALYX_FUZZ_CHECK(halyx::textfmt::ascii_lower(t->encoded_host()) == halyx::textfmt::ascii_lower(u->encoded_host()));
  }

  halyx::domain::Provider provider;
  provider.Kind = (mode & 1) ? halyx::domain::ProviderKindAzure : halyx::domain::ProviderKindBedrock;
  provider.BaseURL = base;
  if (mode & 2) provider.Metadata["region"] = path;
  auto cloud = providers::CloudProviderBaseURL(provider);
  if (cloud) {
    auto u = boost::urls::parse_uri(*cloud);
    HALYX_FUZZ_CHECK(u.has_value());
    const std::string scheme = halyx::textfmt::ascii_lower(u->scheme());
    HALYX_FUZZ_CHECK(scheme == "http" || scheme == "https");
    HALYX_FUZZ_CHECK(!u->has_userinfo() && !u->has_query() && !u->has_fragment());
    if (!halyx::textfmt::trim_space(base).empty()) {
      HALYX_FUZZ_CHECK(host_of(*cloud) == host_of(halyx::textfmt::trim_space(base)));
    }
  }
  if (auto names = providers::AzureDeploymentNames(provider)) {
    for (const auto& n : *names) HALYX_FUZZ_CHECK(!n.empty());
  }
  return 0;
}
