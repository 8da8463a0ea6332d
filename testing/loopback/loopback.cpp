#include "testing/loopback/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halyx::testing {

LoopbackServer::LoopbackServer(http::Handler handler) : LoopbackServer(std::move(handler), httpserver::Options{}) {}

LoopbackServer::LoopbackServer(http::Handler handler, httpserver::Options opts) {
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

int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace halyx::testing
