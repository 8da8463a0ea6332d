#include "cmd/quav-halyx/entry.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cmd/quav-halyx/signals.h"
#include "internal/app/app.h"
#include "internal/clusternetwork/clusternetwork.h"
#include "internal/diagnosticlogs/journal.h"
#include "internal/http/body.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"
#include "internal/netutil/netutil.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::cmd {

namespace {

// A one-slot result queue: the first put wins, later puts are dropped, so
// a sender never blocks.
class ResultSlot {
 public:
  void put(errs::Error e) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(e);
    }
    cv_.notify_all();
  }
  // Waits for a value or for c to end; nullopt when c ended first.
  std::optional<errs::Error> wait(const ctx::Context& c) {
    auto reg = c.on_done([this] { cv_.notify_all(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || c.done(); });
    if (value_) return value_;
    return std::nullopt;
  }
  errs::Error take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<errs::Error> value_;
};

class AppAdapter final : public Application {
 public:
  explicit AppAdapter(std::unique_ptr<app::App> a) : app_(std::move(a)) {}
  void BeginShutdown() override { app_->BeginShutdown(); }
  errs::Status Close() override { return app_->Close(); }
  http::Handler Handler() override { return app_->Handler(); }
  std::optional<config::Config> ServerConfig() override { return app_->ServerConfig(); }

 private:
  std::unique_ptr<app::App> app_;
};

class PlainServer final : public HttpServer {
 public:
  PlainServer(std::shared_ptr<httpserver::Server> server, std::string address)
      : server_(std::move(server)), address_(std::move(address)) {}
  errs::Error ListenAndServe() override {
    auto l = httpserver::listen("tcp", address_);
    if (!l) return l.error();
    return server_->serve(*l);
  }
  errs::Status Shutdown(const ctx::Context& c) override { return server_->shutdown(c); }
  errs::Status Close() override { return server_->close(); }

 private:
  std::shared_ptr<httpserver::Server> server_;
  std::string address_;
};

class DualStackHTTPServer final : public HttpServer {
 public:
  DualStackHTTPServer(std::shared_ptr<httpserver::Server> server, std::string ipv4, std::string ipv6, ListenFunc listen)
      : server_(std::move(server)), ipv4Address_(std::move(ipv4)), ipv6Address_(std::move(ipv6)), listen_(std::move(listen)) {}

  errs::Error ListenAndServe() override {
    auto v4 = listen_("tcp4", ipv4Address_);
    if (!v4) return v4.error();
    auto v6 = listen_("tcp6", ipv6Address_);
    if (!v6) {
      if (ipv6ProtocolUnavailable(v6.error())) {
        logging::warn("IPv6 listener unavailable; continuing with IPv4",
                      {{"address", ipv6Address_}, {"error", v6.error()}});
        return server_->serve(*v4);
      }
      (void)v4->close();
      return v6.error();
    }
    // Serve both; the first result ends both listeners.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<errs::Error> results;
    auto serve_one = [&](httpserver::Listener l) {
      errs::Error e = server_->serve(l);
      {
        std::lock_guard lock(mu);
        results.push_back(e);
      }
      cv.notify_all();
    };
    std::thread t4(serve_one, *v4);
    std::thread t6(serve_one, *v6);
    errs::Error first;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !results.empty(); });
      first = results.front();
    }
    (void)v4->close();
    (void)v6->close();
    t4.join();
    t6.join();
    return first;
  }
  errs::Status Shutdown(const ctx::Context& c) override { return server_->shutdown(c); }
  errs::Status Close() override { return server_->close(); }

 private:
  std::shared_ptr<httpserver::Server> server_;
  std::string ipv4Address_;
  std::string ipv6Address_;
  ListenFunc listen_;
};

}  // namespace

Hooks& hooks() {
  static Hooks h{
      .runService = [](const std::vector<std::string>& args) { return run(args); },
      .exitProcess = [](int code) { std::exit(code); },
      .notifySignalContext = [](const ctx::Context& c) { return notify_signal_context(c); },
      .serveApplication = [](const ctx::Context& c, NewApplication a, NewHTTPServer s,
                             const config::Config& cfg) { return serve(c, std::move(a), std::move(s), cfg); },
      .probeHalyxHealth = [](const std::string& address) { return probe_halyx_health_default(address); },
      .loadConfig = [] { return config::LoadFromEnv(); },
  };
  return h;
}

std::chrono::nanoseconds& shutdown_timeout() {
  static std::chrono::nanoseconds t = serverShutdownTimeout;
  return t;
}

std::string usage_text() {
  std::string out;
  out += "Usage: quav-halyx\n";
  out += "\n";
  out += "Runs Quav Halyx Runtime, the background service that serves the local\n";
  out += "gateway. The Quav Halyx app starts it for you; run it directly for headless\n";
  out += "machines and servers.\n";
  out += "\n";
  out += "Environment:\n";
  out += fmt::format("  {:<17} Address to listen on (default {})\n", "QUAV_HALYX_HOST", "127.0.0.1");
  out += fmt::format("  {:<17} Port to listen on (default {})\n", "QUAV_HALYX_PORT", 3939);
  out += "\n";
  out += "Commands:\n";
  out += "  quav-halyx version   Print build information.\n";
  out += "  quav-halyx --help    Show this help.\n";
  return out;
}

int main_entry(const std::vector<std::string>& args) {
  errs::Error err = hooks().runService(args);
  if (err) {
    logging::error("service stopped", {{"error", err}});
    hooks().exitProcess(1);
    return 1;
  }
  return 0;
}

errs::Error run(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "network-admin") {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      auto st = clusternetwork::RunAdmin(rest);
      return st ? errs::Error{} : st.error();
    }
    if (first == "-h" || first == "help" || first == "-help" || first == "--help") {
      std::string text = usage_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return {};
    }
    if (first == "version" || first == "--version") {
      std::string line = version::json_line(version::Get());
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        return errs::from_errno(errno, "write build information");
      return {};
    }
  }
  auto cfg = hooks().loadConfig();
  if (!cfg) return cfg.error();

  auto closeDiagnostics = configureDiagnosticLogging(cfg->RuntimeDir);
  auto [sig_ctx, release] = hooks().notifySignalContext(ctx::background());
  errs::Error runErr = hooks().serveApplication(sig_ctx, newApplication, newHTTPServer, *cfg);
  release();
  closeDiagnostics(runErr);
  return runErr;
}

std::function<void(const errs::Error&)> configureDiagnosticLogging(const std::string& runtime_dir) {
  auto journal = diagnosticlogs::Journal::Open(runtime_dir);
  if (!journal) {
    logging::warn("Runtime diagnostics journal is unavailable");
    return [](const errs::Error&) {};
  }
  auto previous = logging::default_handler();
  auto text = std::make_shared<logging::TextHandler>(2, logging::Level::Info);
  logging::set_default((*journal)->Handler(text));
  return [j = *journal, previous](const errs::Error& final_err) {
    j->RecordFailure(final_err);
    logging::set_default(previous);
    j->Close();
  };
}

errs::Result<std::unique_ptr<Application>> newApplication(const ctx::Context& c, const config::Config& cfg) {
  auto a = app::App::New(c, cfg);
  if (!a) return errs::fail(a.error());
  return std::unique_ptr<Application>(new AppAdapter(std::move(*a)));
}

httpserver::Options server_options(http::Handler handler, const config::Config& cfg) {
  httpserver::Options o;
  o.address = cfg.Address();
  o.handler = std::move(handler);
  o.read_header_timeout = serverReadHeaderTimeout;
  o.idle_timeout = serverIdleTimeout;
  o.max_header_bytes = serverMaxHeaderBytes;
  o.write_timeout = serverWriteTimeout;
  o.max_handlers = serverMaxHandlers;
  o.body_read_timeout = serverBodyReadTimeout;
  o.body_budget = serverBodyBudget;
  std::string_view host = textfmt::trim_space(cfg.Host);
  auto ip = netutil::IP::parse(host);
  bool loopback = host == "localhost" || (ip && ip->is_loopback());
  o.max_connections = loopback ? serverMaxConnectionsLoopback : serverMaxConnectionsExposed;
  return o;
}

std::unique_ptr<HttpServer> new_plain_server(std::shared_ptr<httpserver::Server> server, std::string address) {
  return std::make_unique<PlainServer>(std::move(server), std::move(address));
}

std::unique_ptr<HttpServer> new_dual_stack_server(std::shared_ptr<httpserver::Server> server, std::string ipv4_address,
                                                  std::string ipv6_address, ListenFunc listen) {
  return std::make_unique<DualStackHTTPServer>(std::move(server), std::move(ipv4_address), std::move(ipv6_address),
                                               std::move(listen));
}

std::unique_ptr<HttpServer> newHTTPServer(http::Handler handler, const config::Config& cfg) {
  auto opts = server_options(std::move(handler), cfg);
  auto server = std::make_shared<httpserver::Server>(opts);
  if (textfmt::trim_space(cfg.Host) == "0.0.0.0") {
    return new_dual_stack_server(server, netutil::join_host_port("0.0.0.0", cfg.Port),
                                 netutil::join_host_port("::", cfg.Port),
                                 [](std::string_view n, std::string_view a) { return httpserver::listen(n, a); });
  }
  return new_plain_server(server, opts.address);
}

errs::Error serve(const ctx::Context& c, NewApplication newApp, NewHTTPServer newServer, const config::Config& cfg) {
  auto built = newApp(c, cfg);
  if (!built) return built.error();
  std::unique_ptr<Application> application = std::move(*built);
  struct Closer {
    Application* a;
    ~Closer() {
      if (auto st = a->Close(); !st) logging::warn("close application", {{"error", st.error()}});
    }
  } closer{application.get()};

  config::Config server_cfg = cfg;
  if (auto own = application->ServerConfig()) server_cfg = *own;
  std::shared_ptr<HttpServer> server = newServer(application->Handler(), server_cfg);
  std::string address = server_cfg.Address();

  auto slot = std::make_shared<ResultSlot>();
  std::thread serving([server, slot, address] {
    logging::info("starting Quav Halyx", {{"address", address}, {"runtimeVersion", version::Version()}});
    errs::Error e = server->ListenAndServe();
    if (e && !errs::is(e, httpserver::ErrServerClosed))
      slot->put(explainListenError(e, address));
    else
      slot->put({});
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{serving};

  if (auto result = slot->wait(c)) return *result;

  application->BeginShutdown();
  auto [sctx, scancel] = ctx::with_timeout(ctx::background(), shutdown_timeout());
  ctx::CancelGuard guard(scancel);
  auto st = server->Shutdown(sctx);
  if (st) return slot->take();
  auto closed = server->Close();
  if (closed) return errs::errorf("shutdown server: {}", st.error());
  return errs::errorf("shutdown server: {}", errs::join(st.error(), errs::errorf("force close server: {}", closed.error())));
}

bool ipv6ProtocolUnavailable(const errs::Error& err) {
  return errs::has_errno(err, EAFNOSUPPORT) || errs::has_errno(err, EPROTONOSUPPORT) || errs::has_errno(err, ENOPROTOOPT);
}

errs::Error explainListenError(const errs::Error& err, const std::string& address) {
  if (!errs::has_errno(err, EADDRINUSE)) return err;
  if (hooks().probeHalyxHealth(address))
    return errs::errorf("Quav Halyx Runtime is already running at {}; stop it first or quit the Quav Halyx app: {}", address, err);
  return errs::errorf("{} is in use by another program; set {} to choose a different port: {}", address, "QUAV_HALYX_PORT", err);
}

std::string probeAddress(const std::string& address) {
  auto hp = netutil::split_host_port(address);
  if (!hp) return address;
  auto ip = netutil::IP::parse(hp->first);
  if (!ip || !ip->is_unspecified()) return address;
  return netutil::join_host_port(ip->is_v4() ? "127.0.0.1" : "::1", hp->second);
}

bool probe_halyx_health_default(const std::string& address) {
  httpclient::Options opts;
  opts.timeout = std::chrono::seconds(1);
  httpclient::Client client(opts);
  httpclient::Request req;
  req.method = "GET";
  req.url = "http://" + probeAddress(address) + "/health";
  auto resp = client.Do(ctx::background(), std::move(req));
  if (!resp) return false;
  struct CloseBody {
    std::shared_ptr<http::Body> b;
    ~CloseBody() { b->close(); }
  } closer{resp->body};
  if (resp->status != 200) return false;
  std::string body;
  char buf[4096];
  while (body.size() < 4096) {
    auto n = resp->body->read(buf, std::min<size_t>(sizeof buf, 4096 - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  auto v = jsonx::parse(body);
  if (!v || !v->is_object()) return false;
  auto* status = jsonx::find(*v, "status");
  auto s = status ? jsonx::as_string(*status) : std::nullopt;
  return s && !s->empty();
}

}  // namespace halyx::cmd
