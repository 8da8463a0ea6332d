// The credential reference of the managed CLI proxy's provider record,
// written back at start-up where an older record lost it.
#include <boost/url/parse.hpp>

#include "internal/cliproxy/cliproxy.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/runner.h"
#include "internal/netutil/netutil.h"
#include "internal/runtimes/catalog.h"

namespace halyx::modelactions {

namespace provider_credentials_detail {

// Only a plain http address on a literal loopback IP: a host name could be
// pointed elsewhere, and user info, a query or a fragment has no place in the
// address this service gives its own runtime.
bool loopbackHTTPBase(std::string_view base) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (!u.has_scheme() || u.scheme() != "http") return false;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return false;
  if (u.host_type() != boost::urls::host_type::ipv4 && u.host_type() != boost::urls::host_type::ipv6) return false;
  auto ip = netutil::IP::parse(std::string(u.host_address()));
  return ip && ip->is_loopback();
}

}  // namespace provider_credentials_detail

errs::Status ReconcileManagedProviderCredentials(const ctx::Context& c, store::Store& st) {
  auto providers = st.ListProviders(c);
  if (!providers) return errs::fail(providers.error());
  for (domain::Provider provider : *providers) {
    if (provider.Kind != domain::ProviderKindCLIProxy || !provider.CredentialRef.empty()) continue;
    auto service = st.FindService(c, provider.ID);
    if (!service) return errs::fail(service.error());
    if (!service->has_value() || !IsManagedRuntimeProvider(provider, **service)) continue;
    auto entry = runtimes::Find((*service)->ID);
    if (!entry || entry->Kind != domain::ProviderKindCLIProxy || !entry->Managed) continue;
    if (!provider_credentials_detail::loopbackHTTPBase(provider.BaseURL)) continue;
    provider.CredentialRef = cliproxy::APIKeyRef;
    if (auto st_put = st.PutProvider(c, provider); !st_put) {
      return errs::fail(errs::wrap(st_put.error(), "restore managed provider credential reference"));
    }
  }
  return {};
}

}  // namespace halyx::modelactions
