#include "internal/runtimes/records.h"

#include <charconv>
#include <cmath>

#include <boost/url/parse.hpp>

#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

int64_t managedPort(const domain::Service& service, const Descriptor& descriptor, int64_t requested) {
  if (requested > 0) return requested;
  if (auto port = PortFromBaseURL(service.BaseURL)) return *port;
  return descriptor.DefaultPort;
}

std::optional<int64_t> PortFromBaseURL(std::string_view raw) {
  auto text = textfmt::trim_space(raw);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  if (!parsed->has_port()) return std::nullopt;
  std::string_view port = parsed->port();
  if (port.empty()) return std::nullopt;
  int64_t value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

errs::Result<std::string> cleanManagedRuntimePathSegment(std::string_view raw) {
  auto trimmed = textfmt::trim_space(raw);
  if (trimmed.empty()) return errs::fail("must be set");
  if (trimmed == "." || trimmed == ".." || trimmed.front() == '/' ||
      trimmed.find_first_of("/\\") != std::string_view::npos) {
    return errs::fail("must be a single path segment");
  }
  // A NUL would cut the name short where the file system reads it; other
  // control characters have no place in a directory name.
  for (unsigned char ch : trimmed) {
    if (ch < 0x20 || ch == 0x7f) return errs::fail("must be a single path segment");
  }
  return std::string(trimmed);
}

errs::Result<std::string> managedRuntimeExecutablePath(std::string_view runtime_dir, std::string_view service_id,
                                                       std::string_view runtime_version,
                                                       std::string_view executable_path) {
  auto dir = managedRuntimeVersionDirectory(runtime_dir, service_id, runtime_version);
  if (!dir) return errs::fail(dir.error());
  auto rel = cleanManifestRelativePath(executable_path);
  if (!rel) return errs::fail(errs::errorf("executable path {}", rel.error()));
  return *dir + "/" + *rel;
}

domain::Service runningService(const domain::Service& service, std::string_view base_url, int64_t pid) {
  domain::Service s = service;
  s.State = std::string(domain::ServiceStateRunning);
  s.BaseURL = std::string(base_url);
  s.Managed = true;
  s.Metadata["managedBy"] = ManagedByHalyx;
  s.Metadata["pid"] = pid;
  return s;
}

domain::Service markRuntimeStarted(const domain::Service& service, timex::Time started_at) {
  domain::Service s = service;
  s.Metadata["runtimeStartedAt"] = timex::format_rfc3339nano(started_at);
  return s;
}

domain::Service preserveRuntimeStartedAt(const domain::Service& service, const domain::Service& previous) {
  auto it = previous.Metadata.find("runtimeStartedAt");
  if (it == previous.Metadata.end()) return service;
  domain::Service s = service;
  s.Metadata["runtimeStartedAt"] = it->value();
  return s;
}

domain::Service StoppedService(const domain::Service& service) {
  domain::Service s = service;
  s.State = std::string(domain::ServiceStateStopped);
  s.Metadata.erase("pid");
  s.Metadata["managedBy"] = ManagedByHalyx;
  return s;
}

domain::Service ShutdownStoppedRunningService(const domain::Service& service) {
  domain::Service s = service;
  s.State = std::string(domain::ServiceStateRunning);
  s.Metadata.erase("pid");
  s.Metadata["managedBy"] = ManagedByHalyx;
  return s;
}

std::string metadataText(const boost::json::object& metadata, std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->value().is_string()) return "";
  const auto& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

std::optional<int64_t> metadataInt(const boost::json::object& metadata, std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_double()) {
    double d = v.get_double();
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) != d) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace halyx::runtimes
