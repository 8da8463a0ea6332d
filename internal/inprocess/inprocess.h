// Requests the service sends to itself without a network connection: each one
// is served by the service's own handler chain (authorisation, admission,
// routing, the upstream call) as a client's request would be, and its output
// streams back as an ordinary response.
#pragma once

#include <string>

#include "internal/http/response.h"
#include "internal/httpclient/client.h"

namespace halyx::inprocess {

class Transport : public httpclient::Doer {
 public:
  // token is the service's own access token, sent as the bearer credential so
  // the request passes the same authorisation as a client holding it.
  Transport(http::Handler handler, std::string token);

  // Only the URL's path and query matter. The handler runs on a thread of the
  // request's own; the response comes back as soon as the handler writes its
  // status, and its body streams from the handler's writes. Closing or
  // dropping the body ends the handler's writes and waits for the handler to
  // return; so does a context that ends before the status, which Do returns.
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request req) override;

 private:
  http::Handler handler_;
  std::string token_;
};

}  // namespace halyx::inprocess
