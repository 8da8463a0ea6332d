// A loopback stand-in for a provider's HTTP API: it records every request
// (method, path, query, headers, body bytes) and answers from a script of
// canned replies, including event streams sent piece by piece.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/header.h"
#include "testing/loopback/loopback.h"

namespace halyx::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string raw_query;
  http::Header header;
  std::string body;
};

struct CannedReply {
  int status = 200;
  http::Header header;
  // Sent at once after the header.
  std::string body;
  // Pieces sent one by one, each flushed after its delay.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  // Wait before the status line and header.
  std::chrono::milliseconds header_delay{0};
  // After the pieces, keep the response open until the client goes away.
  bool hold_open = false;
  // Close the connection without any answer (after header_delay).
  bool drop = false;
};

class FakeProvider {
 public:
  FakeProvider() = default;
  // Served with these server options (limits, timeouts).
  explicit FakeProvider(httpserver::Options options)
      : server_([this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }, std::move(options)) {}
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>"; empty when listening failed (see error()).
  std::string base_url() const { return server_.base_url(); }
  errs::Error error() const { return server_.error(); }
  // Queues a reply; the last one is repeated once the queue runs out.
  void reply(CannedReply r);
  std::vector<RecordedRequest> requests() const;
  // Whether requests are kept for requests() (they are by default); a fake
  // under sustained load keeps none.
  void keep_requests(bool keep);
  // Blocks until at least n requests arrived (or the timeout passed).
  bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void handle(http::ResponseWriter& w, http::Request& r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<CannedReply> replies_;
  CannedReply last_;
  std::vector<RecordedRequest> seen_;
  bool keep_ = true;
  // Last, so that it stops serving before the state above goes away.
  LoopbackServer server_{[this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }};
};

}  // namespace halyx::testing
