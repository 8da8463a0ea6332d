#include "internal/servicediagnostics/servicediagnostics.h"

#include <cmath>
#include <string_view>

#include "internal/config/config.h"
#include "internal/providers/kinds.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::servicediagnostics {

namespace servicediagnostics_detail {

namespace json = boost::json;

constexpr std::string_view kManagedBy = "quav-halyx";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A string value, trimmed, when it is not blank.
std::optional<std::string> stringMetadata(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view trimmed = textfmt::trim_space(std::string_view(v->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A short one-line word: no path separators, home marks or addresses.
std::optional<std::string> safeToken(std::string_view value, size_t max_length) {
  std::string_view t = textfmt::trim_space(value);
  if (t.empty() || t.size() > max_length) return std::nullopt;
  if (t.find_first_of("\r\n/\\~") != std::string_view::npos || contains(t, "://")) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> safeString(const json::object& m, std::string_view key, size_t max_length) {
  auto s = stringMetadata(m, key);
  if (!s) return std::nullopt;
  return safeToken(*s, max_length);
}

// The whole list or nothing: one element of another type, too long or unsafe
// rejects it.
std::optional<json::array> safeStringSlice(const json::object& m, std::string_view key, size_t max_items,
                                           size_t max_length) {
  const json::value* v = m.if_contains(key);
  if (!v || max_items == 0 || !v->is_array()) return std::nullopt;
  const json::array& list = v->get_array();
  if (list.size() > max_items) return std::nullopt;
  json::array out;
  for (const auto& e : list) {
    if (!e.is_string()) return std::nullopt;
    auto token = safeToken(std::string_view(e.get_string()), max_length);
    if (!token) return std::nullopt;
    out.emplace_back(json::string(*token));
  }
  return out;
}

std::optional<std::string> safeTimestamp(std::string_view value) {
  std::string_view t = textfmt::trim_space(value);
  if (t.empty() || t.size() > 64 || t.find_first_of("\r\n/\\") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

// A relative slash path in clean form that stays inside its base folder.
std::optional<std::string> safeRuntimeExecutablePath(std::string_view value) {
  std::string_view t = textfmt::trim_space(value);
  if (t.empty() || t.find('\\') != std::string_view::npos || contains(t, "://") || contains(t, "~")) {
    return std::nullopt;
  }
  std::string cleaned = config::clean_path(t);
  if (cleaned != t || cleaned == "." || cleaned == ".." || cleaned.starts_with("/") || cleaned.starts_with("../")) {
    return std::nullopt;
  }
  return cleaned;
}

std::optional<int64_t> integerMetadata(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_double()) {
    double d = v->get_double();
    // 2^63 is the first double past the signed range; -2^63 is inside it.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

const json::object* objectMetadata(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  if (!v || !v->is_object()) return nullptr;
  return &v->get_object();
}

void putSafe(json::object& out, const json::object& in, std::string_view key, size_t max_length) {
  if (auto s = safeString(in, key, max_length)) out[key] = *s;
}

void putSupported(json::object& out, const json::object& in) {
  if (auto list = safeStringSlice(in, "supported", 16, 32); list && !list->empty()) out["supported"] = std::move(*list);
}

std::optional<json::object> statusProbeMetadata(const json::object& m) {
  const json::object* probe = objectMetadata(m, "statusProbe");
  if (!probe || probe->empty()) return std::nullopt;
  json::object out;
  putSafe(out, *probe, "kind", 96);
  if (auto code = integerMetadata(*probe, "statusCode")) out["statusCode"] = *code;
  if (const json::value* ready = probe->if_contains("ready"); ready && ready->is_bool()) out["ready"] = *ready;
  putSafe(out, *probe, "version", 96);
  putSafe(out, *probe, "runtimeStatus", 96);
  putSafe(out, *probe, "runtimeStatusReason", 96);
  putSafe(out, *probe, "platform", 32);
  putSupported(out, *probe);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<json::object> executableProbeMetadata(const json::object& m) {
  const json::object* probe = objectMetadata(m, "executableProbe");
  if (!probe || probe->empty()) return std::nullopt;
  json::object out;
  putSafe(out, *probe, "name", 128);
  if (const json::value* a = probe->if_contains("available"); a && a->is_bool()) out["available"] = *a;
  putSafe(out, *probe, "kind", 96);
  putSafe(out, *probe, "platform", 32);
  putSupported(out, *probe);
  if (out.empty()) return std::nullopt;
  return out;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

std::optional<ServiceRuntimeInstallDiagnostics> runtimeInstallDiagnostics(const runtimes::RuntimeInstallState& s) {
  std::string_view strategy = textfmt::trim_space(s.Strategy);
  if (strategy != runtimes::InstallStrategyPath && strategy != runtimes::InstallStrategyManaged) return std::nullopt;
  auto executable = safeToken(s.Executable, 128);
  if (!executable) return std::nullopt;
  ServiceRuntimeInstallDiagnostics d;
  d.Strategy = std::string(strategy);
  d.Executable = *executable;
  if (auto v = safeToken(s.RuntimeVersion, 128)) d.RuntimeVersion = *v;
  if (auto v = safeToken(s.ReleaseVersion, 128)) d.ReleaseVersion = *v;
  if (oneOf(s.Backend, {"cpu", "cuda", "rocm", "sycl", "metal", "vulkan", "automatic"})) d.Backend = s.Backend;
  if (auto v = safeRuntimeExecutablePath(s.ExecutablePath)) d.ExecutablePath = *v;
  if (oneOf(s.LastAction, {"install", "start", "stop", "restart", "update", "rollback", "uninstall"})) {
    d.LastAction = s.LastAction;
  }
  if (auto v = safeTimestamp(s.UpdatedAt)) d.UpdatedAt = *v;
  return d;
}

// A record as a JSON object, keys in its field order.
template <class Record>
json::object recordObject(const Record& r) {
  auto parsed = jsonx::parse(jsonx::encode(r));
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->get_object());
}

std::optional<ServiceExecutableDiagnostics> executableDiagnostics(const domain::Service& s,
                                                                  const runtimes::Descriptor& d) {
  if (d.Executable.empty()) return std::nullopt;
  ServiceExecutableDiagnostics e;
  e.Name = d.Executable;
  if (const json::object* probe = objectMetadata(s.Metadata, "executableProbe")) {
    e.Checked = true;
    if (const json::value* a = probe->if_contains("available"); a && a->is_bool()) e.Available = a->get_bool();
    if (auto kind = stringMetadata(*probe, "kind")) e.Kind = *kind;
    if (auto name = stringMetadata(*probe, "name")) e.Name = *name;
  }
  return e;
}

bool probeKindIs(const json::object& m, std::string_view key, std::string_view kind) {
  const json::object* probe = objectMetadata(m, key);
  if (!probe) return false;
  const json::value* k = probe->if_contains("kind");
  return k && k->is_string() && textfmt::trim_space(std::string_view(k->get_string())) == kind;
}

bool runtimeSupportedOnHost(const domain::Service& s) {
  if (probeKindIs(s.Metadata, "executableProbe", "unsupported_platform")) return false;
  if (probeKindIs(s.Metadata, "statusProbe", "unsupported_platform")) return false;
  return runtimes::ServiceSupportsHost(s);
}

bool hasRuntimeOwnershipConflict(const domain::Service& s) {
  return probeKindIs(s.Metadata, "statusProbe", "managed_runtime_ownership_conflict");
}

std::vector<ServiceActionSupport> actionSupport(const domain::Service& s,
                                                const std::optional<runtimes::Descriptor>& entry) {
  const bool supported =
      entry && entry->Managed && !entry->Executable.empty() && runtimeSupportedOnHost(s);
  const json::value* by = s.Metadata.if_contains("managedBy");
  const bool ours =
      by && by->is_string() && textfmt::trim_space(std::string_view(by->get_string())) == kManagedBy;
  const bool conflict = hasRuntimeOwnershipConflict(s);
  std::vector<ServiceActionSupport> out;
  for (std::string_view action :
       {"install", "start", "stop", "restart", "update", "rollback", "uninstall", "disable", "enable"}) {
    ServiceActionSupport a;
    a.Action = std::string(action);
    a.Supported = supported;
    if (supported) a.JobKind = "runtime." + a.Action;
    if (action == "stop" || action == "restart") {
      a.RequiresManagedProcess = true;
      a.Supported = supported && ours;
    }
    if (conflict && action != "disable" && action != "enable") {
      a.Supported = false;
      a.JobKind.clear();
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace servicediagnostics_detail

ServiceDiagnostics Build(const domain::Service& service, const std::vector<runtimes::ManagedRuntimeVersion>& versions) {
  using namespace servicediagnostics_detail;
  std::optional<runtimes::Descriptor> entry = runtimes::Find(service.ID);
  domain::Service s = entry ? runtimes::ApplyDescriptorDefaults(service, *entry) : service;
  ServiceDiagnostics d;
  d.ServiceID = s.ID;
  d.Name = s.Name;
  d.Kind = s.Kind;
  d.State = s.State;
  if (s.Kind != domain::ProviderKindCluster) d.BaseURL = s.BaseURL;
  d.Managed = s.Managed;
  d.Cataloged = entry.has_value();
  d.EndpointFamilies = providers::EndpointFamiliesForKind(s.Kind);
  d.Actions = actionSupport(s, entry);
  d.StatusProbe = statusProbeMetadata(s.Metadata);
  d.ManagedVersions = versions;
  if (entry) {
    d.DefaultPort = entry->DefaultPort;
    d.Executable = executableDiagnostics(s, *entry);
  }
  if (auto state = runtimes::RuntimeInstallStateFromMetadata(s.Metadata)) d.RuntimeInstall = runtimeInstallDiagnostics(*state);
  if (stringMetadata(s.Metadata, "modelsDir")) d.Config = ServiceConfigDiagnostics{.ModelsDirConfigured = true};
  return d;
}

boost::json::object ToJSON(const ServiceDiagnostics& doc) { return servicediagnostics_detail::recordObject(doc); }

std::optional<boost::json::object> PublicServiceMetadata(const domain::Service& service) {
  using namespace servicediagnostics_detail;
  const json::object& m = service.Metadata;
  if (m.empty()) return std::nullopt;
  json::object out;
  putSafe(out, m, "platform", 32);
  if (auto list = safeStringSlice(m, "platforms", 16, 32); list && !list->empty()) out["platforms"] = std::move(*list);
  if (auto probe = statusProbeMetadata(m)) out["statusProbe"] = std::move(*probe);
  if (auto probe = executableProbeMetadata(m)) out["executableProbe"] = std::move(*probe);
  if (auto state = runtimes::RuntimeInstallStateFromMetadata(m)) {
    if (auto install = runtimeInstallDiagnostics(*state)) out["runtimeInstall"] = recordObject(*install);
  }
  if (auto by = safeString(m, "managedBy", 64); by && *by == kManagedBy) out["managedBy"] = *by;
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace halyx::servicediagnostics
