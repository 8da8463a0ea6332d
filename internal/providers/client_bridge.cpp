// The provider layer's plain HTTP clients over the project's outbound client.
#include "internal/providers/client_bridge.h"

namespace halyx::providers {

namespace {

httpclient::Options provider_transport_options() {
  httpclient::Options o;
  o.max_idle_conns_per_host = defaultProviderIdlePerHost;
  return o;
}

}  // namespace

PlainClient::PlainClient(httpclient::Options options, std::chrono::nanoseconds header_timeout)
    : options_(std::move(options)),
      header_timeout_(header_timeout),
      client_(std::make_shared<httpclient::Client>(options_)) {}

errs::Result<httpclient::Response> PlainClient::send(const ctx::Context& c, httpclient::Request request) {
  return client_->Do(c, std::move(request));
}

namespace {

// Sends through PlainClient::send; used under the response-header deadline.
class SendOnly : public httpclient::Doer {
 public:
  explicit SendOnly(PlainClient* owner) : owner_(owner) {}
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request request) override {
    return owner_->send(c, std::move(request));
  }

 private:
  PlainClient* owner_;
};

}  // namespace

errs::Result<httpclient::Response> PlainClient::Do(const ctx::Context& c, httpclient::Request request) {
  if (header_timeout_.count() <= 0) return send(c, std::move(request));
  auto inner = std::make_shared<SendOnly>(this);
  headerTimeoutDoer deadline(inner, header_timeout_, "timeout awaiting response headers");
  return deadline.Do(c, std::move(request));
}

std::shared_ptr<httpclient::Doer> PlainClient::without_redirects() const {
  if (options_.redirects == httpclient::Redirects::DontFollow)
    return std::const_pointer_cast<PlainClient>(shared_from_this());
  httpclient::Options o = options_;
  o.redirects = httpclient::Redirects::DontFollow;
  return std::make_shared<PlainClient>(std::move(o), header_timeout_);
}

std::shared_ptr<PlainClient> new_provider_transport_client(std::chrono::nanoseconds header_timeout) {
  httpclient::Options o = provider_transport_options();
  o.redirects = httpclient::Redirects::DontFollow;
  return std::make_shared<PlainClient>(std::move(o), header_timeout);
}

std::shared_ptr<httpclient::Doer> default_provider_client() {
  static const std::shared_ptr<httpclient::Doer> client =
      new_provider_transport_client(defaultProviderResponseHeaderTimeout);
  return client;
}

std::shared_ptr<httpclient::Doer> halyxProviderHTTPDoer(std::shared_ptr<httpclient::Doer> client) {
  if (client) return providerHTTPDoer(std::move(client));
  httpclient::Options o = provider_transport_options();
  o.redirects = httpclient::Redirects::DontFollow;
  o.connect_timeout = defaultHalyxConnectTimeout;
  return std::make_shared<PlainClient>(std::move(o), defaultProviderResponseHeaderTimeout);
}

std::shared_ptr<httpclient::Doer> provider_client_with_header_timeout(std::chrono::nanoseconds timeout) {
  return new_provider_transport_client(timeout);
}

}  // namespace halyx::providers
