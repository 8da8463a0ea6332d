// Test support: a small HTTPS server on 127.0.0.1 with a self-signed
// certificate made at start (for the name 127.0.0.1), serving fixed replies by
// path. Each connection carries one request and is closed after the reply.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halyx::testing_support {

class TLSServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // Extra header lines ("Location", ...).
    std::vector<std::pair<std::string, std::string>> headers = {};
    // The stated Content-Length; absent: the body's size; -1: none stated
    // (the body ends when the connection closes).
    std::optional<long long> content_length = std::nullopt;
    // When set: the first hold_after bytes of the body go out, then hold runs
    // (blocking this connection, as a stalled or slow server would), then the rest.
    size_t hold_after = 0;
    std::function<void()> hold = nullptr;
  };
  // Asked first with the request head (request line and header fields); no
  // reply falls back to the replies set by path.
  using Handler = std::function<std::optional<Reply>(const std::string& head)>;

  TLSServer();
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // The certificate in PEM, for the client to trust.
  const std::string& certificate_pem() const { return cert_pem_; }

  void set(const std::string& path, Reply reply);
  void set_handler(Handler handler);
  // Every request head, in arrival order.
  std::vector<std::string> requests();
  // How many requests reached a path.
  int hits(const std::string& path);
  // The request line and header fields of the last request to a path.
  std::string last_request(const std::string& path);

 private:
  void accept_loop();
  void serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  std::string cert_pem_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> last_requests_;
  std::vector<std::string> log_;
  Handler handler_;
  std::vector<std::thread> workers_;
};

}  // namespace halyx::testing_support
