#include "internal/runtimes/startup_readiness.h"

#include "internal/runtimes/action.h"
#include "internal/runtimes/adoption.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/records.h"

namespace halyx::runtimes {

HTTPStartupReadinessChecker::HTTPStartupReadinessChecker(std::shared_ptr<httpclient::Doer> client,
                                                         StartupReadinessOptions options)
    : prober_(std::move(options.Prober)), processOwnsPort_(std::move(options.ProcessOwnsPort)) {
  if (!prober_) prober_ = NewStatusProberWithOptions(std::move(client), {.RuntimeDir = options.RuntimeDir});
  if (!processOwnsPort_) {
    processOwnsPort_ = [](int64_t pid, int64_t port) {
      return adoptionHooks().managedRuntimeProcessOwnsTCPPort(pid, port);
    };
  }
  if (options.Timeout.count() > 0) {
    timeout_ = options.Timeout;
    timeoutConfigured_ = true;
  } else {
    timeout_ = defaultStartupReadinessTimeout;
  }
  interval_ = options.Interval.count() > 0 ? options.Interval : std::chrono::nanoseconds(defaultStartupReadinessInterval);
}

std::shared_ptr<HTTPStartupReadinessChecker> NewHTTPStartupReadinessChecker(std::shared_ptr<httpclient::Doer> client,
                                                                            StartupReadinessOptions options) {
  return std::make_shared<HTTPStartupReadinessChecker>(std::move(client), std::move(options));
}

std::chrono::nanoseconds HTTPStartupReadinessChecker::readinessTimeout(const domain::Service& service) const {
  std::chrono::nanoseconds timeout = timeout_.count() > 0 ? timeout_ : std::chrono::nanoseconds(defaultStartupReadinessTimeout);
  if (timeoutConfigured_) return timeout;
  if (auto d = Find(service.ID); d && d->StartupTimeout > timeout) return d->StartupTimeout;
  return timeout;
}

errs::Result<boost::json::object> HTTPStartupReadinessChecker::WaitReady(const ctx::Context& c,
                                                                         const domain::Service& service,
                                                                         const std::shared_ptr<ManagedProcess>& process) {
  if (!prober_) return boost::json::object{};
  auto [wait_ctx, cancel] = ctx::with_timeout(c, readinessTimeout(service));
  ctx::CancelGuard guard(cancel);
  auto port = PortFromBaseURL(service.BaseURL);
  bool endpoint_ownership_unconfirmed = false;
  while (true) {
    if (process && managedProcessExited(process.get())) {
      return errs::fail(NewActionError(CodeStartFailed, "Runtime process exited before its health endpoint became ready.",
                                       {}, {{"runtimeStatus", "process_exited"}}));
    }
    domain::Service probed = prober_->ProbeService(wait_ctx, service);
    if (probed.State == domain::ServiceStateRunning) {
      if (port && processOwnsPort_ && process && processOwnsPort_(process->PID(), *port)) {
        return boost::json::object{{"runtimeStatus", "ready"}};
      }
      endpoint_ownership_unconfirmed = true;
    }
    if (wait_ctx.wait_for(interval_)) break;
  }
  if (endpoint_ownership_unconfirmed) {
    return errs::fail(NewActionError(CodeStartFailed,
                                     "Halyx could not verify that the newly started process owns the runtime health endpoint.",
                                     wait_ctx.err(), {{"runtimeStatus", "endpoint_ownership_unconfirmed"}}));
  }
  return errs::fail(NewActionError(CodeStartFailed, "Runtime did not become ready before the startup timeout.",
                                   wait_ctx.err(), {{"runtimeStatus", "startup_timeout"}}));
}

}  // namespace halyx::runtimes
