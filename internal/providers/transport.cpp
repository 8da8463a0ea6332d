#include "internal/providers/transport.h"

#include <atomic>

#include <boost/url/parse.hpp>

#include "internal/hashing/hashing.h"
#include "internal/providers/sigv4.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

errs::Result<httpclient::Request> newProviderHTTPRequest(
    std::string method, std::string url, std::shared_ptr<http::Body> body, int64_t content_length,
    std::function<errs::Result<std::shared_ptr<http::Body>>()> get_body) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return errs::fail(errs::errorf("parse {}: {}", textfmt::quote(url), parsed.error().message()));
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body_stream = std::move(body);
  req.content_length = req.body_stream ? content_length : 0;
  req.get_body = std::move(get_body);
  return req;
}

// ---- response-header deadline

cancelOnCloseBody::~cancelOnCloseBody() {
  if (cancel_) cancel_();
}

errs::Status cancelOnCloseBody::close() {
  auto st = body_->close();
  if (cancel_) cancel_();
  return st;
}

errs::Result<httpclient::Response> headerTimeoutDoer::Do(const ctx::Context& c, httpclient::Request request) {
  auto [call, cancel] = ctx::with_cancel(c);
  // 0 waiting, 1 headers received, 2 timed out; one compare-and-swap from 0 decides.
  auto flag = std::make_shared<std::atomic<int>>(0);
  auto [timer, stop_timer] = ctx::with_timeout(ctx::background(), timeout_);
  ctx::Registration watch = timer.on_done([flag, cancel = cancel] {
    int waiting = 0;
    if (flag->compare_exchange_strong(waiting, 2)) cancel();
  });

  auto response = client_->Do(call, std::move(request));

  int waiting = 0;
  if (flag->compare_exchange_strong(waiting, 1)) {
    watch.reset();
    stop_timer();
  }
  if (flag->load() == 2) {
    if (response && response->body) (void)response->body->close();
    cancel();
    return errs::fail(errs::errorf("{}: {}", timeout_text_, ctx::ErrDeadlineExceeded));
  }
  if (!response) {
    cancel();
    return errs::fail(response.error());
  }
  if (response->body) {
    response->body = std::make_shared<cancelOnCloseBody>(std::move(response->body), cancel);
    return std::move(*response);
  }
  cancel();
  return errs::fail("cluster returned no response body");
}

// ---- SigV4 signing doer

errs::Result<std::string> hashReader(http::Body& body) {
  hashing::Sha256 digest;
  std::string buf(32 * 1024, '\0');
  while (true) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return errs::fail(n.error());
    if (*n == 0) break;
    digest.update(std::string_view(buf.data(), *n));
  }
  return hashing::hex(digest.finish());
}

errs::Result<std::string> signTransportRequest(httpclient::Request& req) {
  if (!req.body_stream && !req.get_body) return hashing::sha256_hex(req.body);
  if (req.get_body) {
    auto copy = req.get_body();
    if (!copy) return errs::fail(copy.error());
    if (!*copy) return hashing::sha256_hex("");
    auto hash = hashReader(**copy);
    (void)(*copy)->close();
    return hash;
  }
  auto data = http::read_all(*req.body_stream);
  (void)req.body_stream->close();
  if (!data) return errs::fail(data.error());
  auto bytes = std::make_shared<const std::string>(std::move(*data));
  req.body_stream = http::string_body(*bytes);
  req.get_body = [bytes]() -> errs::Result<std::shared_ptr<http::Body>> { return http::string_body(*bytes); };
  req.content_length = static_cast<int64_t>(bytes->size());
  return hashing::sha256_hex(*bytes);
}

errs::Status signSigV4RequestWithHash(httpclient::Request& req, std::string_view payloadHash,
                                      std::string_view accessKeyID, std::string_view secretAccessKey,
                                      std::string_view sessionToken, std::string_view region, std::string_view service,
                                      timex::Time now) {
  auto u = boost::urls::parse_uri(req.url);
  if (!u) return errs::fail(errs::errorf("parse {}: {}", textfmt::quote(req.url), u.error().message()));
  SigV4Input in;
  in.method = req.method;
  in.host = std::string(u->encoded_host_and_port());
  in.decoded_path = u->path();
  in.raw_query = std::string(u->encoded_query());
  in.payload_hash = std::string(payloadHash);
  in.access_key_id = std::string(accessKeyID);
  in.secret_access_key = std::string(secretAccessKey);
  in.session_token = std::string(textfmt::trim_space(sessionToken));
  in.region = std::string(region);
  in.service = std::string(service);
  in.now = now;
  auto signed_headers = sigv4_sign(in);
  req.header.del("Authorization");
  req.header.set("X-Amz-Date", signed_headers.amz_date);
  if (!in.session_token.empty())
    req.header.set("X-Amz-Security-Token", in.session_token);
  else
    req.header.del("X-Amz-Security-Token");
  req.header.set("Authorization", signed_headers.authorization);
  return {};
}

errs::Status SignSigV4Request(httpclient::Request& req, std::string_view body, std::string_view accessKeyID,
                              std::string_view secretAccessKey, std::string_view sessionToken, std::string_view region,
                              std::string_view service, timex::Time now) {
  return signSigV4RequestWithHash(req, hashing::sha256_hex(body), accessKeyID, secretAccessKey, sessionToken, region, service,
                                  now);
}

errs::Status SignBedrockRequest(httpclient::Request& req, std::string_view body, const BedrockAuth& auth,
                                timex::Time now) {
  return SignSigV4Request(req, body, auth.AWS.AccessKeyID, auth.AWS.SecretAccessKey, auth.AWS.SessionToken,
                          auth.Region, auth.Service, now);
}

errs::Result<httpclient::Response> bedrockSigV4Transport::Do(const ctx::Context& c, httpclient::Request request) {
  // The request is this call's own copy: the caller's headers never see the signature.
  timex::Time now = clock_ ? clock_->now() : timex::now();
  auto hash = signTransportRequest(request);
  if (!hash) return errs::fail(hash.error());
  if (auto st = signSigV4RequestWithHash(request, *hash, auth_.AWS.AccessKeyID, auth_.AWS.SecretAccessKey,
                                         auth_.AWS.SessionToken, auth_.Region, auth_.Service, now);
      !st)
    return errs::fail(st.error());
  auto base = base_ ? base_ : default_provider_client();
  return base->Do(c, std::move(request));
}

std::shared_ptr<httpclient::Doer> WrapHTTPDoerWithSigV4(std::shared_ptr<httpclient::Doer> base,
                                                        const BedrockAuth& auth) {
  return std::make_shared<bedrockSigV4Transport>(std::move(base), auth);
}

}  // namespace halyx::providers
