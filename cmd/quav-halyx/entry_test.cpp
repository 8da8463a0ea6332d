#include "cmd/quav-halyx/entry.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/httpclient/client.h"
#include "internal/httpserver/server.h"
#include "internal/logging/logging.h"

namespace halyx::cmd {
namespace {

using namespace std::chrono_literals;

TEST(Usage, ThirteenLinesWithPaddedNames) {
  std::string u = usage_text();
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 13);
  EXPECT_NE(u.find("  QUAV_HALYX_HOST   Address to listen on (default 127.0.0.1)\n"), std::string::npos);
  EXPECT_NE(u.find("  QUAV_HALYX_PORT   Port to listen on (default 3939)\n"), std::string::npos);
}

TEST(ProbeAddress, UnspecifiedHostsBecomeLoopback) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"0.0.0.0:3939", "127.0.0.1:3939"}, {"[::]:3939", "[::1]:3939"},  {"[::ffff:0.0.0.0]:1", "127.0.0.1:1"},
      {"10.0.0.2:80", "10.0.0.2:80"},     {"localhost:80", "localhost:80"}, {"nonsense", "nonsense"},
  };
  for (const auto& c : cases) EXPECT_EQ(probeAddress(c.in), c.want) << c.in;
}

TEST(ExplainListenError, NamesRunningServiceOrOtherProgram) {
  errs::Error inuse = errs::wrap(errs::from_errno(EADDRINUSE, "bind"), "listen tcp 0.0.0.0:3939");
  auto saved = hooks().probeHalyxHealth;
  std::string probed;
  hooks().probeHalyxHealth = [&](const std::string& a) {
    probed = a;
    return true;
  };
  errs::Error e = explainListenError(inuse, "0.0.0.0:3939");
  EXPECT_EQ(e.message(),
            "Quav Halyx Runtime is already running at 0.0.0.0:3939; stop it first or quit the Quav Halyx app: "
            "listen tcp 0.0.0.0:3939: bind: address already in use");
  EXPECT_TRUE(errs::is(e, inuse));
  hooks().probeHalyxHealth = [](const std::string&) { return false; };
  EXPECT_EQ(explainListenError(inuse, "0.0.0.0:3939").message(),
            "0.0.0.0:3939 is in use by another program; set QUAV_HALYX_PORT to choose a different port: "
            "listen tcp 0.0.0.0:3939: bind: address already in use");
  errs::Error other = errs::from_errno(EACCES, "bind");
  EXPECT_EQ(explainListenError(other, "x:1"), other);
  hooks().probeHalyxHealth = saved;
}

TEST(ServerOptions, ConnectionLimitFollowsWhereTheServiceListens) {
  struct Case {
    std::string host;
    int limit;
  } cases[] = {
      {"127.0.0.1", serverMaxConnectionsLoopback}, {"::1", serverMaxConnectionsLoopback},
      {"localhost", serverMaxConnectionsLoopback}, {"0.0.0.0", serverMaxConnectionsExposed},
      {"192.168.1.20", serverMaxConnectionsExposed},
  };
  for (const auto& cs : cases) {
    config::Config cfg;
    cfg.Host = cs.host;
    auto o = server_options(nullptr, cfg);
    EXPECT_EQ(o.max_connections, cs.limit) << cs.host;
    EXPECT_EQ(o.body_read_timeout, serverBodyReadTimeout) << cs.host;
    EXPECT_EQ(o.body_budget, serverBodyBudget) << cs.host;
  }
}

TEST(Ipv6Unavailable, OnlyProtocolErrors) {
  EXPECT_TRUE(ipv6ProtocolUnavailable(errs::wrap(errs::from_errno(EAFNOSUPPORT, "socket"), "listen tcp6 [::]:1")));
  EXPECT_TRUE(ipv6ProtocolUnavailable(errs::from_errno(EPROTONOSUPPORT)));
  EXPECT_TRUE(ipv6ProtocolUnavailable(errs::from_errno(ENOPROTOOPT)));
  EXPECT_FALSE(ipv6ProtocolUnavailable(errs::from_errno(EADDRINUSE)));
}

// A health endpoint on a real listener, answering as configured.
struct HealthServer {
  std::shared_ptr<httpserver::Server> server;
  std::thread thread;
  std::string address;
  HealthServer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    httpserver::Options o;
    o.handler = [=](http::ResponseWriter& w, http::Request&) {
      std::this_thread::sleep_for(delay);
      w.write_header(status);
      (void)w.write(body);
    };
    server = std::make_shared<httpserver::Server>(o);
    auto l = httpserver::listen("tcp4", "127.0.0.1:0");
    address = l->address();
    thread = std::thread([s = server, l = *l] { s->serve(l); });
  }
  ~HealthServer() {
    (void)server->close();
    thread.join();
  }
};

TEST(HealthProbe, AnswersYesOnlyForAHealthyRuntime) {
  {
    HealthServer ok(200, R"({"status":"ok"})");
    EXPECT_TRUE(probe_halyx_health_default(ok.address));
  }
  {
    HealthServer empty(200, R"({"status":""})");
    EXPECT_FALSE(probe_halyx_health_default(empty.address));
  }
  {
    HealthServer wrong(503, R"({"status":"ok"})");
    EXPECT_FALSE(probe_halyx_health_default(wrong.address));
  }
  {
    HealthServer slow(200, R"({"status":"ok"})", 1500ms);
    EXPECT_FALSE(probe_halyx_health_default(slow.address));
  }
}

// An application whose one route sleeps for the requested time.
struct AppFlags {
  std::atomic<bool> began{false}, closed{false};
  // Set when the request reaches its handler, so the stop comes while it runs.
  std::promise<void> in_handler;
  std::atomic<bool> entered{false};
};

class SleepyApp : public Application {
 public:
  explicit SleepyApp(std::shared_ptr<AppFlags> f) : flags(std::move(f)) {}
  std::shared_ptr<AppFlags> flags;
  void BeginShutdown() override { flags->began = true; }
  errs::Status Close() override {
    flags->closed = true;
    return {};
  }
  http::Handler Handler() override {
    return [f = flags](http::ResponseWriter& w, http::Request& r) {
      auto ms = std::stoi(r.query_value("ms"));
      if (!f->entered.exchange(true)) f->in_handler.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      (void)w.write("done");
    };
  }
};

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct ShutdownResult {
  errs::Error serve_error;
  bool reply_ok = false;
  bool began = false, closed = false;
};

ShutdownResult stop_during_request(int request_ms) {
  shutdown_timeout() = 400ms;
  config::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = free_port();
  auto flags = std::make_shared<AppFlags>();
  auto app = std::make_unique<SleepyApp>(flags);
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  ShutdownResult out;
  std::thread server([&, c = c] {
    out.serve_error = serve(
        c, [&](const ctx::Context&, const config::Config&) -> errs::Result<std::unique_ptr<Application>> { return std::move(app); },
        newHTTPServer, cfg);
  });
  std::thread client([&] {
    httpclient::Client cl;
    httpclient::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/slow?ms={}", cfg.Port, request_ms);
    for (int i = 0; i < 100; ++i) {
      auto r = cl.Do(ctx::background(), req);
      if (r) {
        auto body = http::read_all(*r->body, 1024);
        out.reply_ok = body && *body == "done";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Stop only once the request is in its handler; without it (the server
  // never started) stop at once and let the checks below fail.
  auto entered = flags->in_handler.get_future();
  (void)entered.wait_for(30s);
  cancel();
  server.join();
  client.join();
  out.began = flags->began;
  out.closed = flags->closed;
  shutdown_timeout() = serverShutdownTimeout;
  return out;
}

TEST(Serve, SignalLetsShortRequestsFinishAndCutsLongOnes) {
  auto quick = stop_during_request(100);
  EXPECT_FALSE(quick.serve_error) << quick.serve_error.message();
  EXPECT_TRUE(quick.reply_ok);
  EXPECT_TRUE(quick.began);
  EXPECT_TRUE(quick.closed);

  auto slow = stop_during_request(1200);
  ASSERT_TRUE(slow.serve_error);
  EXPECT_EQ(slow.serve_error.message(), "shutdown server: context deadline exceeded");
  EXPECT_FALSE(slow.reply_ok);
  EXPECT_TRUE(slow.closed);
}

}  // namespace
}  // namespace halyx::cmd
