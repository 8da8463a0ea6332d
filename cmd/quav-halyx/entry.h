// The life of the quav-halyx process: command line, configuration, logging,
// serving until a signal, shut-down and exit.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/response.h"
#include "internal/httpserver/server.h"

namespace halyx::cmd {

// What the entry holds of the built application.
class Application {
 public:
  virtual ~Application() = default;
  virtual void BeginShutdown() = 0;
  virtual errs::Status Close() = 0;
  virtual http::Handler Handler() = 0;
  // The configuration to build the server from, when the application has one
  // of its own (bind host and models directory after the settings row).
  virtual std::optional<config::Config> ServerConfig() { return std::nullopt; }
};

// What the entry serves.
class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Always returns an error; httpserver::ErrServerClosed after a shut-down.
  virtual errs::Error ListenAndServe() = 0;
  virtual errs::Status Shutdown(const ctx::Context& c) = 0;
  virtual errs::Status Close() = 0;
};

using NewApplication = std::function<errs::Result<std::unique_ptr<Application>>(const ctx::Context&, const config::Config&)>;
using NewHTTPServer = std::function<std::unique_ptr<HttpServer>(http::Handler, const config::Config&)>;
using ListenFunc = std::function<errs::Result<httpserver::Listener>(std::string_view network, std::string_view address)>;

inline constexpr auto serverReadHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto serverIdleTimeout = std::chrono::seconds(120);
inline constexpr size_t serverMaxHeaderBytes = 65536;
// A client that takes no byte of a reply for this long is cut off.
inline constexpr auto serverWriteTimeout = std::chrono::seconds(60);
// Requests handled at once; beyond them a request is answered 503 with
// "Retry-After" (each runs on a thread of its own).
inline constexpr int serverMaxHandlers = 512;
// A request body that stalls this long after its header (each byte that
// comes renews the wait) is given up, freeing its connection.
inline constexpr auto serverBodyReadTimeout = std::chrono::seconds(30);
// Connections held at once, idle ones included: a service on a loopback
// address serves the programs of this machine; one listening on other
// addresses serves a network's clients. Past the limit the connections idle
// longest are closed first, then new ones refused.
// Request body bytes in flight at once; a request whose body does not fit
// is answered 503 with "Retry-After" before it is read.
inline constexpr size_t serverBodyBudget = 256u << 20;
inline constexpr int serverMaxConnectionsLoopback = 1024;
inline constexpr int serverMaxConnectionsExposed = 4096;
inline constexpr auto serverShutdownTimeout = std::chrono::seconds(10);
// The graceful-stop bound in force (tests shorten it).
std::chrono::nanoseconds& shutdown_timeout();

// Replaceable steps of the entry; every step calls through these.
struct Hooks {
  std::function<errs::Error(const std::vector<std::string>& args)> runService;
  std::function<void(int code)> exitProcess;
  std::function<std::pair<ctx::Context, std::function<void()>>(const ctx::Context&)> notifySignalContext;
  std::function<errs::Error(const ctx::Context&, NewApplication, NewHTTPServer, const config::Config&)> serveApplication;
  std::function<bool(const std::string& address)> probeHalyxHealth;
  std::function<errs::Result<config::Config>()> loadConfig;
};
Hooks& hooks();

// The usage text (13 lines).
std::string usage_text();

// The program entry: runs runService and exits 1 with "service stopped" on an error.
int main_entry(const std::vector<std::string>& args);

// The whole life of the process for the given arguments (without the program name).
errs::Error run(const std::vector<std::string>& args);

// Installs logging mirrored into the diagnostic journal of runtimeDir; the
// returned function records the final error, restores logging and closes the journal.
std::function<void(const errs::Error&)> configureDiagnosticLogging(const std::string& runtime_dir);

errs::Error serve(const ctx::Context& c, NewApplication newApplication, NewHTTPServer newHTTPServer,
                  const config::Config& cfg);

errs::Result<std::unique_ptr<Application>> newApplication(const ctx::Context& c, const config::Config& cfg);
std::unique_ptr<HttpServer> newHTTPServer(http::Handler handler, const config::Config& cfg);

// Two listeners (IPv4 and IPv6-only) sharing one server.
// The server of the entry over one httpserver::Server.
std::unique_ptr<HttpServer> new_plain_server(std::shared_ptr<httpserver::Server> server, std::string address);
// Two listeners (IPv4, and IPv6 only) sharing one server.
std::unique_ptr<HttpServer> new_dual_stack_server(std::shared_ptr<httpserver::Server> server, std::string ipv4_address,
                                                  std::string ipv6_address, ListenFunc listen);
httpserver::Options server_options(http::Handler handler, const config::Config& cfg);

bool ipv6ProtocolUnavailable(const errs::Error& err);
errs::Error explainListenError(const errs::Error& err, const std::string& address);
std::string probeAddress(const std::string& address);
bool probe_halyx_health_default(const std::string& address);

}  // namespace halyx::cmd
