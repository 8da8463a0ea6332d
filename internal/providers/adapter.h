// The provider call contract: one adapter per provider kind, the registry
// that builds them, and the client rule under which no adapter follows a
// redirect.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/providers/transport.h"
#include "internal/providers/types.h"

namespace halyx::providers {

inline constexpr int defaultProviderMaxIdleConns = 512;
inline constexpr int defaultProviderIdlePerHost = 256;
inline constexpr std::chrono::seconds defaultProviderResponseHeaderTimeout{300};
inline constexpr std::chrono::seconds defaultHalyxConnectTimeout{3};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Performs the call. An upstream error status is a Response, not an error.
  virtual errs::Result<Response> Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                        const Request& request) = 0;
  virtual domain::ProviderKind Kind() const = 0;
  virtual bool RequiresCredential() const = 0;
  virtual bool SupportsEndpoint(std::string_view family) const = 0;
};

// The adapters of this package: they treat Headers as read only and may use BodyObject.
class builtinAdapter : public Adapter {};

// The only way the rest of the system calls an adapter.
errs::Result<Response> InvokeAdapter(const ctx::Context& c, Adapter& adapter, const credentials::Secret& secret,
                                     const Request& request);

using AdapterMap = std::map<domain::ProviderKind, std::shared_ptr<Adapter>, std::less<>>;

// One adapter per provider kind, each sending through client (may be null).
AdapterMap DefaultAdapters(std::shared_ptr<httpclient::Doer> client);

// A plain HTTP client, as opposed to doers that wrap one. The provider layer
// uses copies of it that return redirect responses instead of following them.
class PlainHTTPClient : public httpclient::Doer {
 public:
  virtual std::shared_ptr<httpclient::Doer> without_redirects() const = 0;
};

// No client: the shared default; a plain client: its redirect-refusing copy;
// any other doer unchanged.
std::shared_ptr<httpclient::Doer> providerHTTPDoer(std::shared_ptr<httpclient::Doer> client);
// The client for peers of kind halyx (its own transport with a 3 s connect timeout when none is given).
std::shared_ptr<httpclient::Doer> halyxProviderHTTPDoer(std::shared_ptr<httpclient::Doer> client);
// A client over the provider transport whose response-header timeout is changed.
std::shared_ptr<httpclient::Doer> provider_client_with_header_timeout(std::chrono::nanoseconds timeout);

}  // namespace halyx::providers
