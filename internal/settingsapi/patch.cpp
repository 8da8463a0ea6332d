// PATCH /v1/settings: the sections of a change applied in a fixed order to the
// local settings row, refused as a whole at the first section that does not
// pass; the row and its audit event written in one transaction; then every
// setting that can take effect at once goes live.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/config/config.h"
#include "internal/httpapi/envelope.h"
#include "internal/managedsettingsstore/managedsettingsstore.h"
#include "internal/settingsapi/settings_api.h"
#include "internal/settingsapi/tuning.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::settingsapi {

namespace json = boost::json;

namespace {

struct bindPatch {
  std::optional<bool> NetworkExposed;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("networkExposed", &bindPatch::NetworkExposed));
  }
};
struct corsPatch {
  std::optional<std::vector<std::string>> AllowedOrigins;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("allowedOrigins", &corsPatch::AllowedOrigins));
  }
};
struct runtimePatch {
  std::optional<std::string> ModelsDirectory;
  std::optional<patchSettingsRuntimeTuningRequest> Tuning;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("modelsDirectory", &runtimePatch::ModelsDirectory),
                           jsonx::field("tuning", &runtimePatch::Tuning));
  }
};
struct diagnosticsPatch {
  std::optional<bool> GatewayRequestLoggingEnabled;
  std::optional<bool> NotificationsSuppressed;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(
        jsonx::field("gatewayRequestLoggingEnabled", &diagnosticsPatch::GatewayRequestLoggingEnabled),
        jsonx::field("notificationsSuppressed", &diagnosticsPatch::NotificationsSuppressed));
  }
};
struct usagePatch {
  std::optional<bool> TrackingEnabled;
  std::optional<int64_t> RetentionDays;
  std::optional<bool> TaskTagging;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("trackingEnabled", &usagePatch::TrackingEnabled),
                           jsonx::field("retentionDays", &usagePatch::RetentionDays),
                           jsonx::field("taskTagging", &usagePatch::TaskTagging));
  }
};
struct gaugePatch {
  std::optional<bool> Enabled;
  std::optional<int64_t> RetentionDays;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &gaugePatch::Enabled),
                           jsonx::field("retentionDays", &gaugePatch::RetentionDays));
  }
};
struct promptCachePatch {
  std::optional<bool> AutoBreakpoints;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("autoBreakpoints", &promptCachePatch::AutoBreakpoints));
  }
};
struct inferenceNetworkPatch {
  std::optional<int64_t> TraceRetentionDays;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("traceRetentionDays", &inferenceNetworkPatch::TraceRetentionDays));
  }
};
struct centralAnalyticsPatch {
  std::optional<bool> CollectorEnabled;
  std::optional<int64_t> RetentionDays;
  std::optional<double> MonthlyBudgetUSD;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("collectorEnabled", &centralAnalyticsPatch::CollectorEnabled),
                           jsonx::field("retentionDays", &centralAnalyticsPatch::RetentionDays),
                           jsonx::field("monthlyBudgetUsd", &centralAnalyticsPatch::MonthlyBudgetUSD));
  }
};
struct benchmarksPatch {
  std::optional<bool> SharingEnabled;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("sharingEnabled", &benchmarksPatch::SharingEnabled));
  }
};

json::value field_details(std::string_view field) { return json::object{{"field", field}}; }
json::value field_reason_details(std::string_view field, std::string_view reason) {
  return json::object{{"field", field}, {"reason", reason}};
}

bool exposes(const std::string& network_access) {
  return network_access == managedsettings::NetworkAccessLocalNetwork;
}

bool gpu_offload_disabled(std::string_view value) { return textfmt::trim_space(value) == "disabled"; }

}  // namespace

struct SettingsAPI::patchSettingsRequest {
  std::optional<bindPatch> Bind;
  std::optional<corsPatch> CORS;
  std::optional<runtimePatch> Runtime;
  std::optional<diagnosticsPatch> Diagnostics;
  std::optional<usagePatch> Usage;
  std::optional<promptCachePatch> PromptCache;
  std::optional<gaugePatch> Gauge;
  std::optional<inferenceNetworkPatch> InferenceNetwork;
  std::optional<centralAnalyticsPatch> CentralAnalytics;
  std::optional<benchmarksPatch> Benchmarks;

  bool empty() const {
    return !Bind && !CORS && !Runtime && !Diagnostics && !Usage && !PromptCache && !Gauge && !InferenceNetwork &&
           !CentralAnalytics && !Benchmarks;
  }
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = patchSettingsRequest;
    return std::make_tuple(field("bind", &T::Bind), field("cors", &T::CORS), field("runtime", &T::Runtime),
                           field("diagnostics", &T::Diagnostics), field("usage", &T::Usage),
                           field("promptCache", &T::PromptCache), field("gauge", &T::Gauge),
                           field("inferenceNetwork", &T::InferenceNetwork),
                           field("centralAnalytics", &T::CentralAnalytics), field("benchmarks", &T::Benchmarks));
  }
};

struct SettingsAPI::patchOutcome {
  domain::SettingsOverride row;
  json::object metadata;
  std::vector<std::string_view> sections;
};

// ---- checks

std::optional<std::string> normalizeCORSOrigin(std::string_view value) {
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.has_userinfo() || u.has_query() || u.has_fragment() || !u.has_authority()) return std::nullopt;
  std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") return std::nullopt;
  std::string_view host = u.encoded_host();
  if (host.empty()) return std::nullopt;
  std::string scheme = textfmt::ascii_lower(u.scheme());
  if (scheme == "http" || scheme == "https") {
    return scheme + "://" + textfmt::ascii_lower(u.encoded_host_and_port());
  }
  if (scheme == "tauri" && !u.has_port() && textfmt::equal_fold(host, "localhost")) return "tauri://localhost";
  return std::nullopt;
}

std::pair<std::vector<std::string>, std::string> normalizeCORSAllowedOrigins(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  bool wildcard = false;
  auto keep = [&](std::string origin) {
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
  };
  for (const auto& raw : values) {
    std::string_view v = textfmt::trim_space(raw);
    if (v.empty()) return {{}, "origins must not be empty"};
    if (v == "*") {
      wildcard = true;
      keep("*");
      continue;
    }
    auto origin = normalizeCORSOrigin(v);
    if (!origin) return {{}, "origins must be '*' or supported origins without paths, credentials, queries, or fragments"};
    keep(std::move(*origin));
  }
  if (wildcard && out.size() > 1) return {{}, "wildcard origin cannot be combined with explicit origins"};
  return {std::move(out), ""};
}

std::pair<std::string, std::string> normalizeSettingsModelsDirectory(std::string_view value) {
  std::string_view v = textfmt::trim_space(value);
  if (v.empty()) return {"", "models directory must not be empty"};
  if (v.find('\0') != std::string_view::npos) return {"", "models directory must not contain NUL bytes"};
  std::string cleaned = config::clean_path(v);
  if (!cleaned.starts_with('/')) return {"", "models directory must be an absolute path"};
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) != 0) {
    if (errno == ENOENT) return {"", "models directory must exist"};
    return {"", "models directory must be accessible"};
  }
  if (!S_ISDIR(st.st_mode)) return {"", "models directory must be a directory"};
  return {cleaned, ""};
}

// ---- the sections

bool SettingsAPI::applyPatch(http::ResponseWriter& w, http::Request& r, const patchSettingsRequest& req,
                             patchOutcome& out) {
  auto refuse = [&](std::string_view message, std::string_view field) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, field_details(field));
    return false;
  };
  auto refuse_reason = [&](std::string_view message, std::string_view field, std::string_view reason) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, field_reason_details(field, reason));
    return false;
  };
  auto managed = [&](std::string_view field) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "This setting is managed by your organization.",
                           field_details(field));
    return false;
  };

  // The organisation's values in effect, if any.
  managedsettings::Values enforced;
  managedsettings::Values defaults;
  if (deps_.ManagedSettings) {
    if (auto policy = managedsettings::Effective(deps_.ManagedSettings->GetManager().get(), now())) {
      enforced = policy->Payload.Policy.Enforced;
      defaults = policy->Payload.Policy.Defaults;
    }
  }
  domain::SettingsOverride& row = out.row;
  json::object& meta = out.metadata;

  // A boolean the organisation may enforce or default: stored with its set
  // flag, or both cleared when it equals the organisation's default.
  auto managed_flag = [&](bool requested, const std::optional<bool>& enforced_value,
                          const std::optional<bool>& default_value, bool& value, bool& set) {
    if (enforced_value) {
      if (requested != *enforced_value) return false;
      value = requested;
      set = true;
    } else if (default_value && requested == *default_value) {
      value = false;
      set = false;
    } else {
      value = requested;
      set = true;
    }
    return true;
  };
  // A retention the organisation may enforce or default: the managed check
  // first, then the range; 0 follows an equal default.
  enum class retention { stored, managed, out_of_range };
  auto managed_retention = [&](int64_t requested, const std::optional<int64_t>& enforced_value,
                               const std::optional<int64_t>& default_value, int64_t max, int64_t& target) {
    if (enforced_value && requested != *enforced_value) return retention::managed;
    if (requested < 1 || requested > max) return retention::out_of_range;
    target = (!enforced_value && default_value && requested == *default_value) ? 0 : requested;
    return retention::stored;
  };

  if (req.Bind) {
    out.sections.push_back("bind");
    if (!req.Bind->NetworkExposed) {
      return refuse("Settings update must include bind.networkExposed.", "bind.networkExposed");
    }
    bool exposed = *req.Bind->NetworkExposed;
    std::string requested = exposed ? "0.0.0.0" : "127.0.0.1";
    if (enforced.NetworkAccess) {
      if (exposed != exposes(*enforced.NetworkAccess)) return managed("bind.networkExposed");
      row.BindHost = requested;
    } else if (defaults.NetworkAccess && exposed == exposes(*defaults.NetworkAccess)) {
      row.BindHost.clear();
    } else {
      row.BindHost = requested;
    }
    meta["networkExposed"] = exposed;
    meta["restartRequired"] = !sameBindHost(server_.bindHost(), requested);
  }

  if (req.CORS) {
    out.sections.push_back("cors");
    if (!req.CORS->AllowedOrigins) {
      return refuse("Settings update must include cors.allowedOrigins.", "cors.allowedOrigins");
    }
    auto [origins, reason] = normalizeCORSAllowedOrigins(*req.CORS->AllowedOrigins);
    if (!reason.empty()) return refuse_reason("CORS allowed origins are invalid.", "cors.allowedOrigins", reason);
    meta["corsEnabled"] = !origins.empty();
    meta["allowedOriginCount"] = static_cast<int64_t>(origins.size());
    row.CORSAllowedOrigins = std::move(origins);
    row.CORSAllowedOriginsSet = true;
  }

  if (req.Runtime) {
    out.sections.push_back("runtime");
    const auto& rt = *req.Runtime;
    if (!rt.ModelsDirectory && !rt.Tuning) {
      return refuse("Settings update must include runtime.modelsDirectory or runtime.tuning.", "runtime");
    }
    if (rt.ModelsDirectory) {
      auto [dir, reason] = normalizeSettingsModelsDirectory(*rt.ModelsDirectory);
      if (!reason.empty()) {
        return refuse_reason("Runtime models directory is invalid.", "runtime.modelsDirectory", reason);
      }
      row.ModelsDirectory = std::move(dir);
      meta["modelsDirectoryChanged"] = true;
    }
    if (rt.Tuning) {
      auto merged = normalizeRuntimeTuningPatch(*rt.Tuning, row.RuntimeTuning);
      if (!merged.ok()) return refuse_reason("Runtime tuning is invalid.", merged.Field, merged.Reason);
      if (rt.Tuning->LlamaCpp && rt.Tuning->LlamaCpp->GPUOffload &&
          gpu_offload_disabled(row.RuntimeTuning.LlamaCpp.GPUOffload) !=
              gpu_offload_disabled(merged.Tuning.LlamaCpp.GPUOffload)) {
        auto blocked = llamaCppGPUOffloadChangeBlocked(r.context);
        if (!blocked) {
          httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Failed to verify llama.cpp runtime status.");
          return false;
        }
        if (*blocked) {
          httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Stop llama.cpp before changing GPU acceleration.",
                                 json::object{{"field", "runtime.tuning.llamacpp.gpuOffload"}, {"serviceId", **blocked}});
          return false;
        }
      }
      row.RuntimeTuning = std::move(merged.Tuning);
      for (auto& kv : merged.Metadata) meta[kv.key()] = kv.value();
    }
  }

  if (req.Diagnostics) {
    out.sections.push_back("diagnostics");
    const auto& d = *req.Diagnostics;
    if (!d.GatewayRequestLoggingEnabled && !d.NotificationsSuppressed) {
      return refuse(
          "Settings update must include diagnostics.gatewayRequestLoggingEnabled or diagnostics.notificationsSuppressed.",
          "diagnostics");
    }
    if (d.GatewayRequestLoggingEnabled) {
      if (!managed_flag(*d.GatewayRequestLoggingEnabled, enforced.GatewayRequestLogging, defaults.GatewayRequestLogging,
                        row.GatewayRequestLoggingEnabled, row.GatewayRequestLoggingSet)) {
        return managed("diagnostics.gatewayRequestLoggingEnabled");
      }
      meta["gatewayRequestLoggingEnabled"] = *d.GatewayRequestLoggingEnabled;
    }
    if (d.NotificationsSuppressed) {
      row.NotificationsSuppressed = *d.NotificationsSuppressed;
      meta["notificationsSuppressed"] = *d.NotificationsSuppressed;
    }
  }

  if (req.Usage) {
    out.sections.push_back("usage");
    const auto& u = *req.Usage;
    if (!u.TrackingEnabled && !u.RetentionDays && !u.TaskTagging) {
      return refuse("Settings update must include usage.trackingEnabled, usage.retentionDays, or usage.taskTagging.",
                    "usage");
    }
    if (u.TrackingEnabled) {
      // The row stores the inverse: tracking disabled.
      std::optional<bool> enforced_off, default_off;
      if (enforced.UsageTracking) enforced_off = !*enforced.UsageTracking;
      if (defaults.UsageTracking) default_off = !*defaults.UsageTracking;
      if (!managed_flag(!*u.TrackingEnabled, enforced_off, default_off, row.UsageTrackingDisabled,
                        row.UsageTrackingSet)) {
        return managed("usage.trackingEnabled");
      }
      meta["usageTrackingEnabled"] = *u.TrackingEnabled;
    }
    if (u.RetentionDays) {
      switch (managed_retention(*u.RetentionDays, enforced.UsageRetentionDays, defaults.UsageRetentionDays,
                                domain::MaxUsageRetentionDays, row.UsageRetentionDays)) {
        case retention::managed:
          return managed("usage.retentionDays");
        case retention::out_of_range:
          return refuse(fmt::format("usage.retentionDays must be between 1 and {}.", domain::MaxUsageRetentionDays),
                        "usage.retentionDays");
        case retention::stored:
          break;
      }
      meta["usageRetentionDays"] = *u.RetentionDays;
    }
    if (u.TaskTagging) {
      row.UsageTaskTaggingDisabled = !*u.TaskTagging;
      meta["usageTaskTagging"] = *u.TaskTagging;
    }
  }

  if (req.PromptCache) {
    out.sections.push_back("promptCache");
    if (!req.PromptCache->AutoBreakpoints) {
      return refuse("Settings update must include promptCache.autoBreakpoints.", "promptCache");
    }
    row.PromptCacheAutoBreakpointsDisabled = !*req.PromptCache->AutoBreakpoints;
    meta["promptCacheAutoBreakpoints"] = *req.PromptCache->AutoBreakpoints;
  }

  if (req.Gauge) {
    out.sections.push_back("gauge");
    const auto& g = *req.Gauge;
    if (!g.Enabled && !g.RetentionDays) {
      return refuse("Settings update must include gauge.enabled or gauge.retentionDays.", "gauge");
    }
    if (g.Enabled) {
      if (!managed_flag(*g.Enabled, enforced.Gauge, defaults.Gauge, row.GaugeEnabled, row.GaugeEnabledSet)) {
        return managed("gauge.enabled");
      }
      meta["gaugeEnabled"] = *g.Enabled;
    }
    if (g.RetentionDays) {
      switch (managed_retention(*g.RetentionDays, enforced.GaugeRetentionDays, defaults.GaugeRetentionDays,
                                domain::MaxGaugeRetentionDays, row.GaugeRetentionDays)) {
        case retention::managed:
          return managed("gauge.retentionDays");
        case retention::out_of_range:
          return refuse(fmt::format("gauge.retentionDays must be between 1 and {}.", domain::MaxGaugeRetentionDays),
                        "gauge.retentionDays");
        case retention::stored:
          break;
      }
      meta["gaugeRetentionDays"] = *g.RetentionDays;
    }
  }

  if (req.InferenceNetwork) {
    out.sections.push_back("inferenceNetwork");
    const auto& days = req.InferenceNetwork->TraceRetentionDays;
    if (!days) {
      return refuse("Settings update must include inferenceNetwork.traceRetentionDays.",
                    "inferenceNetwork.traceRetentionDays");
    }
    if (*days < 0 || *days > domain::MaxInferenceTraceRetentionDays) {
      return refuse(fmt::format("inferenceNetwork.traceRetentionDays must be between 0 and {}.",
                                domain::MaxInferenceTraceRetentionDays),
                    "inferenceNetwork.traceRetentionDays");
    }
    row.InferenceTraceRetentionDays = *days;
    row.InferenceTraceRetentionDaysSet = true;
    meta["inferenceTraceRetentionDays"] = *days;
  }

  if (req.CentralAnalytics) {
    out.sections.push_back("centralAnalytics");
    const auto& ca = *req.CentralAnalytics;
    if (!ca.CollectorEnabled && !ca.RetentionDays && !ca.MonthlyBudgetUSD) {
      return refuse(
          "Settings update must include centralAnalytics.collectorEnabled, centralAnalytics.retentionDays, or "
          "centralAnalytics.monthlyBudgetUsd.",
          "centralAnalytics");
    }
    if (ca.CollectorEnabled) {
      row.CentralAnalyticsCollectorEnabled = *ca.CollectorEnabled;
      meta["centralAnalyticsCollectorEnabled"] = *ca.CollectorEnabled;
    }
    if (ca.RetentionDays) {
      if (*ca.RetentionDays < 1 || *ca.RetentionDays > domain::MaxCentralAnalyticsRetentionDays) {
        return refuse(fmt::format("centralAnalytics.retentionDays must be between 1 and {}.",
                                  domain::MaxCentralAnalyticsRetentionDays),
                      "centralAnalytics.retentionDays");
      }
      row.CentralAnalyticsRetentionDays = *ca.RetentionDays;
      meta["centralAnalyticsRetentionDays"] = *ca.RetentionDays;
    }
    if (ca.MonthlyBudgetUSD) {
      double budget = *ca.MonthlyBudgetUSD;
      if (!(budget >= 0 && budget <= domain::MaxCentralAnalyticsMonthlyBudgetUSD)) {
        return refuse("centralAnalytics.monthlyBudgetUsd must be zero or a positive amount.",
                      "centralAnalytics.monthlyBudgetUsd");
      }
      row.CentralAnalyticsMonthlyBudgetUSD = budget;
      meta["centralAnalyticsMonthlyBudgetUsd"] = budget;
    }
  }

  if (req.Benchmarks) {
    out.sections.push_back("benchmarks");
    if (!req.Benchmarks->SharingEnabled) {
      return refuse("Settings update must include benchmarks.sharingEnabled.", "benchmarks.sharingEnabled");
    }
    row.BenchmarkSharingEnabled = *req.Benchmarks->SharingEnabled;
    meta["benchmarkSharingEnabled"] = *req.Benchmarks->SharingEnabled;
  }
  return true;
}

errs::Result<std::optional<std::string>> SettingsAPI::llamaCppGPUOffloadChangeBlocked(const ctx::Context& c) {
  auto services = deps_.Store->ListServices(c);
  if (!services) return errs::fail(services.error());
  for (const auto& service : *services) {
    if (service.Kind != "llamacpp") continue;
    domain::Service live = deps_.ProbeService ? deps_.ProbeService(c, service) : service;
    if (live.State == domain::ServiceStateRunning) return std::optional<std::string>(service.ID);
  }
  return std::optional<std::string>();
}

// ---- going live

void SettingsAPI::applyLiveSettings(const http::Request&, const patchSettingsRequest& req,
                                    const domain::SettingsOverride& row, const domain::SettingsOverride& in_force) {
  // Gateway requests that start from now on read the new settings.
  server_.storeGatewaySettingsSnapshot(httpapi::GatewaySettingsSnapshot{in_force, true, {}});
  // Once set, the row's list stays the one in force.
  if (row.CORSAllowedOriginsSet) server_.setCORSAllowedOrigins(row.CORSAllowedOrigins);
  if (req.Runtime && req.Runtime->ModelsDirectory) {
    server_.setModelCacheDir(row.ModelsDirectory);
    for (const auto& set : deps_.ModelCacheDirSetters) {
      if (set) set(row.ModelsDirectory);
    }
  }
  if (req.InferenceNetwork) {
    if (const auto& trace = server_.inferenceTrace()) {
      trace->SetRetentionDays(static_cast<int>(
          std::clamp<int64_t>(row.InferenceTraceRetentionDays, 0, domain::MaxInferenceTraceRetentionDays)));
    }
  }
}

void SettingsAPI::patchSettings(http::ResponseWriter& w, http::Request& r) {
  patchSettingsRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid settings object.");
    return;
  }
  if (req.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Settings update must include a supported settings field.",
                           field_details("settings"));
    return;
  }
  if (!deps_.Store) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Failed to update settings.");
    return;
  }

  // The read, the write and the live changes of one patch happen before the
  // next patch reads the row: no section of a concurrent change is lost.
  std::lock_guard lock(*deps_.RowLock);
  auto local = managedsettingsstore::LocalSettingsOverride(*deps_.Store, r.context);
  if (!local) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Failed to update settings.");
    return;
  }
  patchOutcome out;
  out.row = local->value_or(domain::SettingsOverride{});
  if (!applyPatch(w, r, req, out)) return;
  out.metadata["section"] = fmt::format("{}", fmt::join(out.sections, ","));

  const domain::SettingsOverride row = out.row;
  auto written = server_.writeWithAuditEvent(
      r, domain::AuditActionSettingsUpdated, domain::AuditResourceSettings, "local", std::move(out.metadata),
      [&row](const ctx::Context& c, store::Writer& tx) { return tx.PutSettingsOverride(c, row); });
  if (!written) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Failed to update settings.");
    return;
  }

  domain::SettingsOverride in_force = row;
  if (auto* effective = dynamic_cast<managedsettingsstore::EffectiveSettingsStore*>(deps_.Store.get())) {
    in_force = effective->EffectiveSettingsOverride(row, true);
  }
  applyLiveSettings(r, req, row, in_force);
  httpapi::writeJSON(w, 200, settingsWithOverride(r.context, true, in_force));
}

}  // namespace halyx::settingsapi
