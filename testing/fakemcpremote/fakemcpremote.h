// A remote MCP server on a loopback port for tests: the modern stateless
// protocol (server/discover lists "2026-07-28") or, in session mode, the
// session protocol (initialize, then requests with Mcp-Session-Id), answering
// in JSON or as an event stream. It records the headers of every request.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/header.h"
#include "testing/loopback/loopback.h"

namespace halyx::testing {

class FakeMCPRemote {
 public:
  struct Options {
    bool modern = true;
    // Answers as "text/event-stream" with a notification before the reply.
    bool sse = false;
    // Every request is answered with this status and no body (0: none).
    int status = 0;
    // Every request is redirected here (empty: none).
    std::string redirect;
  };
  explicit FakeMCPRemote(Options options);
  std::string url() const { return server_->base_url() + "/mcp"; }
  // The headers of every request so far, in order.
  std::vector<http::Header> requests();

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  Options options_;
  std::mutex mu_;
  std::vector<http::Header> seen_;
  // Last: closed (and its handlers finished) before the members above go.
  std::optional<LoopbackServer> server_;
};

}  // namespace halyx::testing
