#include "internal/runtimes/probe.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/hashing/hashing.h"
#include "internal/http/body.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimes/install_state.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

boost::json::array string_array(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

domain::Service markProbeState(const domain::Service& service, const Descriptor& descriptor, std::string_view state,
                               boost::json::object details) {
  domain::Service s = ApplyDescriptorDefaults(service, descriptor);
  s.State = std::string(state);
  s.Metadata["statusProbe"] = std::move(details);
  return s;
}

domain::Service markProbeUnsupportedPlatform(const domain::Service& service, const Descriptor& descriptor) {
  domain::Service s = ApplyDescriptorDefaults(service, descriptor);
  s.Metadata["executableProbe"] = boost::json::object{{"name", descriptor.Executable},
                                                      {"available", false},
                                                      {"kind", "unsupported_platform"},
                                                      {"platform", runtimeHostGOOS},
                                                      {"supported", string_array(descriptor.Platforms)}};
  return markProbeState(s, descriptor, domain::ServiceStateUnknown,
                        {{"kind", "unsupported_platform"},
                         {"platform", runtimeHostGOOS},
                         {"supported", string_array(descriptor.Platforms)}});
}

void addStatusProbeMetadata(boost::json::object& details, const Descriptor& descriptor, const std::string& body) {
  if (body.empty()) return;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  if (descriptor.ID == "ollama") {
    if (auto version = metadataText(o, "version"); !version.empty()) details["version"] = version;
  } else if (descriptor.ID == "llamacpp") {
    if (auto status = metadataText(o, "status"); !status.empty()) details["runtimeStatus"] = status;
    auto err = o.find("error");
    if (err != o.end() && err->value().is_object()) {
      if (auto message = metadataText(err->value().get_object(), "message"); !message.empty()) {
        details["runtimeStatus"] = message;
      }
    }
  } else if (descriptor.ID == "foundationmodels") {
    if (auto status = metadataText(o, "status"); !status.empty()) details["runtimeStatus"] = status;
    if (auto reason = metadataText(o, "reason"); !reason.empty()) details["runtimeStatusReason"] = reason;
  }
}

std::string last_element(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::vector<domain::Service> probeServices(ServiceStatusProber& prober, const ctx::Context& c,
                                           const std::vector<domain::Service>& services) {
  std::vector<domain::Service> results(services.size());
  if (services.empty()) return results;
  std::atomic<size_t> next{0};
  size_t workers = std::min(services.size(), maxParallelProbes);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < services.size(); i = next++) results[i] = prober.ProbeService(c, services[i]);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

// ---- StatusProber

StatusProber::StatusProber(std::shared_ptr<httpclient::Doer> client, StatusProberOptions options,
                           std::shared_ptr<ExecutableLooker> executables)
    : client_(std::move(client)),
      executables_(std::move(executables)),
      runtimeDir_(textfmt::trim_space(options.RuntimeDir)),
      allowUninstalledRuntime_(options.AllowUninstalledRuntime) {
  if (!client_) client_ = std::make_shared<httpclient::Client>();
  if (!executables_) executables_ = std::make_shared<OSCommandStarter>();
}

std::shared_ptr<StatusProber> NewStatusProberWithOptions(std::shared_ptr<httpclient::Doer> client,
                                                         StatusProberOptions options,
                                                         std::shared_ptr<ExecutableLooker> executables) {
  return std::make_shared<StatusProber>(std::move(client), std::move(options), std::move(executables));
}

std::vector<domain::Service> StatusProber::ProbeServices(const ctx::Context& c,
                                                         const std::vector<domain::Service>& services) {
  return probeServices(*this, c, services);
}

domain::Service StatusProber::probeExecutable(const domain::Service& service, const Descriptor& descriptor) const {
  domain::Service s = ApplyDescriptorDefaults(service, descriptor);
  if (descriptor.Executable.empty()) return s;
  const std::string& name = descriptor.Executable;
  auto path_check = [&]() -> boost::json::object {
    if (!executables_) return {{"name", name}, {"available", false}, {"kind", "path_lookup_unconfigured"}};
    bool found = executables_->LookPath(name).has_value();
    return {{"name", name}, {"available", found}, {"kind", found ? "path_lookup" : "not_found"}};
  };
  auto invalid = [&](std::string_view kind) -> boost::json::object {
    return {{"name", name}, {"available", false}, {"kind", kind}};
  };
  auto state = RuntimeInstallStateFromMetadata(s.Metadata);
  if (!state) {
    s.Metadata["executableProbe"] = allowUninstalledRuntime_ ? path_check() : invalid("not_installed");
  } else if (state->Strategy == InstallStrategyPath) {
    s.Metadata["executableProbe"] = state->Executable == name ? path_check() : invalid("runtime_install_invalid");
  } else if (state->Strategy == InstallStrategyManaged) {
    boost::json::object details{{"name", name}, {"available", false}, {"kind", "managed_install"}};
    bool windows = runtimeHostGOOS == "windows";
    std::string last = last_element(state->ExecutablePath);
    if (runtimeDir_.empty()) {
      details["kind"] = "managed_install_unconfigured";
    } else if (state->RuntimeVersion.empty() || state->ExecutablePath.empty() || state->Executable != name ||
               !(last == name || (windows && last == name + ".exe"))) {
      details["kind"] = "managed_install_invalid";
    } else if (auto path = managedRuntimeExecutablePath(runtimeDir_, s.ID, state->RuntimeVersion,
                                                        state->ExecutablePath);
               !path) {
      details["kind"] = "managed_install_invalid";
    } else {
      struct stat st {};
      if (::stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        details["kind"] = "managed_install_missing";
      } else {
        details["available"] = true;
      }
    }
    s.Metadata["executableProbe"] = std::move(details);
  } else {
    s.Metadata["executableProbe"] = invalid("runtime_install_invalid");
  }
  return s;
}

domain::Service StatusProber::ProbeService(const ctx::Context& c, const domain::Service& service) {
  auto descriptor = Find(service.ID);
  if (!descriptor) return service;
  if (!DescriptorSupportsGOOS(*descriptor, runtimeHostGOOS)) return markProbeUnsupportedPlatform(service, *descriptor);
  domain::Service working = probeExecutable(service, *descriptor);
  if (!RuntimeInstallStateFromMetadata(working.Metadata) && !allowUninstalledRuntime_) return working;
  if (descriptor->StatusPath.empty()) return working;

  std::string base(textfmt::trim_space(working.BaseURL));
  if (base.empty()) {
    if (descriptor->DefaultPort == 0) return working;
    base = BaseURLForPort(descriptor->DefaultPort);
  }
  auto url = statusProbeURL(base, *descriptor);
  if (!url) return markProbeState(working, *descriptor, domain::ServiceStateUnknown, {{"kind", "invalid_url"}});

  auto [rc, cancel] = ctx::with_timeout(c, timeout_);
  ctx::CancelGuard guard(cancel);
  httpclient::Request req;
  req.method = "GET";
  req.url = *url;
  req.header.set("Accept", "application/json");
  auto resp = client_->Do(rc, std::move(req));
  if (!resp) {
    if (isConnectionUnavailable(resp.error())) {
      return markProbeState(working, *descriptor, domain::ServiceStateStopped, {{"kind", "unreachable"}});
    }
    return markProbeState(working, *descriptor, domain::ServiceStateUnknown, {{"kind", "request_failed"}});
  }
  std::string body;
  {
    char buf[16384];
    while (body.size() <= maxProbeBodyBytes) {
      auto n = resp->body->read(buf, std::min(sizeof(buf), maxProbeBodyBytes + 1 - body.size()));
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    (void)resp->body->close();
  }
  boost::json::object details{{"kind", descriptor->ID + ".status"}, {"statusCode", resp->status}};
  if (body.size() <= maxProbeBodyBytes) addStatusProbeMetadata(details, *descriptor, body);
  if (resp->status >= 200 && resp->status <= 299) {
    return markProbeState(working, *descriptor, domain::ServiceStateRunning, std::move(details));
  }
  if (service.ID == "llamacpp" && resp->status == 503) {
    details["ready"] = false;
    return markProbeState(working, *descriptor, domain::ServiceStateRunning, std::move(details));
  }
  return markProbeState(working, *descriptor, domain::ServiceStateUnknown, std::move(details));
}

errs::Result<std::string> statusProbeURL(std::string_view base_url, const Descriptor& descriptor) {
  auto parsed = boost::urls::parse_uri_reference(base_url);
  if (!parsed) {
    return errs::fail(errs::errorf("parse status probe URL: {}", errs::New(parsed.error().message())));
  }
  boost::urls::url u(*parsed);
  if (u.scheme().empty() || u.encoded_host().empty()) {
    return errs::fail("status probe URL must include scheme and host");
  }
  std::string_view status = descriptor.StatusPath;
  while (!status.empty() && status.front() == '/') status.remove_prefix(1);
  std::string path;
  if (descriptor.StatusPathFromRoot) {
    path = "/" + std::string(status);
  } else {
    std::string_view current = u.encoded_path();
    while (!current.empty() && current.back() == '/') current.remove_suffix(1);
    path = std::string(current) + "/" + std::string(status);
  }
  u.set_encoded_path(path);
  u.remove_fragment();
  return std::string(u.buffer());
}

bool isConnectionUnavailable(const errs::Error& err) {
  return errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded) ||
         errs::as<errs::SysErrno>(err) != nullptr || errs::is(err, http::ErrUnexpectedEOF);
}

// ---- coalescing

CoalescingStatusProber::CoalescingStatusProber(std::shared_ptr<ServiceStatusProber> delegate)
    : delegate_(std::move(delegate)) {}

std::string coalescedStatusProbeKey(const domain::Service& service) {
  domain::Service keyed = service;
  keyed.BaseURL = std::string(textfmt::trim_space(keyed.BaseURL));
  std::string text = jsonx::encode(keyed);
  return hashing::bytes(hashing::sha256(text));
}

domain::Service CoalescingStatusProber::ProbeService(const ctx::Context& c, const domain::Service& service) {
  if (!delegate_) return service;
  std::string key = coalescedStatusProbeKey(service);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state_->mu);
    auto& slot = state_->inFlight[key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      entry = slot;
      // The probe serves every caller that asks meanwhile, so no one caller's
      // end cuts it short; the prober's end does.
      bool started = probes_.go(ctx::without_cancel(c), [state = state_, delegate = delegate_, entry, key,
                                                         service](const ctx::Context& pc) {
        domain::Service result = delegate->ProbeService(pc, service);
        {
          std::lock_guard lock(state->mu);
          entry->result = std::move(result);
          auto it = state->inFlight.find(key);
          if (it != state->inFlight.end() && it->second == entry) state->inFlight.erase(it);
        }
        entry->done.fire();
      });
      if (!started) {
        entry->result = service;
        state_->inFlight.erase(key);
        entry->done.fire();
      }
    } else {
      entry = slot;
    }
  }
  if (!entry->done.wait(c)) return service;
  std::lock_guard lock(state_->mu);
  return entry->result;
}

std::vector<domain::Service> CoalescingStatusProber::ProbeServices(const ctx::Context& c,
                                                                   const std::vector<domain::Service>& services) {
  if (!delegate_) return services;
  return probeServices(*this, c, services);
}

}  // namespace halyx::runtimes
