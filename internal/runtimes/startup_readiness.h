// The start-up readiness check: after a runtime process has been launched,
// poll its health endpoint until it answers as running and the answering port
// belongs to the new process; every other outcome becomes a coded start failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/runtimes/probe.h"
#include "internal/runtimes/process.h"

namespace halyx::runtimes {

inline constexpr std::chrono::seconds defaultStartupReadinessTimeout{30};
inline constexpr std::chrono::milliseconds defaultStartupReadinessInterval{100};

class StartupReadinessChecker {
 public:
  virtual ~StartupReadinessChecker() = default;
  // The service's base URL already points at the new process's port. On
  // success the details carry "runtimeStatus": "ready".
  virtual errs::Result<boost::json::object> WaitReady(const ctx::Context& c, const domain::Service& service,
                                                      const std::shared_ptr<ManagedProcess>& process) = 0;
};

struct StartupReadinessOptions {
  std::string RuntimeDir;
  // Above 0: the wait for every runtime; otherwise 30 s, lengthened by the
  // runtime's own start-up timeout.
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds Interval{0};
  std::shared_ptr<ServiceStatusProber> Prober;
  std::function<bool(int64_t pid, int64_t port)> ProcessOwnsPort;
};

class HTTPStartupReadinessChecker : public StartupReadinessChecker {
 public:
  // client is what a default prober sends through (null: a plain client).
  HTTPStartupReadinessChecker(std::shared_ptr<httpclient::Doer> client, StartupReadinessOptions options);

  errs::Result<boost::json::object> WaitReady(const ctx::Context& c, const domain::Service& service,
                                              const std::shared_ptr<ManagedProcess>& process) override;
  std::chrono::nanoseconds readinessTimeout(const domain::Service& service) const;

 private:
  std::shared_ptr<ServiceStatusProber> prober_;
  std::chrono::nanoseconds timeout_;
  bool timeoutConfigured_ = false;
  std::chrono::nanoseconds interval_;
  std::function<bool(int64_t, int64_t)> processOwnsPort_;
};

std::shared_ptr<HTTPStartupReadinessChecker> NewHTTPStartupReadinessChecker(std::shared_ptr<httpclient::Doer> client,
                                                                            StartupReadinessOptions options);

}  // namespace halyx::runtimes
