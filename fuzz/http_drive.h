// Drives the HTTP/1.1 message parser the way the server and the client feed
// it: bytes arrive in pieces, what the parser did not take is presented again
// with the next piece, and body bytes go to a bounded sink. The outcome must
// not depend on where the pieces were cut.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/httpwire/parser.h"

namespace halyx::fuzz {

struct HttpOutcome {
  bool header_done = false;
  bool done = false;
  bool failed = false;
  std::string method, target, reason;
  int status = 0;
  int version = 0;
  std::vector<http::Header::Entry> fields;
  std::vector<std::string> hosts;
  std::string body;
  friend bool operator==(const HttpOutcome&, const HttpOutcome&) = default;
};

// Feeds `wire` in pieces of the given sizes (cycled; 0 means all that is
// left). `setup` sets the limits the reader uses; `at_eof` runs when the
// input ends with the message unfinished.
template <bool isRequest, class Setup>
HttpOutcome drive_http(std::string_view wire, const std::vector<size_t>& pieces, Setup setup, bool eof_ends_body,
                       size_t body_limit) {
  httpwire::Parser<isRequest> p;
  setup(p);
  HttpOutcome out;
  p.sink_to(&out.body, body_limit);
  std::string pending;
  size_t fed = 0, k = 0;
  for (;;) {
    if (fed < wire.size()) {
      size_t want = pieces.empty() ? 0 : pieces[k++ % pieces.size()];
      if (want == 0) want = wire.size() - fed;
      want = std::min(want, wire.size() - fed);
      pending.append(wire.substr(fed, want));
      fed += want;
    }
    httpwire::error_code ec;
    size_t used = p.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    HALYX_FUZZ_CHECK(used <= pending.size());
    pending.erase(0, used);
    if (ec == boost::beast::http::error::need_buffer) break;  // the body sink is full
    if (ec && ec != boost::beast::http::error::need_more) {
      out.failed = true;
      break;
    }
    if (p.is_done()) break;
    if (fed == wire.size() && (ec == boost::beast::http::error::need_more || used == 0)) {
      if (eof_ends_body && p.is_header_done()) {
        httpwire::error_code eof;
        p.put_eof(eof);
        if (eof) out.failed = true;
      }
      break;
    }
  }
  out.header_done = p.is_header_done();
  out.done = p.is_done();
  if (out.header_done) {
    out.method = p.method;
    out.target = p.target;
    out.reason = p.reason;
    out.status = p.status;
    out.version = p.version;
    out.fields = p.header.entries();
    out.hosts = p.hosts;
    // Field names are tokens and values carry no line breaks: nothing a
    // handler copies into a reply can split it.
    for (const auto& [name, value] : out.fields) {
      HALYX_FUZZ_CHECK(!name.empty());
      HALYX_FUZZ_CHECK(name.find_first_of(" \t\r\n:") == std::string::npos);
      HALYX_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    }
    HALYX_FUZZ_CHECK(out.version == 10 || out.version == 11);
  }
  HALYX_FUZZ_CHECK(out.body.size() <= body_limit);
  return out;
}

// The same bytes read whole and read in pieces. The base parser checks a line
// as far as it has it, so a malformed message still incomplete at the end of
// the input can be refused when read whole and merely wait for more when read
// in pieces; once both have settled (complete or refused) they agree, and a
// message read successfully either way reads the same both ways.
inline void check_same_outcome(const HttpOutcome& whole, const HttpOutcome& cut) {
  if (whole.done && !whole.failed) HALYX_FUZZ_CHECK(whole == cut);
  if (cut.done && !cut.failed) HALYX_FUZZ_CHECK(whole == cut);
  if (whole.failed && cut.failed) HALYX_FUZZ_CHECK(whole.header_done == cut.header_done);
  if (whole.header_done && cut.header_done) {
    HALYX_FUZZ_CHECK(whole.method == cut.method && whole.target == cut.target && whole.status == cut.status &&
                     whole.reason == cut.reason && whole.version == cut.version && whole.fields == cut.fields &&
                     whole.hosts == cut.hosts);
    const auto& shorter = whole.body.size() < cut.body.size() ? whole.body : cut.body;
    const auto& longer = whole.body.size() < cut.body.size() ? cut.body : whole.body;
    HALYX_FUZZ_CHECK(longer.compare(0, shorter.size(), shorter) == 0);
  }
}

// Piece sizes taken from the first bytes of the input.
inline std::vector<size_t> piece_sizes(Input& in) {
  std::vector<size_t> sizes;
  uint8_t n = in.take() % 4;
  for (uint8_t i = 0; i < n; ++i) sizes.push_back(in.take() % 64 + 1);
  return sizes;
}

}  // namespace halyx::fuzz
