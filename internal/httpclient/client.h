// Outbound HTTP/1.1 over TCP and TLS.
//
// A response body is read from the connection as the caller reads it, so long
// streams (model output) arrive piece by piece. Reading the body to its end or
// closing it gives the connection back for reuse. Errors read like
// `Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused`
// and keep their causes: context errors (ctx::ErrCanceled,
// ctx::ErrDeadlineExceeded) and system error numbers stay identifiable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/http/header.h"

namespace halyx::httpclient {

// The peer's certificate was refused; the message goes on with the reason
// ("tls: failed to verify certificate: x509: self-signed certificate").
inline const errs::Error& ErrCertificateVerify = errs::sentinel("tls: failed to verify certificate");
// Redirects were followed as far as they may be.
inline const errs::Error& ErrTooManyRedirects = errs::sentinel("stopped after 10 redirects");

struct Request {
  std::string method = "GET";
  std::string url;
  http::Header header;
  // The body, when body_stream is not set.
  std::string body;
  // A body read to its end while it is sent; with content_length -1 it goes
  // out in chunks. A streamed body cannot be sent again, so 307/308 redirects
  // of such a request are returned as they are.
  std::shared_ptr<http::Body> body_stream;
  int64_t content_length = -1;
  // Produces a fresh copy of body_stream, for a doer that must read the body
  // before it goes out (request signing hashes it); may be empty. The client
  // itself never calls it.
  std::function<errs::Result<std::shared_ptr<http::Body>>()> get_body;
};

struct Response {
  int status = 0;
  std::string status_text;  // "200 OK"
  std::string proto;        // "HTTP/1.1"
  http::Header header;
  // Declared body length; -1 when unknown.
  int64_t content_length = -1;
  // Never null. Read it to its end or close it to release the connection.
  std::shared_ptr<http::Body> body;
  // The URL that answered (after redirects).
  std::string url;
};

enum class Redirects {
  // Up to 10 redirects: 301/302/303 turn POST (303: anything but HEAD) into a
  // GET without body; 307/308 repeat the method and body.
  Follow,
  // A 3xx reply is returned as it is, with its body.
  DontFollow,
};

struct TLSOptions {
  // PEM certificates trusted in addition to the system's trust store.
  std::string extra_ca_pem;
  // Accept any certificate and name. Only for peers that cannot be verified.
  bool insecure_skip_verify = false;
};

struct Options {
  // Limit for the whole exchange, reading the body included; zero: none.
  std::chrono::nanoseconds timeout{0};
  Redirects redirects = Redirects::Follow;
  TLSOptions tls;
  // Sent as User-Agent unless the request sets one; empty: none.
  std::string user_agent;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(10);
  // Kept-alive connections unused for this long are closed.
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  int max_idle_conns_per_host = 2;
  // Asked before each connection attempt with the network ("tcp4"/"tcp6") and
  // the resolved "ip:port"; an error refuses that address.
  std::function<errs::Status(std::string_view network, std::string_view address)> dial_check;
};

// Anything that performs HTTP exchanges; components take this so tests can
// hand in fakes.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual errs::Result<Response> Do(const ctx::Context& c, Request req) = 0;
};

class Client : public Doer {
 public:
  explicit Client(Options options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  errs::Result<Response> Do(const ctx::Context& c, Request req) override;
  void close_idle_connections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A GET of url.
errs::Result<Response> get(Doer& d, const ctx::Context& c, std::string url);
// Reads the body to its end (failing with http::ErrBodyTooLarge past limit)
// and closes it.
errs::Result<std::string> read_body(Response& r, size_t limit = http::kNoLimit);

}  // namespace halyx::httpclient
