// Helpers the flow and the token grants share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"

namespace halyx::tooloauth {

// application/x-www-form-urlencoded: unreserved bytes kept, others %XX.
std::string formEscape(std::string_view s);
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values);
// n random bytes as unpadded base64url.
errs::Result<std::string> randomToken(size_t n);

// One request to an OAuth endpoint: a redirect is refused rather than
// followed, and the answer is read up to maxOAuthResponseBytes.
struct EndpointAnswer {
  int status = 0;
  std::string body;
};
errs::Result<EndpointAnswer> callEndpoint(httpclient::Doer& http, const ctx::Context& c, httpclient::Request req);

}  // namespace halyx::tooloauth
