// The HTTP server under the loopback fakes of outside programs: one handler
// served from a free port on 127.0.0.1 by its own thread until destruction.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/errs/errs.h"
#include "internal/http/response.h"
#include "internal/httpserver/server.h"

namespace halyx::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler handler);
  // With server options (limits, timeouts); their handler is replaced.
  LoopbackServer(http::Handler handler, httpserver::Options options);
  // Closes the server and waits for running handlers, so a fake that holds
  // this as its last member is never called into while it is destroyed.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>"; empty when listening failed (see error()).
  std::string base_url() const { return base_url_; }
  errs::Error error() const { return error_; }

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::string base_url_;
  errs::Error error_;
  std::thread serve_;
};

// A loopback TCP port that was free a moment ago (nothing listens on it now).
int unused_loopback_port();

}  // namespace halyx::testing
