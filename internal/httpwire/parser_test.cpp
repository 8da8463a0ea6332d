#include "internal/httpwire/parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "internal/httpwire/buffer.h"

namespace halyx::httpwire {
namespace {

namespace bhttp = boost::beast::http;

// Feeds the message in pieces of `step` bytes and reads its body through a
// span sink of `out` bytes, or in place when `in_place`.
std::string body_of(std::string_view message, size_t step, size_t out, bool in_place, ResponseParser& p) {
  RecvBuffer pending;
  std::string body;
  std::string scratch(out, '\0');
  size_t fed = 0;
  while (!p.is_done()) {
    if (fed < message.size()) {
      size_t k = std::min(step, message.size() - fed);
      if (in_place && pending.empty() && p.is_header_done()) {
        // The bytes land in the reader's buffer and are parsed there.
        std::memcpy(scratch.data(), message.data() + fed, k);
        fed += k;
        error_code ec;
        p.sink_to(scratch.data(), scratch.size());
        size_t used = p.put(boost::asio::const_buffer(scratch.data(), k), ec);
        body.append(scratch.data(), p.sunk());
        if (used < k) pending.append(scratch.data() + used, k - used);
        EXPECT_TRUE(!ec || ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) << ec.message();
        continue;
      }
      pending.append(message.data() + fed, k);
      fed += k;
    }
    error_code ec;
    p.sink_to(scratch.data(), scratch.size());
    size_t used = p.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    pending.consume(used);
    body.append(scratch.data(), p.sunk());
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      ADD_FAILURE() << ec.message();
      break;
    }
    if (used == 0 && p.sunk() == 0 && fed == message.size()) break;
  }
  return body;
}

TEST(Parser, BodiesSurviveAnySplitAndSinkSize) {
  // Line ends inside the data, as in an event stream, are data.
  const std::string payload = "data: The quick brown fox\n\ndata: jumps over the lazy dog\r\n, twice: the quick\n";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Id: 7\r\n\r\n";
  for (size_t i = 0; i < payload.size(); i += 9) {
    std::string piece = payload.substr(i, 9);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  for (const std::string& message : {chunked, sized}) {
    for (size_t step : {1, 3, 10, 1000}) {
      for (size_t out : {1, 5, 4096}) {
        for (bool in_place : {false, true}) {
          for (bool eager : {false, true}) {
            if (in_place && out < step) continue;
            ResponseParser p;
            p.eager(eager);  // not eager: the header is parsed on its own first
            EXPECT_EQ(body_of(message, step, out, in_place, p), payload)
                << "step " << step << " out " << out << " in place " << in_place << " eager " << eager << "\n"
                << message;
            EXPECT_EQ(p.status, 200);
          }
        }
      }
    }
  }
}

TEST(Parser, ChunkLinesMustEndInCrlf) {
  struct Case {
    std::string name;
    std::string body;  // after the header
    bool bad;
  } cases[] = {
      {"sound", "5\r\nhe\nlo\r\n0\r\nX-T: 1\r\n\r\n", false},
      {"bare LF size line", "5\nhello\n0\n\n", true},
      {"bare LF after the data", "5\r\nhello\r\n0\n\n", true},
      {"bare LF trailer", "0\r\nX-T: 1\n\r\n", true},
      {"endless extension", "5;" + std::string(70000, 'a'), true},
  };
  for (const auto& cs : cases) {
    for (size_t step : {1, 7, 100000}) {
      ResponseParser p;
      p.eager(true);
      std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cs.body;
      std::string pending, out(64, '\0');
      error_code ec;
      for (size_t fed = 0; fed < message.size() && !p.is_done();) {
        size_t k = std::min(step, message.size() - fed);
        pending.append(message, fed, k);
        fed += k;
        p.sink_to(out.data(), out.size());
        size_t used = p.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
        if (ec) break;
      }
      if (cs.bad) {
        EXPECT_EQ(ec, bhttp::error::bad_chunk) << cs.name << " step " << step;
      } else {
        EXPECT_FALSE(ec) << cs.name << ": " << ec.message();
        EXPECT_TRUE(p.is_done()) << cs.name << " step " << step;
      }
    }
  }
}

// A chunked body's trailer lines are read past, never added to the head the
// message was routed by (a trailing Host would otherwise appear after the
// checks, and only when the body was read that far).
TEST(Parser, TrailerFieldsStayOutOfTheHead) {
  const std::string request =
      "POST /v1/x HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
      "3\r\nabc\r\n0\r\nHost: b.test\r\nX-A: 2\r\n\r\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nabc\r\n0\r\nX-A: 2\r\n\r\n";
  for (size_t step : {1, 5, 1000}) {
    RequestParser req;
    ResponseParser res;
    std::string req_body, res_body;
    req.eager(true);
    res.eager(true);
    req.sink_to(&req_body, 100);
    res.sink_to(&res_body, 100);
    auto feed = [step](auto& p, const std::string& message) {
      std::string pending;
      error_code ec;
      for (size_t fed = 0; fed < message.size() && !p.is_done();) {
        size_t k = std::min(step, message.size() - fed);
        pending.append(message, fed, k);
        fed += k;
        pending.erase(0, p.put(boost::asio::buffer(pending), ec));
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) break;
      }
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(p.is_done()) << "step " << step;
    };
    feed(req, request);
    feed(res, response);
    EXPECT_EQ(req_body, "abc");
    EXPECT_EQ(req.hosts, (std::vector<std::string>{"a.test"}));
    EXPECT_EQ(req.header.values("Transfer-Encoding"), (std::vector<std::string>{"chunked"}));
    EXPECT_EQ(req.header.values("X-A"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(res_body, "abc");
    EXPECT_EQ(res.header.values("X-A"), (std::vector<std::string>{"1"}));
  }
}

TEST(Parser, RequestsKeepHostApartAndFieldsInOrder) {
  RequestParser p;
  std::string req = "POST /v1/x?q=1 HTTP/1.1\r\nhost: a.test\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 3\r\n\r\nabc";
  std::string body;
  p.eager(true);
  p.sink_to(&body, 2);  // a growing sink with a limit
  error_code ec;
  size_t used = p.put(boost::asio::buffer(req), ec);
  EXPECT_EQ(ec, bhttp::error::need_buffer);
  EXPECT_EQ(body, "ab");
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.target, "/v1/x?q=1");
  EXPECT_EQ(p.version, 11);
  ASSERT_EQ(p.hosts.size(), 1u);
  EXPECT_EQ(p.hosts[0], "a.test");
  EXPECT_EQ(p.header.values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(p.header.has("Host"));
  p.sink_to(&body, 10);
  p.put(boost::asio::buffer(req.data() + used, req.size() - used), ec);
  EXPECT_EQ(body, "abc");
  EXPECT_TRUE(p.is_done());
}

}  // namespace
}  // namespace halyx::httpwire
