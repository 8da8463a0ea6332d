// The records of fleet analytics: the satellites a collector enrolled, a
// satellite's binding to its collector, the export cursors, the daily guard
// and data-protection counters of the fleet, and the read models of the fleet
// overview.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/domain/telemetry_records.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// The position of an export stream: the creation time and id of the last
// usage event handed on; the zero value stands before the first event.
struct CentralAnalyticsCursor {
  timex::Time CreatedAt;
  std::string ID;

  friend bool operator==(const CentralAnalyticsCursor&, const CentralAnalyticsCursor&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("createdAt", &CentralAnalyticsCursor::CreatedAt),
                           jsonx::field("id", &CentralAnalyticsCursor::ID));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsCursor);

// One enrolment of a satellite on a collector.
struct CentralAnalyticsSatellite {
  std::string ID;
  // The machine the enrolment is pinned to; empty until its first report.
  std::string InstallationID;
  std::string Name;
  // The client token the satellite reports with.
  std::string TokenID;
  timex::Time EnrolledAt;
  std::optional<timex::Time> LastReportAt;
  std::string LastSeenVersion;
  std::map<std::string, std::string> EngineVersions;
  // Events still waiting on the satellite at its last report.
  int64_t Backlog = 0;
  std::optional<timex::Time> RevokedAt;

  friend bool operator==(const CentralAnalyticsSatellite&, const CentralAnalyticsSatellite&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = CentralAnalyticsSatellite;
    return std::make_tuple(field("id", &S::ID), field("installationId", &S::InstallationID, omitempty),
                           field("name", &S::Name), field("tokenId", &S::TokenID), field("enrolledAt", &S::EnrolledAt),
                           field("lastReportAt", &S::LastReportAt, omitempty),
                           field("lastSeenVersion", &S::LastSeenVersion, omitempty),
                           field("engineVersions", &S::EngineVersions, omitempty),
                           field("backlog", &S::Backlog, omitempty), field("revokedAt", &S::RevokedAt, omitempty));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsSatellite);

// This instance's binding to its collector.
struct CentralAnalyticsReporting {
  std::string CloudCollectorInstanceID;
  std::string CollectorInstallationID;
  std::string CollectorName;
  std::string SatelliteID;
  std::vector<std::string> URLCandidates;
  // Credential reference of the collector token; never written to JSON.
  std::string TokenRef;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;
  std::optional<timex::Time> LastReportAt;
  std::string LastError;

  friend bool operator==(const CentralAnalyticsReporting&, const CentralAnalyticsReporting&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = CentralAnalyticsReporting;
    return std::make_tuple(field("cloudCollectorInstanceId", &R::CloudCollectorInstanceID, omitempty),
                           field("collectorInstallationId", &R::CollectorInstallationID),
                           field("collectorName", &R::CollectorName, omitempty),
                           field("satelliteId", &R::SatelliteID), field("urlCandidates", &R::URLCandidates),
                           field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt),
                           field("lastReportAt", &R::LastReportAt, omitempty),
                           field("lastError", &R::LastError, omitempty));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsReporting);

// ---- daily counters a report carries

// One instance's admin-guard counts for one day and rule.
struct FleetGuardDaily {
  std::string InstanceID;
  std::string Day;
  std::string Rule;
  int64_t Blocked = 0;
  int64_t WouldBe = 0;

  friend bool operator==(const FleetGuardDaily&, const FleetGuardDaily&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using G = FleetGuardDaily;
    return std::make_tuple(field("instanceId", &G::InstanceID), field("day", &G::Day), field("rule", &G::Rule),
                           field("blocked", &G::Blocked), field("wouldBe", &G::WouldBe));
  }
};
HALYX_JSON_CODEC(FleetGuardDaily);

// One instance's data-protection counts for one day.
struct FleetDataProtectionDaily {
  std::string InstanceID;
  std::string Day;
  int64_t Checked = 0;
  int64_t Detected = 0;
  int64_t Protected = 0;
  int64_t Blocked = 0;
  int64_t Redactions = 0;

  friend bool operator==(const FleetDataProtectionDaily&, const FleetDataProtectionDaily&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using D = FleetDataProtectionDaily;
    return std::make_tuple(field("instanceId", &D::InstanceID), field("day", &D::Day), field("checked", &D::Checked),
                           field("detected", &D::Detected), field("protected", &D::Protected),
                           field("blocked", &D::Blocked), field("redactions", &D::Redactions));
  }
};
HALYX_JSON_CODEC(FleetDataProtectionDaily);

// ---- rollups of the daily counters

struct CentralAnalyticsGuardRow {
  // The rule or the instance id.
  std::string Key;
  int64_t Blocked = 0;
  int64_t WouldBe = 0;

  friend bool operator==(const CentralAnalyticsGuardRow&, const CentralAnalyticsGuardRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using G = CentralAnalyticsGuardRow;
    return std::make_tuple(field("key", &G::Key), field("blocked", &G::Blocked), field("wouldBe", &G::WouldBe));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsGuardRow);

struct CentralAnalyticsGuard {
  int64_t Blocked = 0;
  int64_t WouldBe = 0;
  std::vector<CentralAnalyticsGuardRow> ByRule;
  std::vector<CentralAnalyticsGuardRow> ByInstance;

  friend bool operator==(const CentralAnalyticsGuard&, const CentralAnalyticsGuard&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using G = CentralAnalyticsGuard;
    return std::make_tuple(field("blocked", &G::Blocked), field("wouldBe", &G::WouldBe), field("byRule", &G::ByRule),
                           field("byInstance", &G::ByInstance));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsGuard);

struct CentralAnalyticsDataProtectionRow {
  // The instance id.
  std::string Key;
  int64_t Checked = 0;
  int64_t Detected = 0;
  int64_t Protected = 0;
  int64_t Blocked = 0;
  int64_t Redactions = 0;

  friend bool operator==(const CentralAnalyticsDataProtectionRow&, const CentralAnalyticsDataProtectionRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = CentralAnalyticsDataProtectionRow;
    return std::make_tuple(field("key", &R::Key), field("checked", &R::Checked), field("detected", &R::Detected),
                           field("protected", &R::Protected), field("blocked", &R::Blocked),
                           field("redactions", &R::Redactions));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsDataProtectionRow);

struct CentralAnalyticsDataProtectionDay {
  std::string Day;
  int64_t Checked = 0;
  int64_t Detected = 0;
  int64_t Protected = 0;
  int64_t Blocked = 0;
  int64_t Redactions = 0;

  friend bool operator==(const CentralAnalyticsDataProtectionDay&, const CentralAnalyticsDataProtectionDay&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using D = CentralAnalyticsDataProtectionDay;
    return std::make_tuple(field("day", &D::Day), field("checked", &D::Checked), field("detected", &D::Detected),
                           field("protected", &D::Protected), field("blocked", &D::Blocked),
                           field("redactions", &D::Redactions));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsDataProtectionDay);

struct CentralAnalyticsDataProtection {
  int64_t Checked = 0;
  int64_t Detected = 0;
  int64_t Protected = 0;
  int64_t Blocked = 0;
  int64_t Redactions = 0;
  std::vector<CentralAnalyticsDataProtectionRow> ByInstance;
  std::vector<CentralAnalyticsDataProtectionDay> Daily;

  friend bool operator==(const CentralAnalyticsDataProtection&, const CentralAnalyticsDataProtection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using D = CentralAnalyticsDataProtection;
    return std::make_tuple(field("checked", &D::Checked), field("detected", &D::Detected),
                           field("protected", &D::Protected), field("blocked", &D::Blocked),
                           field("redactions", &D::Redactions), field("byInstance", &D::ByInstance),
                           field("daily", &D::Daily));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsDataProtection);

// ---- fleet usage read models

struct CentralAnalyticsDailyInstance {
  std::string InstanceID;
  int64_t Requests = 0;
  int64_t TotalTokens = 0;

  friend bool operator==(const CentralAnalyticsDailyInstance&, const CentralAnalyticsDailyInstance&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using I = CentralAnalyticsDailyInstance;
    return std::make_tuple(field("instanceId", &I::InstanceID), field("requests", &I::Requests),
                           field("totalTokens", &I::TotalTokens));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsDailyInstance);

// The fleet's totals of one day.
struct CentralAnalyticsDailyBucket {
  std::string Day;
  int64_t Requests = 0;
  int64_t LocalRequests = 0;
  int64_t OnlineRequests = 0;
  int64_t FailedRequests = 0;
  int64_t TotalTokens = 0;
  int64_t LocalTokens = 0;
  int64_t OnlineTokens = 0;
  int64_t ActiveInstances = 0;
  std::vector<CentralAnalyticsDailyInstance> Instances;

  friend bool operator==(const CentralAnalyticsDailyBucket&, const CentralAnalyticsDailyBucket&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using B = CentralAnalyticsDailyBucket;
    return std::make_tuple(field("day", &B::Day), field("requests", &B::Requests),
                           field("localRequests", &B::LocalRequests), field("onlineRequests", &B::OnlineRequests),
                           field("failedRequests", &B::FailedRequests), field("totalTokens", &B::TotalTokens),
                           field("localTokens", &B::LocalTokens), field("onlineTokens", &B::OnlineTokens),
                           field("activeInstances", &B::ActiveInstances),
                           field("instances", &B::Instances, omitempty));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsDailyBucket);

// One machine of the fleet overview. The usage reads fill ID, Summary,
// LocalTokens and OnlineTokens; the rest comes from the satellite registry.
struct CentralAnalyticsInstance {
  std::string ID;
  std::string Name;
  std::string InstallationID;
  std::string LastSeenVersion;
  std::map<std::string, std::string> EngineVersions;
  std::optional<timex::Time> LastReportAt;
  // "reporting", "stale" or "revoked".
  std::string Health;
  int64_t Backlog = 0;
  UsageSummary Summary;
  int64_t LocalTokens = 0;
  int64_t OnlineTokens = 0;

  friend bool operator==(const CentralAnalyticsInstance&, const CentralAnalyticsInstance&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using I = CentralAnalyticsInstance;
    return std::make_tuple(field("id", &I::ID), field("name", &I::Name),
                           field("installationId", &I::InstallationID, omitempty),
                           field("lastSeenVersion", &I::LastSeenVersion, omitempty),
                           field("engineVersions", &I::EngineVersions, omitempty),
                           field("lastReportAt", &I::LastReportAt, omitempty), field("health", &I::Health),
                           field("backlog", &I::Backlog, omitempty), field("summary", &I::Summary),
                           field("localTokens", &I::LocalTokens), field("onlineTokens", &I::OnlineTokens));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsInstance);

struct CentralAnalyticsLatencyBucket {
  // 0: no upper bound.
  int64_t UpperBoundMS = 0;
  int64_t Requests = 0;

  friend bool operator==(const CentralAnalyticsLatencyBucket&, const CentralAnalyticsLatencyBucket&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("upperBoundMs", &CentralAnalyticsLatencyBucket::UpperBoundMS),
                           jsonx::field("requests", &CentralAnalyticsLatencyBucket::Requests));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsLatencyBucket);

struct CentralAnalyticsPerformance {
  std::vector<CentralAnalyticsLatencyBucket> DurationBuckets;
  std::string InstanceID;
  int64_t DurationMS = 0;
  int64_t MeasuredRequests = 0;
  int64_t GenerationDurationMS = 0;
  int64_t GenerationOutputTokens = 0;

  friend bool operator==(const CentralAnalyticsPerformance&, const CentralAnalyticsPerformance&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = CentralAnalyticsPerformance;
    return std::make_tuple(field("durationBuckets", &P::DurationBuckets, omitempty),
                           field("instanceId", &P::InstanceID), field("durationMs", &P::DurationMS),
                           field("measuredRequests", &P::MeasuredRequests),
                           field("generationDurationMs", &P::GenerationDurationMS),
                           field("generationOutputTokens", &P::GenerationOutputTokens));
  }
};
HALYX_JSON_CODEC(CentralAnalyticsPerformance);

// Fleet usage of one day, task type, provider kind and model.
struct FleetUsageDailyRow {
  std::string Day;
  int64_t FailedRequests = 0;
  UsageTaskRow Row;

  friend bool operator==(const FleetUsageDailyRow&, const FleetUsageDailyRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using R = FleetUsageDailyRow;
    return std::make_tuple(jsonx::field("day", &R::Day), jsonx::field("failedRequests", &R::FailedRequests),
                           jsonx::embedded(&R::Row));
  }
};
HALYX_JSON_CODEC(FleetUsageDailyRow);

// Fleet usage of one Smart Route pack, task type, provider kind and model.
struct FleetRouteUsageRow {
  std::string RoutePackSlug;
  UsageTaskRow Row;

  friend bool operator==(const FleetRouteUsageRow&, const FleetRouteUsageRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("routePackSlug", &FleetRouteUsageRow::RoutePackSlug),
                           jsonx::embedded(&FleetRouteUsageRow::Row));
  }
};
HALYX_JSON_CODEC(FleetRouteUsageRow);

}  // namespace halyx::domain
