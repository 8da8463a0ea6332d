// The provider layer's plain HTTP clients.
#include "internal/providers/adapters.h"

namespace halyx::providers {

namespace {

class UnavailableClient : public HTTPDoer {
 public:
  errs::Result<HTTPResponse> Do(HTTPRequest) override { return errs::fail("provider HTTP client is not available"); }
};

}  // namespace

std::shared_ptr<HTTPDoer> default_provider_client() {
  static const std::shared_ptr<HTTPDoer> client = std::make_shared<UnavailableClient>();
  return client;
}

std::shared_ptr<HTTPDoer> halyxProviderHTTPDoer(std::shared_ptr<HTTPDoer> client) {
  return providerHTTPDoer(std::move(client));
}

std::shared_ptr<HTTPDoer> provider_client_with_header_timeout(std::chrono::nanoseconds) {
  return default_provider_client();
}

}  // namespace halyx::providers
