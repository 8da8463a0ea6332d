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

errs::Result<HTTPResponse> PlainClient::send(HTTPRequest request) {
  httpclient::Request out;
  out.method = std::move(request.Method);
  out.url = std::move(request.URL);
  out.header = std::move(request.Header);
  if (request.Body) {
    out.body_stream = std::move(request.Body);
    out.content_length = request.ContentLength;
  } else {
    out.content_length = 0;
  }
  auto response = client_->Do(request.Context, std::move(out));
  if (!response) return errs::fail(response.error());
  return HTTPResponse{response->status, std::move(response->header), std::move(response->body),
                      std::move(response->url)};
}

namespace {

// Sends through PlainClient::send; used under the response-header deadline.
class SendOnly : public HTTPDoer {
 public:
  explicit SendOnly(PlainClient* owner) : owner_(owner) {}
  errs::Result<HTTPResponse> Do(HTTPRequest request) override { return owner_->send(std::move(request)); }

 private:
  PlainClient* owner_;
};

}  // namespace

errs::Result<HTTPResponse> PlainClient::Do(HTTPRequest request) {
  if (header_timeout_.count() <= 0) return send(std::move(request));
  auto inner = std::make_shared<SendOnly>(this);
  headerTimeoutDoer deadline(inner, header_timeout_, "timeout awaiting response headers");
  return deadline.Do(std::move(request));
}

std::shared_ptr<HTTPDoer> PlainClient::without_redirects() const {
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

std::shared_ptr<HTTPDoer> default_provider_client() {
  static const std::shared_ptr<HTTPDoer> client = new_provider_transport_client(defaultProviderResponseHeaderTimeout);
  return client;
}

std::shared_ptr<HTTPDoer> halyxProviderHTTPDoer(std::shared_ptr<HTTPDoer> client) {
  if (client) return providerHTTPDoer(std::move(client));
  httpclient::Options o = provider_transport_options();
  o.redirects = httpclient::Redirects::DontFollow;
  o.connect_timeout = defaultHalyxConnectTimeout;
  return std::make_shared<PlainClient>(std::move(o), defaultProviderResponseHeaderTimeout);
}

std::shared_ptr<HTTPDoer> provider_client_with_header_timeout(std::chrono::nanoseconds timeout) {
  return new_provider_transport_client(timeout);
}

}  // namespace halyx::providers
