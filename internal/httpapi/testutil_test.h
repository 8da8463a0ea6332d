// Test fixtures of the API: a real store in a temporary directory, the server
// behind the real HTTP server on a loopback port, and a plain socket client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/header.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::httpapi::testing {

// The Smart Route "coding": one lane "fast" on laneModel, falling back to
// fallback.
inline domain::RoutePack codingRoutePack(std::string laneModel, std::string fallback) {
  domain::RoutePack pack;
  pack.ID = "rp_coding";
  pack.Slug = "coding";
  pack.Name = "Coding";
  pack.Enabled = true;
  pack.FallbackModelID = std::move(fallback);
  domain::RoutePackRoute lane;
  lane.ID = "fast";
  lane.Name = "Fast";
  lane.TargetModelID = std::move(laneModel);
  pack.Routes.push_back(std::move(lane));
  return pack;
}

// A body that hands its bytes out at most `step` at a time, then `end` (or
// the end of the body), so readers are tested across read boundaries;
// onRead runs before every read.
class SteppedBody : public http::Body {
 public:
  SteppedBody(std::string data, size_t step, errs::Error end = {}, std::function<void()> onRead = {})
      : data_(std::move(data)), step_(step), end_(std::move(end)), onRead_(std::move(onRead)) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    if (onRead_) onRead_();
    if (pos_ == data_.size()) {
      if (end_) return errs::fail(end_);
      return size_t{0};
    }
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  errs::Status close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  errs::Error end_;
  std::function<void()> onRead_;
};

// The shared temporary folder (testing/tempdir), named httpapi-XXXXXX.
class TempDir : public halyx::testing::TempDir {
 public:
  TempDir() : halyx::testing::TempDir("httpapi") {}
};

inline std::shared_ptr<store::SQLiteStore> open_store(const TempDir& dir) {
  auto st = store::SQLiteStore::OpenSQLite(ctx::background(), dir.path() + "/halyx.db");
  if (!st) ADD_FAILURE() << st.error().message();
  return std::make_shared<store::SQLiteStore>(std::move(*st));
}

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  // The server closed the connection after the reply (read to EOF without
  // having asked for it).
  bool closed = false;
  boost::json::value json() const {
    auto v = jsonx::parse(body);
    return v ? *v : boost::json::value();
  }
};

// The server on a loopback port, served by the real HTTP server.
class LiveServer {
 public:
  explicit LiveServer(http::Handler handler) {
    httpserver::Options opts;
    opts.handler = std::move(handler);
    server_ = std::make_unique<httpserver::Server>(std::move(opts));
    auto l = httpserver::listen("tcp4", "127.0.0.1:0");
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    port_ = l->port();
    thread_ = std::thread([this, l = *l] { (void)server_->serve(l); });
  }
  ~LiveServer() {
    (void)server_->close();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

  // Sends one request on a fresh connection and reads the reply. With
  // keep_open the request asks to keep the connection, so `closed` tells
  // whether the server closed it on its own.
  Reply send(const std::string& method, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
             bool keep_open = false) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      ADD_FAILURE() << "connect failed";
      return {};
    }
    // A Host header among the given ones replaces the default.
    bool own_host = std::any_of(headers.begin(), headers.end(),
                                [](const auto& h) { return h.first == "Host" || h.first == "host"; });
    std::string req = method + " " + target + " HTTP/1.1\r\n" + (own_host ? "" : "Host: 127.0.0.1\r\n");
    if (!keep_open) req += "Connection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    size_t off = 0;
    while (off < req.size()) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may stop reading an oversized body
      off += static_cast<size_t>(n);
    }
    Reply reply = read_reply(fd, method == "HEAD", keep_open);
    ::close(fd);
    return reply;
  }

 private:
  static Reply read_reply(int fd, bool head, bool keep_open) {
    std::string data;
    char buf[65536];
    Reply r;
    size_t header_end = std::string::npos;
    int64_t content_length = -1;
    for (;;) {
      if (header_end != std::string::npos) {
        size_t have = data.size() - header_end;
        if (head || (content_length >= 0 && have >= static_cast<size_t>(content_length))) {
          if (!keep_open) break;
          // Complete; see whether the server closes the connection.
          timeval tv{0, 200000};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          r.closed = n == 0;
          break;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        r.closed = true;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        size_t p = data.find("\r\n\r\n");
        if (p == std::string::npos) continue;
        header_end = p + 4;
        std::string head_text = data.substr(0, p);
        size_t line_end = head_text.find("\r\n");
        std::string status_line = head_text.substr(0, line_end);
        r.status = std::stoi(status_line.substr(9, 3));
        size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
        while (pos < head_text.size()) {
          size_t e = head_text.find("\r\n", pos);
          if (e == std::string::npos) e = head_text.size();
          std::string line = head_text.substr(pos, e - pos);
          size_t colon = line.find(':');
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          r.header.add(line.substr(0, colon), value);
          pos = e + 2;
        }
        if (std::string cl = r.header.get("Content-Length"); !cl.empty()) content_length = std::stoll(cl);
        if (r.status == 204 || r.status == 304) content_length = 0;
      }
    }
    if (header_end != std::string::npos) {
      std::string body = data.substr(header_end);
      if (r.header.get("Transfer-Encoding") == "chunked") {
        std::string out;
        size_t p = 0;
        while (p < body.size()) {
          size_t e = body.find("\r\n", p);
          if (e == std::string::npos) break;
          size_t n = std::stoul(body.substr(p, e - p), nullptr, 16);
          if (n == 0) break;
          out += body.substr(e + 2, n);
          p = e + 2 + n + 2;
        }
        body = out;
      }
      r.body = body;
    }
    return r;
  }

  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// One open server-sent event stream on loopback, read as a browser reads it:
// the request goes out at once, and read_until collects the text until what
// the test waits for has arrived.
class EventStreamClient {
 public:
  EventStreamClient(int port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~EventStreamClient() { ::close(fd_); }
  EventStreamClient(const EventStreamClient&) = delete;
  EventStreamClient& operator=(const EventStreamClient&) = delete;

  // True once `want` appears (count times), within 10 s.
  bool read_until(const std::string& want, int count = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (occurrences(want) < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return occurrences(want) >= count;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int occurrences(const std::string& s) const {
    int n = 0;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1)) ++n;
    return n;
  }
  std::string text;

 private:
  int fd_ = -1;
};

}  // namespace halyx::httpapi::testing
