#include "internal/httpclient/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/http/response.h"
#include "internal/httpwire/buffer.h"
#include "internal/httpwire/parser.h"
#include "internal/httpwire/socket.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::httpclient {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using namespace std::chrono_literals;
using httpwire::Clock;
using httpwire::kNoDeadline;

// Named rather than anonymous: Client::Impl holds these types as members.
namespace client_detail {

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;
// What is read of a redirect's body so its connection can be reused.
constexpr size_t kMaxRedirectDrain = 2048;
// The least room a read from a socket asks for; it takes what the buffer has.
constexpr size_t kReadSize = 2048;

using SslCtx = std::shared_ptr<SSL_CTX>;

// "Get", "Post": the operation name of an error.
std::string error_op(std::string_view method) {
  std::string out = textfmt::ascii_lower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The URL as shown in errors: a password replaced by "xxxxx".
std::string redacted(const urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  urls::url copy(u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

struct Target {
  urls::url url;
  bool tls = false;
  std::string host;       // name or address, without brackets
  std::string port;       // explicit or the scheme's default
  std::string authority;  // Host header: host[:port] as written
  std::string key;        // pool key
  std::string request_uri;
};

errs::Result<Target> make_target(urls::url u) {
  Target t;
  std::string scheme = textfmt::ascii_lower(u.scheme());
  if (scheme.empty()) return errs::fail("unsupported protocol scheme \"\"");
  if (scheme != "http" && scheme != "https") {
    return errs::fail(fmt::format("unsupported protocol scheme {}", textfmt::quote(scheme)));
  }
  t.tls = scheme == "https";
  if (u.host_type() == urls::host_type::ipv6) {
    t.host = std::string(u.host_address());
  } else {
    t.host = std::string(u.host());
  }
  if (t.host.empty()) return errs::fail("http: no Host in request URL");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.authority = std::string(u.encoded_host_and_port());
  if (u.has_port() && u.port().empty()) t.authority.pop_back();  // "host:" → "host"
  t.key = fmt::format("{}://{}:{}", scheme, t.host, t.port);
  t.request_uri = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    t.request_uri += '?';
    t.request_uri += std::string(u.encoded_query());
  }
  t.url = std::move(u);
  return t;
}

errs::Result<urls::url> parse_url(std::string_view text) {
  auto r = urls::parse_uri(text);
  if (!r) return errs::fail(fmt::format("parse {}: {}", textfmt::quote(text), r.error().message()));
  urls::url u(*r);
  u.remove_fragment();
  return u;
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The addresses to try for a host: an address literal as it is, a name
// through the system's resolver.
errs::Result<std::vector<sockaddr_storage>> resolve(const std::string& host, const std::string& port) {
  std::vector<sockaddr_storage> out;
  int portnum = 0;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), portnum);
  bool numeric_port = pec == std::errc() && pe == port.data() + port.size() && portnum >= 0 && portnum <= 65535;
  sockaddr_storage ss{};
  if (numeric_port) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<uint16_t>(portnum));
      out.push_back(ss);
      return out;
    }
    if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<uint16_t>(portnum));
      out.push_back(ss);
      return out;
    }
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return errs::fail(errs::New(fmt::format("dial tcp: lookup {}: no such host", host)));
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage one{};
    std::memcpy(&one, ai->ai_addr, ai->ai_addrlen);
    out.push_back(one);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return errs::fail(errs::New(fmt::format("dial tcp: lookup {}: no such host", host)));
  return out;
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  const char* r = ERR_reason_error_string(e);
  return r ? std::string(r) : fmt::format("error {}", e);
}

// One connection to a host. Its I/O runs on the thread of the exchange that
// uses it; abort (from any thread) shuts the socket down, which ends any wait
// on it at once. The descriptor is closed only when the last holder lets go.
struct PConn {
  PConn(std::string k, SslCtx ctx) : key(std::move(k)), ssl_ctx(std::move(ctx)) {}
  ~PConn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  PConn(const PConn&) = delete;
  PConn& operator=(const PConn&) = delete;

  std::string key;
  SslCtx ssl_ctx;
  std::string remote;
  std::string local;
  Clock::time_point idle_since;

  std::mutex mu;
  int fd = -1;
  bool aborted = false;

  // The exchange's.
  SSL* ssl = nullptr;
  httpwire::RecvBuffer buf;
  std::optional<httpwire::ResponseParser> parser;
  bool broken = false;
  // A malformed body met after bytes that one read hands out: the next read
  // reports it.
  errs::Error body_err;

  void abort() {
    std::lock_guard lock(mu);
    aborted = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  bool is_aborted() {
    std::lock_guard lock(mu);
    return aborted;
  }

  // A kept-alive connection the server has closed (or sent something
  // unasked on) reads as ready.
  bool looks_alive() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  errs::Error net_error(std::string_view op, int err) {
    if (err == 0) return errs::New(fmt::format("{} tcp {}->{}: i/o timeout", op, local, remote));
    return errs::errorf("{} tcp {}->{}: {}", op, local, remote, errs::from_errno(err, op));
  }

  errs::Status connect(const Target& t, const Options& opts);
  errs::Status handshake(const Target& t, const Options& opts);
  // Reads what is there (waiting for at least one byte); 0 at the end of the
  // stream.
  errs::Result<size_t> read_some(char* p, size_t n);
  errs::Status write_all(std::string_view a, std::string_view b = {}, std::string_view c = {});

  struct Head {
    unsigned status = 0;
    std::string reason;
    unsigned version = 11;
    http::Header header;
    int64_t content_length = -1;
    bool done = false;
    // Nothing of a reply arrived before the failure (a stale kept-alive
    // connection).
    bool nothing_read = false;
  };
  errs::Result<Head> read_head(bool head_request);
  // Bytes of the body; 0 at its end.
  errs::Result<size_t> read_body(char* out, size_t n);
  // Whole, kept alive by the server, and not cut from outside meanwhile.
  bool reusable() { return !broken && parser && parser->is_done() && parser->keep_alive() && !is_aborted(); }
};

errs::Status PConn::connect(const Target& t, const Options& opts) {
  auto addrs = resolve(t.host, t.port);
  if (is_aborted()) return errs::fail(errs::New("dial canceled"));
  if (!addrs) return errs::fail(addrs.error());
  errs::Error first;
  for (const auto& ss : *addrs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    std::string addr = httpwire::sockaddr_text(sa);
    std::string network = ss.ss_family == AF_INET ? "tcp4" : "tcp6";
    if (opts.dial_check) {
      auto ok = opts.dial_check(network, addr);
      if (!ok) {
        if (!first) first = errs::errorf("dial tcp {}: {}", addr, ok.error());
        continue;
      }
    }
    int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      if (!first) first = errs::errorf("dial tcp {}: {}", addr, errs::from_errno(errno, "socket"));
      continue;
    }
    {
      std::lock_guard lock(mu);
      if (aborted) {
        ::close(s);
        return errs::fail(errs::New("dial canceled"));
      }
      if (fd >= 0) ::close(fd);
      fd = s;
    }
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int err = 0;
    if (::connect(s, sa, len) != 0) {
      err = errno;
      if (err == EINPROGRESS || err == EINTR) {
        int r = httpwire::wait_fd(s, POLLOUT, httpwire::deadline_after(opts.connect_timeout));
        if (r == 0) {
          err = ETIMEDOUT;
        } else {
          socklen_t el = sizeof err;
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
        }
      }
    }
    if (is_aborted()) return errs::fail(errs::New("dial canceled"));
    if (err == 0) {
      remote = addr;
      local = httpwire::local_text(s);
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      return t.tls ? handshake(t, opts) : errs::Status{};
    }
    if (!first) {
      if (err == ETIMEDOUT) {
        first = errs::New(fmt::format("dial tcp {}: i/o timeout", addr));
      } else {
        first = errs::errorf("dial tcp {}: {}", addr, errs::from_errno(err, "connect"));
      }
    }
  }
  if (!first) first = errs::New(fmt::format("dial tcp: lookup {}: no such host", t.host));
  return errs::fail(first);
}

errs::Status PConn::handshake(const Target& t, const Options& opts) {
  ssl = SSL_new(ssl_ctx.get());
  if (!ssl) return errs::fail(errs::New(fmt::format("tls: {}", openssl_error_text())));
  SSL_set_fd(ssl, fd);
  in6_addr probe;
  bool is_ip = inet_pton(AF_INET, t.host.c_str(), &probe) == 1 || inet_pton(AF_INET6, t.host.c_str(), &probe) == 1;
  if (!is_ip) SSL_set_tlsext_host_name(ssl, t.host.c_str());
  if (!opts.tls.insecure_skip_verify) {
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set1_host(ssl, t.host.c_str());
    }
  }
  auto deadline = httpwire::deadline_after(opts.tls_handshake_timeout);
  ERR_clear_error();
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (httpwire::wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) == 0) {
        return errs::fail(errs::New("net/http: TLS handshake timeout"));
      }
      if (is_aborted()) return errs::fail(errs::New("tls handshake canceled"));
      continue;
    }
    if (is_aborted()) return errs::fail(errs::New("tls handshake canceled"));
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      ERR_clear_error();
      return errs::fail(errs::errorf("{}: x509: {}", ErrCertificateVerify, X509_verify_cert_error_string(vr)));
    }
    return errs::fail(errs::New(fmt::format("tls: {}", openssl_error_text())));
  }
}

errs::Result<size_t> PConn::read_some(char* p, size_t n) {
  for (;;) {
    if (ssl) {
      ERR_clear_error();
      int r = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
      if (r > 0) return static_cast<size_t>(r);
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        httpwire::wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kNoDeadline);
        if (is_aborted()) return errs::fail(net_error("read", ECANCELED));
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) return size_t{0};
      if (e == SSL_ERROR_SYSCALL) return errs::fail(net_error("read", errno));
      return errs::fail(errs::New(fmt::format("read tcp {}->{}: tls: {}", local, remote, openssl_error_text())));
    }
    ssize_t k = ::recv(fd, p, n, 0);
    if (k >= 0) return static_cast<size_t>(k);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      httpwire::wait_fd(fd, POLLIN, kNoDeadline);
      continue;
    }
    return errs::fail(net_error("read", err));
  }
}

errs::Status PConn::write_all(std::string_view a, std::string_view b, std::string_view c) {
  if (broken) return errs::fail(net_error("write", EBADF));
  if (ssl) {
    for (std::string_view part : {a, b, c}) {
      while (!part.empty()) {
        ERR_clear_error();
        int r = SSL_write(ssl, part.data(), static_cast<int>(std::min<size_t>(part.size(), INT32_MAX)));
        if (r > 0) {
          part.remove_prefix(static_cast<size_t>(r));
          continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          httpwire::wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kNoDeadline);
          if (is_aborted()) return errs::fail(net_error("write", ECANCELED));
          continue;
        }
        broken = true;
        if (e == SSL_ERROR_SYSCALL && errno != 0) return errs::fail(net_error("write", errno));
        return errs::fail(errs::New(fmt::format("write tcp {}->{}: tls: {}", local, remote, openssl_error_text())));
      }
    }
    return {};
  }
  iovec iov[3] = {{const_cast<char*>(a.data()), a.size()},
                  {const_cast<char*>(b.data()), b.size()},
                  {const_cast<char*>(c.data()), c.size()}};
  int err = httpwire::send_all(fd, iov, 3, {});
  if (err == 0) return {};
  broken = true;
  return errs::fail(net_error("write", err));
}

errs::Result<PConn::Head> PConn::read_head(bool head_request) {
  if (broken) return errs::fail(net_error("read", EBADF));
  bool nothing = buf.empty();
  for (;;) {
    auto& p = parser.emplace();
    body_err = {};
    p.header_limit(static_cast<uint32_t>(kMaxResponseHeaderBytes));
    p.body_limit(boost::none);
    if (head_request) p.skip(true);
    p.sink_none();
    for (;;) {
      httpwire::error_code ec;
      if (!buf.empty()) {
        size_t used = p.put(net::const_buffer(buf.data(), buf.size()), ec);
        buf.consume(used);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (!ec && p.is_header_done()) break;
      } else {
        ec = bhttp::error::need_more;
      }
      errs::Error err;
      if (ec == bhttp::error::need_more) {
        char* dst = buf.prepare(kReadSize);
        auto k = read_some(dst, buf.room());
        if (k && *k > 0) {
          buf.commit(*k);
          continue;
        }
        if (!k) {
          err = k.error();
        } else {
          err = errs::New("EOF");
        }
      } else if (ec == bhttp::error::header_limit) {
        err = errs::New(
            fmt::format("net/http: server response headers exceeded {} bytes; aborted", kMaxResponseHeaderBytes));
      } else {
        err = errs::New(fmt::format("net/http: malformed HTTP response: {}", ec.message()));
      }
      broken = true;
      Head h;
      h.nothing_read = nothing && !p.got_some();
      if (h.nothing_read) return errs::fail(errs::typed(err.message(), h, {err}));
      return errs::fail(err);
    }
    unsigned status = static_cast<unsigned>(p.status);
    if (status >= 100 && status < 200 && status != 101) continue;  // interim replies
    Head h;
    h.status = status;
    h.reason = std::move(p.reason);
    h.version = static_cast<unsigned>(p.version);
    h.header = std::move(p.header);
    if (auto cl = p.content_length()) {
      h.content_length = static_cast<int64_t>(*cl);
    } else if (p.is_done() && !head_request) {
      h.content_length = 0;
    }
    h.done = p.is_done();
    return h;
  }
}

errs::Result<size_t> PConn::read_body(char* out, size_t n) {
  if (body_err) return errs::fail(body_err);
  if (!parser || parser->is_done()) return size_t{0};
  if (broken) return errs::fail(net_error("read", EBADF));
  auto& p = *parser;
  // Every chunk already received goes into this read, so a stream whose
  // events arrive together is passed on in one write rather than one each.
  p.eager(true);
  // Parses into out; true when that answers the read.
  errs::Error err;
  auto parse = [&](const char* data, size_t size, size_t& used, size_t& got) {
    httpwire::error_code ec;
    p.sink_to(out, n);
    used = p.put(net::const_buffer(data, size), ec);
    got = p.sunk();
    p.sink_none();
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) {
      broken = true;
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
        err = errs::New(fmt::format("malformed response body: {}", ec.message()));
      } else {
        err = errs::New(ec.message());
      }
      return true;
    }
    return got > 0 || p.is_done();
  };
  // The bytes parsed, or the error when there are none.
  auto answer = [&](size_t got) -> errs::Result<size_t> {
    if (!err) return got;
    if (got == 0) return errs::fail(err);
    body_err = err;
    return got;
  };
  for (;;) {
    if (!buf.empty()) {
      size_t used = 0, got = 0;
      bool answered = parse(buf.data(), buf.size(), used, got);
      buf.consume(used);
      if (answered) return answer(got);
      if (used > 0) continue;  // a chunk line: the data may follow in the buffer
    }
    // With nothing pending the bytes are read straight into the caller's
    // buffer and parsed there.
    bool in_place = buf.empty() && n >= 4096;
    char* dst = in_place ? out : buf.prepare(kReadSize);
    size_t room = in_place ? n : buf.room();
    auto k = read_some(dst, room);
    if (!k) {
      broken = true;
      return errs::fail(k.error());
    }
    if (*k == 0) {
      httpwire::error_code ec;
      p.put_eof(ec);
      if (ec || !p.is_done()) {
        broken = true;
        return errs::fail(http::ErrUnexpectedEOF);
      }
      return size_t{0};
    }
    if (!in_place) {
      buf.commit(*k);
      continue;
    }
    size_t used = 0, got = 0;
    bool answered = parse(out, *k, used, got);
    if (used < *k) buf.append(out + used, *k - used);
    if (answered) return answer(got);
  }
}

// The context of one exchange and what ends it.
struct Deadline {
  ctx::Context ctx;
  ctx::CancelFunc cancel;
  ctx::Context parent;
  bool client_timeout = false;
};

}  // namespace client_detail

using namespace client_detail;

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(Options o) : opts(std::move(o)) {}

  // The TLS settings, made on first use: loading the system's trust store
  // takes a while, and clients with the usual settings share one.
  errs::Result<SslCtx> tls_context() {
    std::lock_guard lock(tls_mu);
    if (ssl_ctx) return ssl_ctx;
    if (tls_err) return errs::fail(tls_err);
    bool usual = opts.tls.extra_ca_pem.empty() && !opts.tls.insecure_skip_verify;
    static std::mutex shared_mu;
    static std::weak_ptr<SSL_CTX> shared;
    std::unique_lock shared_lock(shared_mu, std::defer_lock);
    if (usual) {
      shared_lock.lock();
      if (auto c = shared.lock()) return ssl_ctx = c;
    }
    SslCtx c(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!c) {
      tls_err = errs::New(fmt::format("tls: {}", openssl_error_text()));
      return errs::fail(tls_err);
    }
    SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(c.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (opts.tls.insecure_skip_verify) {
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_default_verify_paths(c.get());
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
      if (!opts.tls.extra_ca_pem.empty()) {
        BIO* bio = BIO_new_mem_buf(opts.tls.extra_ca_pem.data(), static_cast<int>(opts.tls.extra_ca_pem.size()));
        X509_STORE* store = SSL_CTX_get_cert_store(c.get());
        int added = 0;
        while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
          if (X509_STORE_add_cert(store, x) == 1) ++added;
          X509_free(x);
        }
        BIO_free(bio);
        ERR_clear_error();
        if (added == 0) {
          tls_err = errs::New("tls: extra CA certificates: no certificate found");
          return errs::fail(tls_err);
        }
      }
    }
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c.get(), kAlpn, sizeof kAlpn);
    if (usual) shared = c;
    ssl_ctx = std::move(c);
    return ssl_ctx;
  }

  ~Impl() {
    stop_sweeper();
    close_idle();
  }

  Options opts;
  std::mutex tls_mu;
  SslCtx ssl_ctx;
  errs::Error tls_err;
  std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<PConn>>> idle;
  std::condition_variable sweep_cv;
  std::thread sweeper;
  bool sweeping = false;
  bool sweep_stop = false;

  std::shared_ptr<PConn> take_idle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      bool fresh = opts.idle_conn_timeout <= 0ns || now - c->idle_since < opts.idle_conn_timeout;
      if (fresh && c->looks_alive()) return c;
    }
    return nullptr;
  }

  void put_idle(const std::shared_ptr<PConn>& c) {
    // A parked connection keeps its socket, not its buffers.
    c->parser.reset();
    if (c->buf.empty()) c->buf.shrink(0);
    std::lock_guard lock(mu);
    auto& q = idle[c->key];
    c->idle_since = Clock::now();
    q.push_back(c);
    while (static_cast<int>(q.size()) > std::max(0, opts.max_idle_conns_per_host)) q.pop_front();
    if (!sweeping && !sweep_stop) {
      // A sweeper that found nothing left has returned; it is joined here.
      if (sweeper.joinable()) sweeper.join();
      sweeping = true;
      sweeper = std::thread([this] { sweep(); });
    }
  }

  // While connections are parked, looks at them every kSweepEvery and
  // closes those the server has closed (rather than leaving them half-closed
  // until the next call) or left unused past idle_conn_timeout. Returns once
  // none is parked.
  void sweep() {
    constexpr auto kSweepEvery = std::chrono::seconds(1);
    std::unique_lock lock(mu);
    for (;;) {
      sweep_cv.wait_for(lock, kSweepEvery, [&] { return sweep_stop; });
      std::vector<std::shared_ptr<PConn>> gone;
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& q = it->second;
        for (auto c = q.begin(); c != q.end();) {
          bool fresh = opts.idle_conn_timeout <= 0ns || now - (*c)->idle_since < opts.idle_conn_timeout;
          if (fresh && !sweep_stop && (*c)->looks_alive()) {
            ++c;
          } else {
            gone.push_back(std::move(*c));
            c = q.erase(c);
          }
        }
        it = q.empty() ? idle.erase(it) : std::next(it);
      }
      if (idle.empty()) {
        // Nothing more is taken from the lock: put_idle may join this thread
        // while holding it.
        sweeping = false;
        lock.unlock();
        return;
      }
      lock.unlock();
      gone.clear();
      lock.lock();
    }
  }

  void stop_sweeper() {
    std::thread t;
    {
      std::lock_guard lock(mu);
      sweep_stop = true;
      t = std::move(sweeper);
    }
    sweep_cv.notify_all();
    if (t.joinable()) t.join();
  }

  void close_idle() {
    std::map<std::string, std::deque<std::shared_ptr<PConn>>> gone;
    std::lock_guard lock(mu);
    gone.swap(idle);
  }

  errs::Result<Response> round_trip(const std::shared_ptr<Deadline>& d, const Request& req, const Target& t);
  errs::Result<Response> Do(const ctx::Context& parent, Request req);
};

namespace {

// Streamed request bodies up to this size are read before the head is sent.
constexpr int64_t kSmallBodyLimit = 64 * 1024;

// A streamed body that was not as long as it said.
errs::Error body_length_mismatch(int64_t declared, int64_t got) {
  return errs::New(fmt::format("http: ContentLength={} with Body length {}", declared, got));
}

// Reads a body that declared `length` bytes; fewer or more is an error, and
// then nothing has been sent.
errs::Status read_declared_body(http::Body& body, int64_t length, std::string& out) {
  out.resize(static_cast<size_t>(length) + 1);
  size_t got = 0;
  for (;;) {
    auto n = body.read(out.data() + got, out.size() - got);
    if (!n) return errs::fail(n.error());
    if (*n == 0) break;
    got += *n;
    if (got == out.size()) break;
  }
  if (got != static_cast<size_t>(length)) {
    return errs::fail(body_length_mismatch(length, static_cast<int64_t>(got)));
  }
  out.resize(got);
  return {};
}

// The response body: reads come from the connection on demand; the end of
// the body (or closing it) hands the connection back or closes it, and ends
// the exchange's deadline.
class ClientBody final : public http::Body {
 public:
  ClientBody(std::shared_ptr<Client::Impl> client, std::shared_ptr<PConn> conn, ctx::Registration reg,
             std::shared_ptr<Deadline> deadline)
      : client_(std::move(client)), conn_(std::move(conn)), reg_(std::move(reg)), deadline_(std::move(deadline)) {}
  ~ClientBody() override { (void)close(); }

  // This body ends the exchange: its end or close cancels the deadline (at
  // once when it has already ended).
  void own_deadline() {
    std::lock_guard lock(mu_);
    owns_deadline_ = true;
    if (ended_) finish(true);
  }

  errs::Result<size_t> read(char* buf, size_t n) override {
    std::shared_ptr<PConn> conn;
    {
      std::lock_guard lock(mu_);
      if (closed_) return errs::fail(http::ErrBodyReadAfterClose);
      if (err_) return errs::fail(err_);
      if (!conn_) return size_t{0};
      conn = conn_;
    }
    if (n == 0) return size_t{0};
    auto r = conn->read_body(buf, n);
    std::lock_guard lock(mu_);
    if (!r) {
      errs::Error err = r.error();
      if (deadline_->ctx.done()) {
        if (deadline_->parent.done()) {
          err = deadline_->parent.err();
        } else if (deadline_->client_timeout) {
          err = errs::errorf("{} (Client.Timeout or context cancellation while reading body)",
                             ctx::ErrDeadlineExceeded);
        } else {
          err = deadline_->ctx.err();
        }
      }
      err_ = err;
      finish(false);
      return errs::fail(err);
    }
    if (*r == 0) finish(true);
    return r;
  }

  errs::Status close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    finish(false);
    return {};
  }

  // With the body already at its end.
  void finish_now() {
    std::lock_guard lock(mu_);
    finish(true);
  }

 private:
  // Called with mu_ held.
  void finish(bool at_end) {
    ended_ = true;
    reg_.reset();
    if (conn_) {
      if (at_end && conn_->reusable()) {
        client_->put_idle(conn_);
      } else {
        // A read still running on another thread ends now; the socket is
        // closed once it returns.
        conn_->abort();
      }
      conn_.reset();
    }
    if (owns_deadline_ && deadline_->cancel) {
      deadline_->cancel();
      owns_deadline_ = false;
    }
  }

  std::mutex mu_;
  std::shared_ptr<Client::Impl> client_;
  std::shared_ptr<PConn> conn_;
  ctx::Registration reg_;
  std::shared_ptr<Deadline> deadline_;
  bool owns_deadline_ = false;
  bool ended_ = false;
  bool closed_ = false;
  errs::Error err_;
};

std::string build_head(const Request& req, const Target& t, const std::string& method, const Options& opts,
                       bool has_body, int64_t length) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, t.request_uri);
  auto field = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    for (char ch : value) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    out += "\r\n";
  };
  std::string host = req.header.get("Host");
  field("Host", host.empty() ? t.authority : host);
  if (!opts.user_agent.empty() && !req.header.has("User-Agent")) field("User-Agent", opts.user_agent);
  for (const auto& [name, value] : req.header) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    if (!http::valid_header_name(name)) continue;
    field(name, value);
  }
  if (length >= 0) {
    bool needs_length = length > 0 || method == "POST" || method == "PUT" || method == "PATCH";
    if (needs_length) field("Content-Length", std::to_string(length));
  } else if (has_body) {
    field("Transfer-Encoding", "chunked");
  }
  out += "\r\n";
  return out;
}

bool is_domain_or_subdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.size() <= parent.size()) return false;
  return sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

std::string referer_for(const urls::url_view& last, const urls::url_view& next) {
  if (textfmt::ascii_lower(last.scheme()) == "https" && textfmt::ascii_lower(next.scheme()) == "http") return {};
  urls::url copy(last);
  copy.remove_userinfo();
  copy.remove_fragment();
  return std::string(copy.buffer());
}

}  // namespace

errs::Result<Response> Client::Impl::round_trip(const std::shared_ptr<Deadline>& d, const Request& req,
                                                const Target& t) {
  const ctx::Context& c = d->ctx;
  std::string method = req.method.empty() ? std::string("GET") : req.method;
  bool replayable = !req.body_stream;
  for (int attempt = 0;; ++attempt) {
    if (c.done()) return errs::fail(c.err());
    auto conn = take_idle(t.key);
    bool reused = conn != nullptr;
    if (!conn) {
      SslCtx tls;
      if (t.tls) {
        auto got = tls_context();
        if (!got) return errs::fail(got.error());
        tls = *got;
      }
      conn = std::make_shared<PConn>(t.key, std::move(tls));
    }
    // The context's end cuts whatever this exchange waits for.
    std::weak_ptr<PConn> weak = conn;
    auto reg = c.on_done([weak] {
      if (auto p = weak.lock()) p->abort();
    });
    auto fail_conn = [&](errs::Error e) {
      reg.reset();
      conn->abort();
      if (c.done()) return c.err();
      return e;
    };

    if (!reused) {
      auto st = conn->connect(t, opts);
      if (!st) return errs::fail(fail_conn(st.error()));
    }

    bool has_body = req.body_stream != nullptr || !req.body.empty();
    int64_t length = req.body_stream ? req.content_length : static_cast<int64_t>(req.body.size());
    std::string head = build_head(req, t, method, opts, has_body, length);
    // A short streamed body of declared length is read first, so that it
    // leaves with the head in one write: a peer then sees the whole request
    // at once instead of waiting on a second segment.
    std::string small_body;
    bool body_read_first = false;
    errs::Status st;
    if (req.body_stream && req.content_length > 0 && req.content_length <= kSmallBodyLimit) {
      body_read_first = true;
      st = read_declared_body(*req.body_stream, req.content_length, small_body);
    }
    // The head and an in-memory body go out together, without joining them.
    if (st) {
      std::string_view first = req.body_stream ? std::string_view(small_body) : std::string_view(req.body);
      st = conn->write_all(head, first);
    }
    if (st && req.body_stream && !body_read_first) {
      // Stream the body from this thread, in chunks unless its length was
      // declared.
      std::string buf(32 * 1024, '\0');
      bool chunked = req.content_length < 0;
      int64_t sent = 0;
      for (;;) {
        auto n = req.body_stream->read(buf.data(), buf.size());
        if (!n) {
          st = errs::fail(n.error());
          break;
        }
        if (*n == 0) {
          if (!chunked && sent != req.content_length) {
            st = errs::fail(body_length_mismatch(req.content_length, sent));
            break;
          }
          if (chunked) st = conn->write_all("0\r\n\r\n");
          break;
        }
        sent += static_cast<int64_t>(*n);
        std::string_view data(buf.data(), *n);
        if (chunked) {
          char line[24];
          auto r = fmt::format_to_n(line, sizeof line, "{:x}\r\n", *n);
          st = conn->write_all(std::string_view(line, r.size), data, "\r\n");
        } else {
          st = conn->write_all(data);
        }
        if (!st) break;
      }
    }
    if (!st) {
      if (reused && replayable && attempt == 0 && !c.done()) {
        reg.reset();
        conn->abort();
        continue;
      }
      return errs::fail(fail_conn(st.error()));
    }

    auto h = conn->read_head(method == "HEAD");
    if (!h) {
      const auto* detail = errs::as<PConn::Head>(h.error());
      bool stale = detail && detail->nothing_read;
      if (reused && stale && replayable && idempotent(method) && attempt == 0 && !c.done()) {
        reg.reset();
        conn->abort();
        continue;
      }
      return errs::fail(fail_conn(h.error()));
    }

    Response resp;
    resp.status = static_cast<int>(h->status);
    std::string_view reason = h->reason;
    if (reason.empty()) reason = http::status_text(resp.status);
    resp.status_text = reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, reason);
    resp.proto = h->version == 11 ? "HTTP/1.1" : fmt::format("HTTP/{}.{}", h->version / 10, h->version % 10);
    resp.header = std::move(h->header);
    resp.content_length = h->content_length;
    resp.url = std::string(t.url.buffer());
    auto body = std::make_shared<ClientBody>(shared_from_this(), conn, std::move(reg), d);
    if (h->done) body->finish_now();
    resp.body = body;
    return resp;
  }
}

errs::Result<Response> Client::Impl::Do(const ctx::Context& parent, Request req) {
  if (req.method.empty()) req.method = "GET";
  std::string op = error_op(req.method);
  auto parsed = parse_url(req.url);
  if (!parsed) return errs::fail(errs::errorf("{} {}: {}", op, textfmt::quote(req.url), parsed.error()));
  auto target = make_target(std::move(*parsed));
  if (!target) return errs::fail(errs::errorf("{} {}: {}", op, textfmt::quote(req.url), target.error()));

  auto deadline = std::make_shared<Deadline>();
  deadline->parent = parent;
  deadline->client_timeout = opts.timeout > 0ns;
  if (deadline->client_timeout) {
    auto [c, cancel] = ctx::with_timeout(parent, opts.timeout);
    deadline->ctx = c;
    deadline->cancel = cancel;
  } else {
    auto [c, cancel] = ctx::with_cancel(parent);
    deadline->ctx = c;
    deadline->cancel = cancel;
  }
  auto fail = [&](const Target& t, errs::Error err) {
    if (deadline->ctx.done()) {
      if (parent.done()) {
        err = parent.err();
      } else if (deadline->client_timeout) {
        err = errs::errorf("{} (Client.Timeout exceeded while awaiting headers)", ctx::ErrDeadlineExceeded);
      }
    }
    deadline->cancel();
    return errs::fail(errs::errorf("{} {}: {}", op, textfmt::quote(redacted(t.url)), err));
  };

  Target cur = std::move(*target);
  int followed = 0;
  for (;;) {
    auto resp = round_trip(deadline, req, cur);
    if (!resp) return fail(cur, resp.error());
    auto* body = static_cast<ClientBody*>(resp->body.get());

    int s = resp->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = resp->header.get("Location");
    if (!redirect || opts.redirects == Redirects::DontFollow || location.empty()) {
      body->own_deadline();
      return resp;
    }
    // Where to go next and with what.
    Request next = req;
    bool include_body = s == 307 || s == 308;
    if (!include_body) {
      if (((s == 301 || s == 302) && req.method == "POST") || (s == 303 && req.method != "HEAD")) {
        next.method = "GET";
      }
      next.body.clear();
      next.body_stream.reset();
      next.content_length = -1;
      next.header.del("Content-Length");
      next.header.del("Transfer-Encoding");
    } else if (req.body_stream) {
      body->own_deadline();
      return resp;  // the body cannot be sent again
    }
    auto ref = urls::parse_uri_reference(location);
    urls::url dest = cur.url;
    if (!ref || !dest.resolve(*ref)) {
      (void)body->close();
      return fail(cur, errs::New(fmt::format("failed to parse Location header {}", textfmt::quote(location))));
    }
    dest.remove_fragment();
    auto next_target = make_target(dest);
    if (!next_target) {
      (void)body->close();
      return fail(cur, next_target.error());
    }
    // Drain a little so the connection can be reused, then let it go.
    char scratch[512];
    size_t drained = 0;
    while (drained < kMaxRedirectDrain) {
      auto n = body->read(scratch, sizeof scratch);
      if (!n || *n == 0) break;
      drained += *n;
    }
    (void)body->close();
    if (++followed >= kMaxRedirects) return fail(*next_target, ErrTooManyRedirects);

    std::string referer = referer_for(cur.url, next_target->url);
    if (!referer.empty()) next.header.set("Referer", referer);
    if (!is_domain_or_subdomain(next_target->host, cur.host)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
        next.header.del(h);
      }
    }
    req = std::move(next);
    cur = std::move(*next_target);
  }
}

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() {
  impl_->stop_sweeper();
  impl_->close_idle();
}

errs::Result<Response> Client::Do(const ctx::Context& c, Request req) { return impl_->Do(c, std::move(req)); }

void Client::close_idle_connections() { impl_->close_idle(); }

errs::Result<Response> get(Doer& d, const ctx::Context& c, std::string url) {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  return d.Do(c, std::move(req));
}

errs::Result<std::string> read_body(Response& r, size_t limit) {
  auto out = http::read_all(*r.body, limit);
  (void)r.body->close();
  return out;
}

}  // namespace halyx::httpclient
