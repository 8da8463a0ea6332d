// The settings document: the running server's own facts, the settings row in
// force and the organisation's policy, in one record.
#include <algorithm>

#include "internal/config/config.h"
#include "internal/httpapi/envelope.h"
#include "internal/managedsettingsstore/managedsettingsstore.h"
#include "internal/settingsapi/default_route.h"
#include "internal/settingsapi/settings_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::settingsapi {

HALYX_JSON_CODEC_DEFINE(Settings)
HALYX_JSON_CODEC_DEFINE(ManagedSettingsPolicyStatus)

namespace {

// The host without surrounding spaces, lower-cased, with one pair of brackets
// taken off.
std::string bare_host(std::string_view host) {
  std::string h = textfmt::ascii_lower(textfmt::trim_space(host));
  if (!h.empty() && h.back() == ']') h.pop_back();
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  return h;
}

std::string_view trim_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return textfmt::trim_space(s).empty(); }

errs::Result<netutil::IP> machine_default_route(const ctx::Context& c, bool ipv4) {
  return DefaultRouteSourceIPForFamily(c, ipv4);
}

}  // namespace

bool networkExposedBindHost(std::string_view host) {
  std::string h = bare_host(host);
  if (h.empty() || h == "localhost") return false;
  auto ip = netutil::IP::parse(h);
  if (!ip) return true;
  return !ip->is_loopback();
}

bool sameBindHost(std::string_view left, std::string_view right) {
  return textfmt::equal_fold(trim_brackets(textfmt::trim_space(left)), trim_brackets(textfmt::trim_space(right)));
}

std::string settingsAdvertiseURL(const ctx::Context& c, std::string_view host, int64_t port,
                                 const DefaultRouteSource& default_route) {
  if (!networkExposedBindHost(host) || port < 1 || port > 65535) return "";
  auto ip = netutil::IP::parse(bare_host(host));
  if (!ip) return "";
  if (ip->is_unspecified()) {
    auto source = default_route ? default_route(c, ip->is_v4()) : machine_default_route(c, ip->is_v4());
    if (!source || !SameFamily(ip, *source)) return "";
    ip = *source;
  }
  if (!Usable(ip)) return "";
  return "http://" + netutil::join_host_port(ip->to_string(), static_cast<int>(port));
}

std::map<std::string, std::string> managedSettingsModes(const managedsettings::Policy& policy) {
  std::map<std::string, std::string> modes;
  if (policy.Tools) modes["tools"] = "ENFORCED";
  auto mark = [&](const managedsettings::Values& v, const char* mode) {
    if (v.Gauge) modes["gauge"] = mode;
    if (v.GaugeRetentionDays) modes["gaugeRetentionDays"] = mode;
    if (v.GatewayRequestLogging) modes["gatewayRequestLogging"] = mode;
    if (v.NetworkAccess) modes["networkAccess"] = mode;
    if (v.UsageRetentionDays) modes["usageRetentionDays"] = mode;
    if (v.UsageTracking) modes["usageTracking"] = mode;
  };
  mark(policy.Defaults, "DEFAULT");
  mark(policy.Enforced, "ENFORCED");
  return modes;
}

SettingsAPI::SettingsAPI(httpapi::Server& server, SettingsDeps deps)
    : server_(server), deps_(std::move(deps)), clock_(deps_.Clock ? deps_.Clock : timex::system_clock()) {
  if (!deps_.DefaultRouteSourceIP) deps_.DefaultRouteSourceIP = machine_default_route;
  // One change of the row at a time, so that two changes of different
  // sections (or of different families) both survive.
  if (!deps_.RowLock) deps_.RowLock = std::make_shared<std::mutex>();
}

std::string SettingsAPI::effectiveModelsDirectory(bool found, const domain::SettingsOverride& row) const {
  if (found && !blank(row.ModelsDirectory)) return config::absolute_path(row.ModelsDirectory);
  return config::absolute_path(server_.currentModelCacheDir());
}

RuntimeTuningAuto SettingsAPI::runtimeTuningAuto(const ctx::Context& c) {
  RuntimeTuningAuto out;
  localconcurrency::Auto automatic;
  if (deps_.AutoConcurrency) automatic = deps_.AutoConcurrency(c);
  out.GPUMemoryBytes = automatic.Host.GPUMemoryBytes;
  out.GPUMemorySource = automatic.Host.Source;
  out.MLXParallelRequests = automatic.MLX;
  out.OllamaParallelRequests = automatic.Ollama;
  out.LlamaCppParallelRequests = automatic.LlamaCpp;
  if (deps_.MLXMemoryCeilingBytes) out.MLXMemoryCeilingBytes = deps_.MLXMemoryCeilingBytes();
  return out;
}

std::optional<SettingsManagement> SettingsAPI::settingsManagement(timex::Time now) {
  if (!deps_.ManagedSettings) return std::nullopt;
  auto policy = managedsettings::Effective(deps_.ManagedSettings->GetManager().get(), now);
  if (!policy) return std::nullopt;
  SettingsManagement m;
  m.OrganizationID = policy->Payload.OrganizationID;
  m.TeamID = policy->Payload.TeamID;
  m.PolicyVersion = policy->Payload.PolicyVersion;
  m.ExpiresAt = timex::format_rfc3339(policy->ExpiresAt);
  m.Modes = managedSettingsModes(policy->Payload.Policy);
  m.Defaults = policy->Payload.Policy.Defaults;
  m.Enforced = policy->Payload.Policy.Enforced;
  return m;
}

Settings SettingsAPI::settingsWithOverride(const ctx::Context& c, bool found, const domain::SettingsOverride& o) {
  Settings s;
  const std::string& host = server_.bindHost();
  const int64_t port = server_.bindPort();

  s.Bind.Host = host;
  s.Bind.Port = port;
  s.Bind.NetworkExposed = networkExposedBindHost(host);
  s.Bind.AdvertiseURL = settingsAdvertiseURL(c, host, port, deps_.DefaultRouteSourceIP);
  if (found && !o.BindHost.empty() && !sameBindHost(host, o.BindHost)) {
    s.Bind.PendingHost = o.BindHost;
    s.Bind.PendingNetworkExposed = networkExposedBindHost(o.BindHost);
    s.Bind.RestartRequired = true;
  }

  s.CORS.AllowedOrigins = server_.corsAllowedOrigins();
  s.CORS.Enabled = !s.CORS.AllowedOrigins.empty();

  const auto& cfg = server_.config();
  std::string policy = cfg.RuntimeInstallPolicy.empty() ? std::string("feed") : cfg.RuntimeInstallPolicy;
  s.Runtime.ManagedRootConfigured = !blank(cfg.RuntimeDir);
  s.Runtime.ModelsDirectory = effectiveModelsDirectory(found, o);
  s.Runtime.ModelCacheConfigured = !s.Runtime.ModelsDirectory.empty();
  s.Runtime.InstallPolicy = policy;
  s.Runtime.PathBasedInstallEnabled = policy == "path";
  s.Runtime.DownloadedInstallsEnabled = policy == "upstream" || policy == "feed" || policy == "manifest";
  s.Runtime.ManagedVersionListingEnabled = s.Runtime.ManagedRootConfigured;
  s.Runtime.Tuning = (found ? o.RuntimeTuning : domain::RuntimeTuningSettings{}).Normalized();
  s.Runtime.TuningAuto = runtimeTuningAuto(c);

  s.Diagnostics.GatewayRequestLoggingEnabled = found && o.GatewayRequestLoggingEnabled;
  s.Diagnostics.NotificationsSuppressed = found && o.NotificationsSuppressed;
  s.Usage.TrackingEnabled = !(found && o.UsageTrackingDisabled);
  s.Usage.RetentionDays = found && o.UsageRetentionDays > 0 ? o.UsageRetentionDays : domain::DefaultUsageRetentionDays;
  s.Usage.TaskTagging = !(found && o.UsageTaskTaggingDisabled);
  s.Gauge.Enabled = found && o.GaugeEnabled;
  s.Gauge.RetentionDays = found && o.GaugeRetentionDays > 0 ? o.GaugeRetentionDays : domain::DefaultGaugeRetentionDays;
  s.InferenceNetwork.TraceRetentionDays =
      found && o.InferenceTraceRetentionDaysSet
          ? std::clamp<int64_t>(o.InferenceTraceRetentionDays, 0, domain::MaxInferenceTraceRetentionDays)
          : domain::DefaultInferenceTraceRetentionDays;
  s.PromptCache.AutoBreakpoints = !(found && o.PromptCacheAutoBreakpointsDisabled);
  s.CentralAnalytics.CollectorEnabled = found && o.CentralAnalyticsCollectorEnabled;
  s.CentralAnalytics.RetentionDays = found && o.CentralAnalyticsRetentionDays > 0
                                         ? o.CentralAnalyticsRetentionDays
                                         : domain::DefaultCentralAnalyticsRetentionDays;
  s.CentralAnalytics.MonthlyBudgetUSD = found ? o.CentralAnalyticsMonthlyBudgetUSD : 0;
  s.Benchmarks.SharingEnabled = found && o.BenchmarkSharingEnabled;
  s.Benchmarks.Available = deps_.BenchmarkShareAvailable && deps_.BenchmarkShareAvailable(c);

  s.Management = settingsManagement(now());
  return s;
}

void SettingsAPI::getSettings(http::ResponseWriter& w, http::Request& r) {
  auto row = deps_.Store ? deps_.Store->GetSettingsOverride(r.context)
                         : errs::Result<std::optional<domain::SettingsOverride>>(
                               errs::fail("settings store is unavailable"));
  if (!row) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Failed to load settings.");
    return;
  }
  bool found = row->has_value();
  httpapi::writeJSON(w, 200, settingsWithOverride(r.context, found, found ? **row : domain::SettingsOverride{}));
}

}  // namespace halyx::settingsapi
