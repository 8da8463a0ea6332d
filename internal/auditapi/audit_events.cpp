// GET /v1/audit-events and GET /v1/audit-events/admin-guard-summary.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include <boost/json/serialize.hpp>

#include "internal/auditapi/audit_api.h"
#include "internal/domain/audit_actions.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::auditapi {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 3> kRouterModelIDs = {
    "ollama/smart-route-arch-router-q4_k_m",
    "mlx/mlx-community/Arch-Router-1.5B-mlx-8Bit",
    "llamacpp/smart-route-arch-router-q4_k_m.gguf",
};

bool isRouterModelID(std::string_view id) {
  return std::find(kRouterModelIDs.begin(), kRouterModelIDs.end(), id) != kRouterModelIDs.end();
}

// The metadata keys a listed event may show; fixed for the life of the process.
const std::set<std::string, std::less<>>& auditMetadataResponseKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "accepted",         "action",           "allowed",          "allowedOriginCount",
      "artifact",         "auditOnly",        "basis",            "bytes",
      "code",             "corsEnabled",      "credentialCleared", "credentialUpdated",
      "decision",         "deleted",          "enabled",          "endpointFamilies",
      "environmentCount", "executionId",      "gaugeEnabled",     "gaugeRetentionDays",
      "generated",        "headerCount",      "isLocal",          "kind",
      "method",           "mode",             "modelId",          "models",
      "organizationId",   "period",           "placementProfileRevision", "policyVersion",
      "portConfigured",   "providerId",       "reason",           "recordInputs",
      "removed",          "revision",         "scope",            "section",
      "serviceId",        "sourceId",         "statusCode",       "transport",
      "trigger",          "usageRetentionDays", "usageTaskTagging", "usageTrackingEnabled",
      "values",           "version",
  };
  return keys;
}

constexpr const char* kTimeFilterMessage = "Audit event time filters must be RFC3339 timestamps.";
constexpr const char* kOrderMessage = "createdAfter must be before or equal to createdBefore.";

std::string query(const http::Request& r, std::string_view name) {
  return std::string(textfmt::trim_space(r.query_value(name)));
}

// The zero time when absent, else the time in UTC; the error carries the 400 message.
errs::Result<timex::Time> auditEventTimeFilter(const http::Request& r, std::string_view name) {
  std::string text = query(r, name);
  if (text.empty()) return timex::Time();
  auto t = timex::parse_rfc3339(text);
  if (!t) return errs::fail(kTimeFilterMessage);
  return *t;
}

// A plain value as it may be shown, or nothing.
std::optional<json::value> safeAuditMetadataValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
    case json::kind::string:
      return v;
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (!e.is_string()) return std::nullopt;
      }
      return v;
    default:
      return std::nullopt;
  }
}

bool later(const domain::AuditEvent& a, const domain::AuditEvent& b) {
  if (a.CreatedAt != b.CreatedAt) return b.CreatedAt < a.CreatedAt;
  return b.ID < a.ID;
}

std::vector<AdminGuardViolationGroup> sortedViolationGroups(std::vector<AdminGuardViolationGroup> groups) {
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    int64_t ta = a.Blocked + a.WouldBe, tb = b.Blocked + b.WouldBe;
    if (ta != tb) return ta > tb;
    if (a.Key != b.Key) return a.Key < b.Key;
    return a.ActorType < b.ActorType;
  });
  return groups;
}

struct auditEventList {
  std::vector<domain::AuditEvent> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &auditEventList::Data)); }
};

}  // namespace

errs::Result<domain::AuditEventFilter> auditEventFilterFromQuery(const http::Request& r) {
  domain::AuditEventFilter f;
  f.Limit = defaultAuditEventLimit;
  if (std::string rt = query(r, "resourceType"); !rt.empty()) {
    if (std::find(domain::AuditResourceTypes.begin(), domain::AuditResourceTypes.end(), rt) ==
        domain::AuditResourceTypes.end()) {
      return errs::fail("Audit resourceType is not supported.");
    }
    f.ResourceType = rt;
  }
  f.ResourceID = query(r, "resourceId");
  if (std::string action = query(r, "action"); !action.empty()) {
    if (!domain::IsValidAuditAction(action)) return errs::fail("Audit action is not supported.");
    f.Action = action;
  }
  if (std::string actor = query(r, "actorType"); !actor.empty()) {
    if (actor != "system" && actor != "local_token") return errs::fail("Audit actorType is not supported.");
    f.ActorType = actor;
  }
  f.ActorID = query(r, "actorId");
  f.RequestID = query(r, "requestId");
  auto after = auditEventTimeFilter(r, "createdAfter");
  if (!after) return errs::fail(after.error());
  auto before = auditEventTimeFilter(r, "createdBefore");
  if (!before) return errs::fail(before.error());
  if (!after->is_zero() && !before->is_zero() && *before < *after) return errs::fail(kOrderMessage);
  f.CreatedAfter = *after;
  f.CreatedBefore = *before;
  if (std::string limit = query(r, "limit"); !limit.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    if (ec != std::errc() || end != limit.data() + limit.size() || n < 1 || n > maxAuditEventLimit) {
      return errs::fail("Audit event limit must be between 1 and 500.");
    }
    f.Limit = n;
  }
  return f;
}

json::object auditMetadataForResponse(const json::object& metadata) {
  json::object out;
  const auto& allowed = auditMetadataResponseKeys();
  for (const auto& kv : metadata) {
    std::string_view key = kv.key();
    if (!allowed.contains(key)) continue;
    if (key == "modelId") {
      std::string text = kv.value().is_string() ? std::string(kv.value().get_string()) : json::serialize(kv.value());
      if (isRouterModelID(textfmt::trim_space(text))) continue;
    }
    auto safe = safeAuditMetadataValue(kv.value());
    if (!safe) continue;
    if (key == "models" && safe->is_array()) {
      json::array kept;
      for (const auto& m : safe->get_array()) {
        if (!isRouterModelID(m.get_string())) kept.push_back(m);
      }
      if (kept.empty()) continue;
      *safe = std::move(kept);
    }
    out[key] = std::move(*safe);
  }
  return out;
}

std::vector<domain::AuditEvent> auditEventsForResponse(std::vector<domain::AuditEvent> events) {
  std::vector<domain::AuditEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    if (isRouterModelID(e.ResourceID)) continue;
    e.Metadata = auditMetadataForResponse(e.Metadata);
    out.push_back(std::move(e));
  }
  return out;
}

AdminGuardAuditSummary summarizeAdminGuardDecisions(std::vector<domain::AuditEvent> events) {
  AdminGuardAuditSummary s;
  std::stable_sort(events.begin(), events.end(), later);
  s.Truncated = events.size() > summaryCap;
  if (s.Truncated) events.resize(summaryCap);
  std::map<std::string, AdminGuardViolationGroup, std::less<>> rules;
  std::map<std::pair<std::string, std::string>, AdminGuardViolationGroup> actors;
  for (const auto& e : events) {
    const json::value* code = e.Metadata.if_contains("code");
    if (!code || !code->is_string() || code->get_string().empty()) continue;
    const json::value* allowed = e.Metadata.if_contains("allowed");
    bool would_be = allowed && allowed->is_bool() && allowed->get_bool();
    std::string rule(code->get_string());
    auto& rg = rules[rule];
    rg.Key = rule;
    auto& ag = actors[{e.ActorType, e.ActorID}];
    ag.Key = e.ActorID.empty() ? e.ActorType : e.ActorID;
    ag.ActorType = e.ActorType;
    if (would_be) {
      rg.WouldBe++, ag.WouldBe++, s.WouldBe++;
    } else {
      rg.Blocked++, ag.Blocked++, s.Blocked++;
    }
  }
  std::vector<AdminGuardViolationGroup> by_rule, by_actor;
  for (auto& [_, g] : rules) by_rule.push_back(std::move(g));
  for (auto& [_, g] : actors) by_actor.push_back(std::move(g));
  s.ByRule = sortedViolationGroups(std::move(by_rule));
  s.ByActor = sortedViolationGroups(std::move(by_actor));
  return s;
}

AuditAPI::AuditAPI(std::shared_ptr<store::AuditReader> reader, std::shared_ptr<timex::Clock> clock)
    : reader_(std::move(reader)), clock_(clock ? std::move(clock) : timex::system_clock()) {}

void AuditAPI::listAuditEvents(http::ResponseWriter& w, http::Request& r) {
  if (!reader_) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Audit event storage is unavailable.");
    return;
  }
  auto filter = auditEventFilterFromQuery(r);
  if (!filter) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", filter.error().message());
    return;
  }
  auto events = reader_->ListAuditEvents(r.context, *filter);
  if (!events) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list audit events.");
    return;
  }
  httpapi::writeJSON(w, 200, auditEventList{auditEventsForResponse(std::move(*events))});
}

void AuditAPI::getAdminGuardAuditSummary(http::ResponseWriter& w, http::Request& r) {
  if (!reader_) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Audit event storage is unavailable.");
    return;
  }
  auto after = auditEventTimeFilter(r, "createdAfter");
  auto before = auditEventTimeFilter(r, "createdBefore");
  if (!after || !before) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", kTimeFilterMessage);
    return;
  }
  timex::Time start = *after;
  if (start.is_zero()) {
    timex::Time reference = before->is_zero() ? clock_->now() : *before;
    start = reference - std::chrono::hours(24 * 7);
  }
  if (!before->is_zero() && *before < start) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", kOrderMessage);
    return;
  }
  std::vector<domain::AuditEvent> joined;
  for (std::string_view action :
       {domain::AuditActionAdminGuardDecision, domain::AuditActionAdminGuardOutboundNetworkDecision}) {
    domain::AuditEventFilter f;
    f.Action = std::string(action);
    f.CreatedAfter = start;
    f.CreatedBefore = *before;
    f.Limit = summaryReadLimit;
    auto events = reader_->ListAuditEvents(r.context, f);
    if (!events) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to summarize audit events.");
      return;
    }
    std::move(events->begin(), events->end(), std::back_inserter(joined));
  }
  AdminGuardAuditSummary summary = summarizeAdminGuardDecisions(std::move(joined));
  adminGuardAuditSummaryReply reply;
  reply.CreatedAfter = timex::format_rfc3339nano(start);
  if (!before->is_zero()) reply.CreatedBefore = timex::format_rfc3339nano(*before);
  reply.Total = summary.Blocked + summary.WouldBe;
  reply.Blocked = summary.Blocked;
  reply.WouldBe = summary.WouldBe;
  reply.ByRule = std::move(summary.ByRule);
  reply.ByActor = std::move(summary.ByActor);
  reply.Truncated = summary.Truncated;
  httpapi::writeJSON(w, 200, reply);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<AuditAPI> api) {
  auto h = [&api](void (AuditAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/audit-events", "", h(&AuditAPI::listAuditEvents)},
      {"GET", "/v1/audit-events/admin-guard-summary", "", h(&AuditAPI::getAdminGuardAuditSummary)},
  };
}

}  // namespace halyx::auditapi
