#include "testing/tlsserver/tlsserver.h"

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace halyx::testing_support {

namespace {

void check(bool ok) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

TLSServer::TLSServer() {
  // A client may close a connection while its reply is still going out.
  ::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand()) + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Each server names itself apart, so a client trusting several of them
  // finds the right certificate by subject.
  static std::atomic<int> servers{0};
  const std::string org = fmt::format("test server {}", ++servers);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(ext != nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert, key, EVP_sha256()) > 0);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  cert_pem_.assign(data, static_cast<size_t>(len));
  BIO_free(bio);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr);
  check(SSL_CTX_use_certificate(ctx, cert) == 1);
  check(SSL_CTX_use_PrivateKey(ctx, key) == 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  check(::listen(listen_fd_, 64) == 0);
  socklen_t alen = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &alen);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TLSServer::~TLSServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TLSServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

void TLSServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void TLSServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<std::string> TLSServer::requests() {
  std::lock_guard lock(mu_);
  return log_;
}

int TLSServer::hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

std::string TLSServer::last_request(const std::string& path) {
  std::lock_guard lock(mu_);
  return last_requests_[path];
}

void TLSServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TLSServer::serve(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // A request body is read to its end before the reply, so that closing
    // the connection does not reset it under a client still sending.
    if (size_t end = req.find("\r\n\r\n"); end != std::string::npos) {
      std::string lower_head = req.substr(0, end);
      for (auto& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t at = lower_head.find("\r\ncontent-length:"); at != std::string::npos) {
        size_t length = std::strtoull(lower_head.c_str() + at + 17, nullptr, 10);
        while (req.size() - (end + 4) < length) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
      }
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : req.find(' ', sp1 + 1);
    std::string path = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404, "not found\n"};
    const std::string head = req.substr(0, req.find("\r\n\r\n"));
    Handler handler;
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      last_requests_[path] = head;
      log_.push_back(head);
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
      handler = handler_;
    }
    if (handler) {
      if (auto r = handler(head)) reply = std::move(*r);
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, status_text(reply.status));
    long long length = reply.content_length.value_or(static_cast<long long>(reply.body.size()));
    if (length >= 0) out += fmt::format("Content-Length: {}\r\n", length);
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    out += "Connection: close\r\n\r\n";
    const size_t held_at = reply.hold ? out.size() + std::min(reply.hold_after, reply.body.size()) : std::string::npos;
    out += reply.body;
    for (size_t off = 0; off < out.size();) {
      size_t end = off < held_at ? std::min(out.size(), held_at) : out.size();
      if (off == held_at) {
        reply.hold();
        end = out.size();
      }
      int n = SSL_write(ssl, out.data() + off, static_cast<int>(std::min<size_t>(end - off, 1 << 20)));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace halyx::testing_support
