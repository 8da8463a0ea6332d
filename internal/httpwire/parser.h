// HTTP/1.1 message parsing for the server and the client: Beast's parser
// fills the project's own types directly (method, target or status, header
// fields) and hands body bytes to a sink the caller points at its own memory,
// so a body is copied once, from the socket buffer into the reader's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "internal/http/header.h"

namespace halyx::httpwire {

namespace bhttp = boost::beast::http;
using error_code = boost::beast::error_code;
using sv = boost::beast::string_view;

// How a request declares its body, judged once its header is complete.
enum class Framing {
  Ok,
  // Transfer-Encoding whose last coding is not "chunked", next to a
  // Content-Length, chunked twice, or in an HTTP/1.0 request: the body's end
  // cannot be known (400, and the connection is not reused).
  Bad,
  // A coding before "chunked" this server does not decode (501).
  Unsupported,
};

template <bool isRequest>
class Parser final : public bhttp::basic_parser<isRequest> {
 public:
  Parser() = default;

  // The base parser's put, made strict about chunk framing: a chunk-size or
  // trailer line must end in CRLF (the base parser waits for a CR that never
  // comes after a bare LF), and the lines between chunks are bounded. Both
  // fail with bhttp::error::bad_chunk. For requests a header with unsound
  // framing fails with bhttp::error::bad_transfer_encoding (see framing()).
  size_t put(boost::asio::const_buffer in, error_code& ec);

  // Requests: the framing judged when the header completed.
  Framing framing() const { return framing_; }

  // Request line (requests).
  std::string method;
  std::string target;
  // Status line (responses).
  int status = 0;
  std::string reason;
  // 10 or 11.
  int version = 11;
  // Field names in canonical form; for requests the Host field is kept apart.
  http::Header header;
  std::vector<std::string> hosts;

  // Body bytes go to [data, data + cap); once it is full the parser stops
  // with bhttp::error::need_buffer. A sink may lie inside the bytes being
  // parsed (a body read in place): the output never runs ahead of the input.
  void sink_to(char* data, size_t cap) {
    sink_ = data;
    cap_ = cap;
    len_ = 0;
    grow_ = nullptr;
  }
  // Body bytes are appended to out until it holds limit bytes.
  void sink_to(std::string* out, size_t limit) {
    sink_ = nullptr;
    cap_ = 0;
    len_ = 0;
    grow_ = out;
    grow_limit_ = limit;
  }
  void sink_none() { sink_to(static_cast<char*>(nullptr), 0); }
  // Bytes given to a span sink since sink_to.
  size_t sunk() const { return len_; }

 private:
  void on_request_impl(bhttp::verb, sv method_str, sv target_str, int v,
                       error_code&) override;
  void on_response_impl(int code, sv reason_str, int v, error_code&) override;
  void on_field_impl(bhttp::field, sv name, sv value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, sv, error_code&) override {
    // A data chunk follows; after the last one come the trailer lines.
    if (size > 0) at_line_ = false;
  }
  size_t on_chunk_body_impl(std::uint64_t left, sv body, error_code& ec) override {
    size_t k = take(body, ec);
    if (k == left) at_line_ = true;
    return k;
  }
  void on_finish_impl(error_code&) override {}

  size_t take(sv body, error_code& ec);
  // Whether the bytes waiting at a chunk line hold a bare LF or too much.
  static bool bad_line(const char* p, size_t n);

  Framing framing_ = Framing::Ok;
  // Between chunks: the next bytes are a chunk-size line or trailers.
  bool at_line_ = false;

  char* sink_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  std::string* grow_ = nullptr;
  size_t grow_limit_ = 0;
};

extern template class Parser<true>;
extern template class Parser<false>;

using RequestParser = Parser<true>;
using ResponseParser = Parser<false>;

}  // namespace halyx::httpwire
