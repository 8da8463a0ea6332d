// A page client for tests: "http://page.test/..." goes to a loopback server,
// standing in for name resolution.
#pragma once

#include <string>

#include "internal/httpclient/client.h"

namespace halyx::searchgateway::testfakes {

struct RewritingClient : httpclient::Doer {
  std::string base;
  httpclient::Client inner;
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request req) override {
    if (req.url.starts_with("http://page.test")) req.url = base + req.url.substr(16);
    return inner.Do(c, std::move(req));
  }
};

}  // namespace halyx::searchgateway::testfakes
