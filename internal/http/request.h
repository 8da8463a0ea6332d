// An HTTP request as a handler receives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/http/body.h"
#include "internal/http/header.h"
#include "internal/http/url.h"

namespace halyx::http {

struct Request {
  std::string method = "GET";
  // The request target as sent ("/v1/models?limit=5", "*", or an absolute URL).
  std::string target;
  // The path of the target with percent-escapes decoded ("/a b" for "/a%20b").
  std::string path;
  // The query without "?", still escaped.
  std::string raw_query;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  // Request header fields; the Host field is moved to `host`.
  Header header;
  // The Host header (or the host of an absolute target).
  std::string host;
  // The peer as "ip:port" ("[::1]:51234" for IPv6).
  std::string remote_addr;
  // Declared body length; -1 when unknown (chunked).
  int64_t content_length = 0;
  // Never null; an empty body when the request has none.
  std::shared_ptr<Body> body = empty_body();
  // Ends when the client goes away, the handler returns or the server is
  // closed.
  ctx::Context context;

  // A value captured by a route pattern ("{id}"), or "".
  std::string path_value(std::string_view name) const;
  void set_path_value(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& path_values() const { return path_values_; }

  // The parsed query; malformed pairs are skipped.
  Values query() const;
  // The first value of a query parameter, or "".
  std::string query_value(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// Splits a request target into its decoded path and raw query. Fails for a
// malformed target (a bad escape, or neither an origin-form path, "*", nor an
// absolute URL); for an absolute URL `host` receives its authority.
struct ParsedTarget {
  std::string path;
  std::string raw_query;
  std::string host;
};
errs::Result<ParsedTarget> parse_target(std::string_view target);

}  // namespace halyx::http
