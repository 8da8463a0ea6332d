// Private: the listening socket shared between Listener and the server that
// serves it.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "internal/httpserver/server.h"

namespace halyx::httpserver {

struct Listener::Impl {
  std::string network;
  std::string address;  // bound address text
  int family = 0;       // AF_INET or AF_INET6
  int port = 0;

  std::mutex mu;
  int fd = -1;  // owned until a server takes it
  bool closed = false;
  bool taken = false;
  std::function<void()> closer;  // set by the server while it serves the socket

  ~Impl();

  // Hands the socket to a server; closer is called when the listener is
  // closed from outside. Returns -1 when the listener is already closed or
  // served.
  int take(std::function<void()> on_close);
};

}  // namespace halyx::httpserver
