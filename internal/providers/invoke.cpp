#include "internal/providers/invoke.h"

#include "internal/http/shared_body.h"
#include "internal/requestid/requestid.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

using BodyFactory = std::function<errs::Result<std::shared_ptr<http::Body>>()>;

std::shared_ptr<http::Body> body_over(std::shared_ptr<const std::string> bytes) {
  return http::shared_string_body(std::move(bytes));
}

BodyFactory factory_over(std::shared_ptr<const std::string> bytes) {
  return [bytes]() -> errs::Result<std::shared_ptr<http::Body>> { return body_over(bytes); };
}

}  // namespace

errs::Result<Response> invokeJSON(const ctx::Context& c, const std::shared_ptr<httpclient::Doer>& client,
                                  const Request& request, std::string_view baseURL, std::string_view path,
                                  const AuthStep& setAuth, const BodyMutator& mutateBody) {
  auto method = upstreamMethod(request);
  if (!method) return errs::fail(method.error());

  std::shared_ptr<http::Body> body;
  int64_t content_length = 0;
  BodyFactory get_body;
  std::string content_type;
  if (!request.ContentType.empty()) {
    content_type = request.ContentType;
    if (request.RawBodyReader) {
      body = request.RawBodyReader;
      content_length = -1;
    } else {
      auto bytes = request.RawBody.shared();
      body = body_over(bytes);
      content_length = static_cast<int64_t>(bytes->size());
      get_body = factory_over(bytes);
    }
  } else if (!textfmt::trim_space(request.Body.view()).empty()) {
    errs::Result<Bytes> built;
    if (mutateBody || !request.BodyObject) {
      std::function<void(JSON&)> m;
      if (mutateBody)
        m = [&](JSON& decoded) {
          Request copy = request;
          mutateBody(copy, decoded);
        };
      auto encoded = bodyWithUpstreamModelAndMutator(request.Body.view(), m, request.Model);
      if (!encoded) return errs::fail(encoded.error());
      built = Bytes(std::move(*encoded));
    } else {
      built = bodyWithUpstreamModelRawObject(request.Body, *request.BodyObject, request.Model);
    }
    if (!built) return errs::fail(built.error());
    // A body the upstream model did not change goes out from the caller's buffer.
    auto bytes = built->shared();
    body = body_over(bytes);
    content_length = static_cast<int64_t>(bytes->size());
    get_body = factory_over(bytes);
    content_type = "application/json";
  }

  auto url = joinEndpoint(baseURL, path, request.RawQuery);
  if (!url) return errs::fail(url.error());

  auto req = newProviderHTTPRequest(*method, std::move(*url), body, content_length, std::move(get_body));
  if (!req) return errs::fail(errs::wrap(req.error(), "create upstream request"));

  if (!content_type.empty()) req->header.set("Content-Type", content_type);
  requestid::SetHeader(&req->header, request.RequestID);
  if (setAuth) setAuth(*req);
  setOpenCodeHeaders(req->header, request.OpenCodeSessionID, request.Provider);
  setProviderDiagnosticHeader(&req->header, request.Provider.Kind, request.RequestID);
  if (request.Provider.Kind == domain::ProviderKindHalyx)
    req->header.set(kHopHeader, std::to_string(request.HopCount + 1));

  auto response = client->Do(c, std::move(*req));
  if (!response) return errs::fail(errs::wrap(response.error(), "send upstream request"));
  return Response{response->status, std::move(response->header), std::move(response->body)};
}

}  // namespace halyx::providers
