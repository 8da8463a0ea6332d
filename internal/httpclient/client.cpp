#include "internal/httpclient/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/http/response.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::httpclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Named rather than anonymous: Client::Impl holds these types as members.
namespace client_detail {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;
// What is read of a redirect's body so its connection can be reused.
constexpr size_t kMaxRedirectDrain = 2048;

// The event loop shared by every client of the process; callers block on
// their own threads while it runs the socket work.
class Runtime {
 public:
  static Runtime& get() {
    static Runtime* rt = new Runtime();  // lives as long as the process
    return *rt;
  }
  net::io_context ioc;

 private:
  Runtime() : work_(ioc.get_executor()) {
    for (int i = 0; i < 2; ++i) std::thread([this] { ioc.run(); }).detach();
  }
  net::executor_work_guard<net::io_context::executor_type> work_;
};

template <class T, class F>
T run_on(const net::any_io_executor& ex, F&& f, T on_exception) {
  auto fut = net::co_spawn(ex, std::forward<F>(f), net::use_future);
  try {
    return fut.get();
  } catch (const std::exception& e) {
    (void)e;
    return on_exception;
  }
}

bool is_system_error(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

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

// One connection to a host.
struct PConn : std::enable_shared_from_this<PConn> {
  PConn(net::any_io_executor e, std::shared_ptr<net::ssl::context> ssl, std::string k)
      : ex(std::move(e)), ssl_ctx(std::move(ssl)), key(std::move(k)) {
    if (ssl_ctx) {
      tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *ssl_ctx);
    } else {
      plain = std::make_unique<beast::tcp_stream>(ex);
    }
  }

  net::any_io_executor ex;
  std::shared_ptr<net::ssl::context> ssl_ctx;
  std::string key;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::string remote;
  std::string local;
  // Which use of the connection a cancellation was meant for.
  std::atomic<uint64_t> use{0};
  std::chrono::steady_clock::time_point idle_since;

  // Strand only.
  bool broken = false;
  bool aborted = false;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  template <class F>
  auto with_stream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }

  void abort() {
    aborted = true;
    broken = true;
    if (resolver) resolver->cancel();
    lowest().close();
  }

  // Closes from any thread when nothing else uses the connection.
  static void discard(const std::shared_ptr<PConn>& c) {
    net::post(c->ex, [c] {
      c->broken = true;
      c->lowest().close();
    });
  }

  // A kept-alive connection the server has closed (or sent something
  // unasked on) reads as ready.
  bool looks_alive() {
    int fd = lowest().socket().native_handle();
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0;
  }

  errs::Error net_error(std::string_view op, const beast::error_code& ec) {
    if (ec == beast::error::timeout) return errs::New(fmt::format("{} tcp {}->{}: i/o timeout", op, local, remote));
    if (is_system_error(ec)) {
      return errs::errorf("{} tcp {}->{}: {}", op, local, remote, errs::from_errno(ec.value(), op));
    }
    return errs::New(fmt::format("{} tcp {}->{}: {}", op, local, remote, ec.message()));
  }

  net::awaitable<errs::Status> connect(Target t, Options opts) {
    auto self = shared_from_this();
    resolver.emplace(ex);
    auto [rec, results] = co_await resolver->async_resolve(t.host, t.port, use_tuple);
    resolver.reset();
    if (aborted) co_return errs::fail(errs::New("dial canceled"));
    if (rec) {
      co_return errs::fail(errs::New(fmt::format("dial tcp: lookup {}: no such host", t.host)));
    }
    errs::Error first;
    bool connected = false;
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      std::string addr = endpoint_text(ep);
      std::string network = ep.address().is_v4() ? "tcp4" : "tcp6";
      if (opts.dial_check) {
        auto ok = opts.dial_check(network, addr);
        if (!ok) {
          if (!first) first = errs::errorf("dial tcp {}: {}", addr, ok.error());
          continue;
        }
      }
      auto& s = lowest();
      if (opts.connect_timeout > 0ns) {
        s.expires_after(opts.connect_timeout);
      } else {
        s.expires_never();
      }
      auto [cec] = co_await s.async_connect(ep, use_tuple);
      s.expires_never();
      if (aborted) co_return errs::fail(errs::New("dial canceled"));
      if (!cec) {
        connected = true;
        remote = addr;
        beast::error_code ignored;
        auto lep = s.socket().local_endpoint(ignored);
        local = ignored ? std::string("unknown") : endpoint_text(lep);
        s.socket().set_option(tcp::no_delay(true), ignored);
        s.socket().set_option(net::socket_base::keep_alive(true), ignored);
        break;
      }
      if (!first) {
        if (cec == beast::error::timeout) {
          first = errs::New(fmt::format("dial tcp {}: i/o timeout", addr));
        } else if (is_system_error(cec)) {
          first = errs::errorf("dial tcp {}: {}", addr, errs::from_errno(cec.value(), "connect"));
        } else {
          first = errs::New(fmt::format("dial tcp {}: {}", addr, cec.message()));
        }
      }
      // A failed connect leaves the socket closed; the next address gets a new one.
      s.close();
    }
    if (!connected) {
      if (!first) first = errs::New(fmt::format("dial tcp: lookup {}: no such host", t.host));
      co_return errs::fail(first);
    }
    if (!tls) co_return errs::Status{};

    SSL* ssl = tls->native_handle();
    beast::error_code addr_ec;
    net::ip::make_address(t.host, addr_ec);
    bool is_ip = !addr_ec;
    if (!is_ip) SSL_set_tlsext_host_name(ssl, t.host.c_str());
    if (!opts.tls.insecure_skip_verify) {
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
      } else {
        SSL_set1_host(ssl, t.host.c_str());
      }
    }
    if (opts.tls_handshake_timeout > 0ns) lowest().expires_after(opts.tls_handshake_timeout);
    auto [hec] = co_await tls->async_handshake(net::ssl::stream_base::client, use_tuple);
    lowest().expires_never();
    if (aborted) co_return errs::fail(errs::New("tls handshake canceled"));
    if (hec) {
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        co_return errs::fail(errs::errorf("{}: x509: {}", ErrCertificateVerify, X509_verify_cert_error_string(vr)));
      }
      if (hec == beast::error::timeout) co_return errs::fail(errs::New("net/http: TLS handshake timeout"));
      co_return errs::fail(errs::New(fmt::format("tls: {}", hec.message())));
    }
    co_return errs::Status{};
  }

  net::awaitable<errs::Status> write(std::string data) {
    auto self = shared_from_this();
    if (broken) co_return errs::fail(net_error("write", net::error::bad_descriptor));
    auto [ec, n] = co_await with_stream([&](auto& s) { return net::async_write(s, net::buffer(data), use_tuple); });
    if (ec) {
      broken = true;
      co_return errs::fail(net_error("write", ec));
    }
    co_return errs::Status{};
  }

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

  net::awaitable<errs::Result<Head>> read_head(bool head_request) {
    auto self = shared_from_this();
    if (broken) co_return errs::fail(net_error("read", net::error::bad_descriptor));
    for (;;) {
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(kMaxResponseHeaderBytes));
      parser->body_limit(boost::none);
      if (head_request) parser->skip(true);
      size_t before = buffer.size();
      auto [ec, n] = co_await with_stream(
          [&](auto& s) { return bhttp::async_read_header(s, buffer, *parser, use_tuple); });
      if (ec) {
        broken = true;
        bool nothing = before == 0 && !parser->got_some();
        errs::Error err;
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof) {
          err = errs::New("EOF");
        } else if (ec == bhttp::error::header_limit) {
          err = errs::New(fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                      kMaxResponseHeaderBytes));
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
          err = errs::New(fmt::format("net/http: malformed HTTP response: {}", ec.message()));
        } else {
          err = net_error("read", ec);
        }
        Head h;
        h.nothing_read = nothing;
        if (nothing) co_return errs::fail(errs::typed(err.message(), h, {err}));
        co_return errs::fail(err);
      }
      auto& m = parser->get();
      unsigned status = m.result_int();
      if (status >= 100 && status < 200 && status != 101) continue;  // interim replies
      Head h;
      h.status = status;
      h.reason = std::string(m.reason());
      h.version = m.version();
      for (const auto& f : m) {
        h.header.add(std::string_view(f.name_string().data(), f.name_string().size()),
                     std::string_view(f.value().data(), f.value().size()));
      }
      if (auto cl = parser->content_length()) {
        h.content_length = static_cast<int64_t>(*cl);
      } else if (parser->is_done() && !head_request) {
        h.content_length = 0;
      }
      h.done = parser->is_done();
      co_return h;
    }
  }

  // Bytes of the body; 0 at its end.
  net::awaitable<errs::Result<size_t>> read_body(char* buf, size_t n) {
    auto self = shared_from_this();
    if (!parser || parser->is_done()) co_return size_t{0};
    if (broken) co_return errs::fail(net_error("read", net::error::bad_descriptor));
    for (;;) {
      auto& b = parser->get().body();
      b.data = buf;
      b.size = n;
      b.more = true;
      auto [ec, r] =
          co_await with_stream([&](auto& s) { return bhttp::async_read_some(s, buffer, *parser, use_tuple); });
      size_t got = n - parser->get().body().size;
      parser->get().body().data = nullptr;
      parser->get().body().size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken = true;
        if (got > 0) co_return got;
        if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == net::error::eof) {
          co_return errs::fail(http::ErrUnexpectedEOF);
        }
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
          co_return errs::fail(errs::New(fmt::format("malformed response body: {}", ec.message())));
        }
        co_return errs::fail(net_error("read", ec));
      }
      if (got > 0 || parser->is_done()) co_return got;
    }
  }

  bool reusable() const { return !broken && parser && parser->is_done() && parser->keep_alive(); }
};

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
  errs::Result<std::shared_ptr<net::ssl::context>> tls_context() {
    std::lock_guard lock(tls_mu);
    if (ssl_ctx) return ssl_ctx;
    if (tls_err) return errs::fail(tls_err);
    bool usual = opts.tls.extra_ca_pem.empty() && !opts.tls.insecure_skip_verify;
    static std::mutex shared_mu;
    static std::weak_ptr<net::ssl::context> shared;
    std::unique_lock shared_lock(shared_mu, std::defer_lock);
    if (usual) {
      shared_lock.lock();
      if (auto c = shared.lock()) return ssl_ctx = c;
    }
    try {
      auto c = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
      if (opts.tls.insecure_skip_verify) {
        c->set_verify_mode(net::ssl::verify_none);
      } else {
        c->set_default_verify_paths();
        c->set_verify_mode(net::ssl::verify_peer);
        if (!opts.tls.extra_ca_pem.empty()) {
          beast::error_code ec;
          c->add_certificate_authority(net::buffer(opts.tls.extra_ca_pem), ec);
          if (ec) {
            tls_err = errs::New(fmt::format("tls: extra CA certificates: {}", ec.message()));
            return errs::fail(tls_err);
          }
        }
      }
      static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_CTX_set_alpn_protos(c->native_handle(), kAlpn, sizeof kAlpn);
      if (usual) shared = c;
      ssl_ctx = std::move(c);
      return ssl_ctx;
    } catch (const std::exception& e) {
      tls_err = errs::New(fmt::format("tls: {}", e.what()));
      return errs::fail(tls_err);
    }
  }

  ~Impl() { close_idle(); }

  Options opts;
  std::mutex tls_mu;
  std::shared_ptr<net::ssl::context> ssl_ctx;
  errs::Error tls_err;
  std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<PConn>>> idle;

  std::shared_ptr<PConn> take_idle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      bool fresh = opts.idle_conn_timeout <= 0ns || now - c->idle_since < opts.idle_conn_timeout;
      if (fresh && c->looks_alive()) return c;
      PConn::discard(c);
    }
    return nullptr;
  }

  void put_idle(const std::shared_ptr<PConn>& c) {
    std::lock_guard lock(mu);
    auto& q = idle[c->key];
    c->idle_since = std::chrono::steady_clock::now();
    q.push_back(c);
    while (static_cast<int>(q.size()) > std::max(0, opts.max_idle_conns_per_host)) {
      PConn::discard(q.front());
      q.pop_front();
    }
  }

  void close_idle() {
    std::lock_guard lock(mu);
    for (auto& [k, q] : idle) {
      for (auto& c : q) PConn::discard(c);
    }
    idle.clear();
  }

  errs::Result<Response> round_trip(const std::shared_ptr<Deadline>& d, const Request& req, const Target& t);
  errs::Result<Response> Do(const ctx::Context& parent, Request req);
};

namespace {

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
    auto r = run_on<errs::Result<size_t>>(
        conn->ex, [conn, buf, n] { return conn->read_body(buf, n); }, errs::fail(errs::New("read failed")));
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
        PConn::discard(conn_);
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
      std::shared_ptr<net::ssl::context> tls;
      if (t.tls) {
        auto got = tls_context();
        if (!got) return errs::fail(got.error());
        tls = *got;
      }
      conn = std::make_shared<PConn>(net::any_io_executor(net::make_strand(Runtime::get().ioc)), tls, t.key);
    }
    uint64_t use = ++conn->use;
    std::weak_ptr<PConn> weak = conn;
    auto reg = c.on_done([weak, use] {
      if (auto p = weak.lock()) {
        net::post(p->ex, [p, use] {
          if (p->use == use) p->abort();
        });
      }
    });
    auto fail_conn = [&](errs::Error e) {
      reg.reset();
      PConn::discard(conn);
      if (c.done()) return c.err();
      return e;
    };

    if (!reused) {
      auto st = run_on<errs::Status>(
          conn->ex, [conn, t, o = opts] { return conn->connect(t, o); }, errs::fail(errs::New("dial failed")));
      if (!st) return errs::fail(fail_conn(st.error()));
    }

    bool has_body = req.body_stream != nullptr || !req.body.empty();
    int64_t length = req.body_stream ? req.content_length : static_cast<int64_t>(req.body.size());
    std::string out = build_head(req, t, method, opts, has_body, length);
    if (!req.body_stream) out += req.body;
    auto st = run_on<errs::Status>(
        conn->ex, [conn, data = std::move(out)]() mutable { return conn->write(std::move(data)); },
        errs::fail(errs::New("write failed")));
    if (st && req.body_stream) {
      // Stream the body from the caller's thread, in chunks unless its length
      // was declared.
      std::string buf(32 * 1024, '\0');
      bool chunked = req.content_length < 0;
      int64_t sent = 0;
      for (;;) {
        auto n = req.body_stream->read(buf.data(), buf.size());
        if (!n) {
          st = errs::fail(n.error());
          break;
        }
        std::string piece;
        if (*n == 0) {
          if (chunked) piece = "0\r\n\r\n";
          if (!chunked && sent != req.content_length) {
            st = errs::fail(errs::New(fmt::format("http: ContentLength={} with Body length {}", req.content_length, sent)));
            break;
          }
        } else if (chunked) {
          piece = fmt::format("{:x}\r\n", *n);
          piece.append(buf.data(), *n);
          piece += "\r\n";
        } else {
          piece.assign(buf.data(), *n);
        }
        sent += static_cast<int64_t>(*n);
        if (!piece.empty()) {
          st = run_on<errs::Status>(
              conn->ex, [conn, data = std::move(piece)]() mutable { return conn->write(std::move(data)); },
              errs::fail(errs::New("write failed")));
          if (!st) break;
        }
        if (*n == 0) break;
      }
    }
    if (!st) {
      if (reused && replayable && attempt == 0 && !c.done()) {
        reg.reset();
        PConn::discard(conn);
        continue;
      }
      return errs::fail(fail_conn(st.error()));
    }

    bool head_request = method == "HEAD";
    auto head = run_on<errs::Result<PConn::Head>>(
        conn->ex, [conn, head_request] { return conn->read_head(head_request); },
        errs::fail(errs::New("read failed")));
    if (!head) {
      const auto* h = errs::as<PConn::Head>(head.error());
      bool stale = h && h->nothing_read;
      if (reused && stale && replayable && idempotent(method) && attempt == 0 && !c.done()) {
        reg.reset();
        PConn::discard(conn);
        continue;
      }
      return errs::fail(fail_conn(head.error()));
    }

    Response resp;
    resp.status = static_cast<int>(head->status);
    std::string_view reason = head->reason;
    if (reason.empty()) reason = http::status_text(resp.status);
    resp.status_text = reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, reason);
    resp.proto = fmt::format("HTTP/{}.{}", head->version / 10, head->version % 10);
    resp.header = std::move(head->header);
    resp.content_length = head->content_length;
    resp.url = std::string(t.url.buffer());
    auto body = std::make_shared<ClientBody>(shared_from_this(), conn, std::move(reg), d);
    if (head->done) body->finish_now();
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

Client::~Client() { impl_->close_idle(); }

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
