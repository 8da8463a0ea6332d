// The single place a JSON adapter turns a provider request into one HTTP call.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/providers/transport.h"
#include "internal/providers/types.h"
#include "internal/providers/upstream.h"

namespace halyx::providers {

// The adapter's authentication step on the outgoing request.
using AuthStep = std::function<void(httpclient::Request&)>;

// Builds the body (model id spliced in, or the mutator run on a decoded copy),
// joins the URL, sets the common headers and sends through client. An upstream
// error status is a normal result; the body is returned unread.
errs::Result<Response> invokeJSON(const ctx::Context& c, const std::shared_ptr<httpclient::Doer>& client,
                                  const Request& request, std::string_view baseURL, std::string_view path,
                                  const AuthStep& setAuth, const BodyMutator& mutateBody);

}  // namespace halyx::providers
