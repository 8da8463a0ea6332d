// A plain HTTP client for the provider layer over the project's outbound
// client: the provider transport settings, and copies that return redirect
// responses instead of following them.
#pragma once

#include <chrono>
#include <memory>

#include "internal/httpclient/client.h"
#include "internal/providers/adapter.h"

namespace halyx::providers {

class PlainClient : public PlainHTTPClient, public std::enable_shared_from_this<PlainClient> {
 public:
  // header_timeout bounds the wait for response headers (zero: none).
  explicit PlainClient(httpclient::Options options, std::chrono::nanoseconds header_timeout = {});
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request request) override;
  std::shared_ptr<httpclient::Doer> without_redirects() const override;
  // One exchange without the header deadline.
  errs::Result<httpclient::Response> send(const ctx::Context& c, httpclient::Request request);
  const httpclient::Options& options() const { return options_; }

 private:
  httpclient::Options options_;
  std::chrono::nanoseconds header_timeout_;
  std::shared_ptr<httpclient::Client> client_;
};

// A client over the provider transport (256 idle connections per host, never
// following redirects) with the given response-header timeout.
std::shared_ptr<PlainClient> new_provider_transport_client(std::chrono::nanoseconds header_timeout);

}  // namespace halyx::providers
