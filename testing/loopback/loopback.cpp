#include "testing/loopback/loopback.h"

namespace halyx::testing {

LoopbackServer::LoopbackServer(http::Handler handler) {
  httpserver::Options opts;
  opts.handler = std::move(handler);
  server_ = std::make_unique<httpserver::Server>(std::move(opts));
  auto listener = httpserver::listen("tcp", "127.0.0.1:0");
  if (!listener) {
    error_ = listener.error();
    return;
  }
  base_url_ = "http://" + listener->address();
  serve_ = std::thread([this, l = *listener] { (void)server_->serve(l); });
}

LoopbackServer::~LoopbackServer() {
  if (!serve_.joinable()) return;
  (void)server_->close();
  serve_.join();
  server_.reset();
}

}  // namespace halyx::testing
