// The HTTP seam every adapter sends through (the project's one outbound
// client interface, httpclient::Doer): building a provider request, the
// response-header deadline used for the cluster and the signing doer of
// Bedrock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/http/header.h"
#include "internal/httpclient/client.h"
#include "internal/providers/bedrock_auth.h"
#include "internal/timex/timex.h"

namespace halyx::providers {

// Builds the outbound request of a provider call; the one place requests are made.
// A request without body has content length 0.
errs::Result<httpclient::Request> newProviderHTTPRequest(
    std::string method, std::string url, std::shared_ptr<http::Body> body, int64_t content_length,
    std::function<errs::Result<std::shared_ptr<http::Body>>()> get_body);

// Waits at most `timeout` for response headers; the body may then stream as
// long as it needs. Closing the body ends the call's context.
class headerTimeoutDoer : public httpclient::Doer {
 public:
  headerTimeoutDoer(std::shared_ptr<httpclient::Doer> client, std::chrono::nanoseconds timeout,
                    std::string timeout_text = "cluster did not send response headers")
      : client_(std::move(client)), timeout_(timeout), timeout_text_(std::move(timeout_text)) {}
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request request) override;

 private:
  std::shared_ptr<httpclient::Doer> client_;
  std::chrono::nanoseconds timeout_;
  std::string timeout_text_;
};

// A body whose close also cancels the call's context.
class cancelOnCloseBody : public http::Body {
 public:
  cancelOnCloseBody(std::shared_ptr<http::Body> body, ctx::CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~cancelOnCloseBody() override;
  errs::Result<size_t> read(char* buf, size_t n) override { return body_->read(buf, n); }
  errs::Status close() override;

 private:
  std::shared_ptr<http::Body> body_;
  ctx::CancelFunc cancel_;
};

// Signs every request with AWS Signature Version 4 before sending it.
class bedrockSigV4Transport : public httpclient::Doer {
 public:
  bedrockSigV4Transport(std::shared_ptr<httpclient::Doer> base, BedrockAuth auth,
                        std::shared_ptr<timex::Clock> clock = nullptr)
      : base_(std::move(base)), auth_(std::move(auth)), clock_(std::move(clock)) {}
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request request) override;

 private:
  std::shared_ptr<httpclient::Doer> base_;
  BedrockAuth auth_;
  std::shared_ptr<timex::Clock> clock_;
};

std::shared_ptr<httpclient::Doer> WrapHTTPDoerWithSigV4(std::shared_ptr<httpclient::Doer> base,
                                                        const BedrockAuth& auth);

// Signs an outgoing request in place with the given payload hash.
errs::Status signSigV4RequestWithHash(httpclient::Request& req, std::string_view payloadHash,
                                      std::string_view accessKeyID, std::string_view secretAccessKey,
                                      std::string_view sessionToken, std::string_view region, std::string_view service,
                                      timex::Time now);
errs::Status SignSigV4Request(httpclient::Request& req, std::string_view body, std::string_view accessKeyID,
                              std::string_view secretAccessKey, std::string_view sessionToken, std::string_view region,
                              std::string_view service, timex::Time now);
errs::Status SignBedrockRequest(httpclient::Request& req, std::string_view body, const BedrockAuth& auth,
                                timex::Time now);
// The payload hash of a request's body; a body without a factory is read
// whole and replaced by an in-memory copy.
errs::Result<std::string> signTransportRequest(httpclient::Request& req);
// Lower-case hex SHA-256 of a stream, read through a 32 KiB buffer.
errs::Result<std::string> hashReader(http::Body& body);

// The shared client used when an adapter is given none.
std::shared_ptr<httpclient::Doer> default_provider_client();

}  // namespace halyx::providers
