// The records of the spend and quota gauges: sources (provider accounts),
// readings with their limit windows, costs and usage, hourly history points,
// per-bucket activity, alert rules and events, project budgets and the
// session-log scan index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- enumerations (lower snake case texts)

// "gateway", "subscription", "billing".
using GaugeSourceKind = std::string;
// "none", "local_session", "subscription", "api_key", "admin_key", "oauth",
// "custom_endpoint", "aws_credentials".
using GaugeAuthMode = std::string;
// "refreshing", "ready", "error", "needs_auth", "unavailable", "disabled", "stale".
using GaugeSourceStatus = std::string;
using GaugeQuotaCategory = std::string;
using GaugeResetKind = std::string;
using GaugeForecastState = std::string;
using GaugeProjectionVerdict = std::string;
using GaugeMetricKind = std::string;
using GaugeHealthState = std::string;
using GaugeCreditKind = std::string;
using GaugeAttributionDimension = std::string;
// "provider_reported", "locally_observed", "estimated", "forecast".
using GaugeProvenanceKind = std::string;
// "high", "medium", "low", "unknown".
using GaugeConfidence = std::string;
using GaugeActionKind = std::string;
using GaugeProviderStatusState = std::string;
using GaugeIncidentSeverity = std::string;
// "global", "account", "provider", "window", "project".
using GaugeAlertScope = std::string;
using GaugeAlertTrigger = std::string;
// "active", "resolved".
using GaugeAlertEventState = std::string;
// "pending", "delivered", "failed", "suppressed".
using GaugeAlertDeliveryState = std::string;
// "actual", "estimated", "actual_plus_estimated".
using GaugeBudgetBasis = std::string;
// "daily", "monthly".
using GaugeBudgetPeriod = std::string;

// ---- sources

// One provider account the gauges read. Holds a credential reference, never a
// secret; has no JSON form of its own.
struct GaugeSource {
  std::string ID;
  // The source type that collects for this account.
  std::string AdapterID;
  GaugeSourceKind Kind;
  std::string ProviderID;
  std::string Label;
  GaugeAuthMode AuthMode;
  bool Enabled = false;
  // The account in use for its provider.
  bool Active = false;
  std::string CredentialRef;
  // Configuration values by field id; absent and empty differ.
  std::optional<std::map<std::string, std::string>> Config;
  GaugeSourceStatus Status;
  std::string ProblemCode;
  std::optional<timex::Time> LastAttemptAt;
  std::optional<timex::Time> LastSuccessAt;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const GaugeSource&, const GaugeSource&) = default;
};

// ---- readings

struct GaugeIdentity {
  std::string DisplayLabel;
  std::string OrganizationLabel;

  friend bool operator==(const GaugeIdentity&, const GaugeIdentity&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("displayLabel", &GaugeIdentity::DisplayLabel, omitempty),
                           field("organizationLabel", &GaugeIdentity::OrganizationLabel, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeIdentity);

struct GaugeWindowProjection {
  int64_t Samples = 0;
  timex::Time ObservedFrom;
  double BurnPercentPerDay = 0;
  double AveragePercentPerDay = 0;
  std::optional<timex::Time> EmptyAt;
  std::optional<timex::Time> EmptyEarliestAt;
  std::optional<timex::Time> EmptyLatestAt;
  std::optional<double> RemainingAtResetPercent;
  GaugeProjectionVerdict Verdict;

  friend bool operator==(const GaugeWindowProjection&, const GaugeWindowProjection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = GaugeWindowProjection;
    return std::make_tuple(field("samples", &P::Samples), field("observedFrom", &P::ObservedFrom),
                           field("burnPercentPerDay", &P::BurnPercentPerDay),
                           field("averagePercentPerDay", &P::AveragePercentPerDay),
                           field("emptyAt", &P::EmptyAt, omitempty),
                           field("emptyEarliestAt", &P::EmptyEarliestAt, omitempty),
                           field("emptyLatestAt", &P::EmptyLatestAt, omitempty),
                           field("remainingAtResetPercent", &P::RemainingAtResetPercent, omitempty),
                           field("verdict", &P::Verdict));
  }
};
HALYX_JSON_CODEC(GaugeWindowProjection);

// One limit window of a reading.
struct GaugeWindow {
  std::string ID;
  std::string Label;
  GaugeQuotaCategory Category;
  std::string Scope;
  std::string Unit;
  std::optional<double> Used;
  std::optional<double> Remaining;
  std::optional<double> Limit;
  double UsedPercent = 0;
  // 0 to 100.
  double RemainingPercent = 0;
  std::optional<timex::Time> StartsAt;
  std::optional<timex::Time> ResetsAt;
  GaugeResetKind ResetKind;
  int64_t WindowSeconds = 0;
  bool Unlimited = false;
  bool Unavailable = false;
  GaugeForecastState ForecastState;
  std::optional<double> ExpectedUsedPercent;
  std::optional<double> PaceDeltaPercent;
  std::optional<timex::Time> ProjectedExhaustedAt;
  std::optional<GaugeWindowProjection> Projection;

  friend bool operator==(const GaugeWindow&, const GaugeWindow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using W = GaugeWindow;
    return std::make_tuple(
        field("id", &W::ID), field("label", &W::Label, omitempty), field("category", &W::Category, omitempty),
        field("scope", &W::Scope, omitempty), field("unit", &W::Unit, omitempty), field("used", &W::Used, omitempty),
        field("remaining", &W::Remaining, omitempty), field("limit", &W::Limit, omitempty),
        field("usedPercent", &W::UsedPercent), field("remainingPercent", &W::RemainingPercent),
        field("startsAt", &W::StartsAt, omitempty), field("resetsAt", &W::ResetsAt, omitempty),
        field("resetKind", &W::ResetKind, omitempty), field("windowSeconds", &W::WindowSeconds, omitempty),
        field("unlimited", &W::Unlimited, omitempty), field("unavailable", &W::Unavailable, omitempty),
        field("forecastState", &W::ForecastState),
        field("expectedUsedPercent", &W::ExpectedUsedPercent, omitempty),
        field("paceDeltaPercent", &W::PaceDeltaPercent, omitempty),
        field("projectedExhaustedAt", &W::ProjectedExhaustedAt, omitempty),
        field("projection", &W::Projection, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeWindow);

struct GaugeBalance {
  std::string Unit;
  std::optional<double> Available;
  std::optional<double> Limit;
  std::optional<double> Used;

  friend bool operator==(const GaugeBalance&, const GaugeBalance&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using B = GaugeBalance;
    return std::make_tuple(field("unit", &B::Unit), field("available", &B::Available, omitempty),
                           field("limit", &B::Limit, omitempty), field("used", &B::Used, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeBalance);

struct GaugeCredit {
  std::string ID;
  std::string Label;
  GaugeCreditKind Kind;
  std::string Unit;
  std::optional<double> Available;
  std::optional<double> Granted;
  std::optional<double> Used;
  std::optional<double> Limit;
  std::optional<timex::Time> GrantedAt;
  std::optional<timex::Time> ExpiresAt;
  std::optional<timex::Time> ResetsAt;

  friend bool operator==(const GaugeCredit&, const GaugeCredit&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = GaugeCredit;
    return std::make_tuple(field("id", &C::ID), field("label", &C::Label, omitempty), field("kind", &C::Kind),
                           field("unit", &C::Unit), field("available", &C::Available, omitempty),
                           field("granted", &C::Granted, omitempty), field("used", &C::Used, omitempty),
                           field("limit", &C::Limit, omitempty), field("grantedAt", &C::GrantedAt, omitempty),
                           field("expiresAt", &C::ExpiresAt, omitempty), field("resetsAt", &C::ResetsAt, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeCredit);

struct GaugeMetricPoint {
  timex::Time At;
  double Value = 0;

  friend bool operator==(const GaugeMetricPoint&, const GaugeMetricPoint&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("at", &GaugeMetricPoint::At), jsonx::field("value", &GaugeMetricPoint::Value));
  }
};
HALYX_JSON_CODEC(GaugeMetricPoint);

struct GaugeMetric {
  std::string ID;
  std::string Label;
  GaugeMetricKind Kind;
  std::string Unit;
  double Value = 0;
  std::optional<timex::Time> PeriodStart;
  std::optional<timex::Time> PeriodEnd;
  std::vector<GaugeMetricPoint> Series;

  friend bool operator==(const GaugeMetric&, const GaugeMetric&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using M = GaugeMetric;
    return std::make_tuple(field("id", &M::ID), field("label", &M::Label), field("kind", &M::Kind),
                           field("unit", &M::Unit), field("value", &M::Value),
                           field("periodStart", &M::PeriodStart, omitempty),
                           field("periodEnd", &M::PeriodEnd, omitempty), field("series", &M::Series, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeMetric);

struct GaugeCost {
  std::string Currency;
  std::optional<double> Actual;
  std::optional<double> Estimated;
  std::optional<timex::Time> PeriodStart;
  std::optional<timex::Time> PeriodEnd;

  friend bool operator==(const GaugeCost&, const GaugeCost&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = GaugeCost;
    return std::make_tuple(field("currency", &C::Currency), field("actual", &C::Actual, omitempty),
                           field("estimated", &C::Estimated, omitempty),
                           field("periodStart", &C::PeriodStart, omitempty),
                           field("periodEnd", &C::PeriodEnd, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeCost);

struct GaugeUsage {
  int64_t Requests = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t CacheWriteTokens = 0;

  friend bool operator==(const GaugeUsage&, const GaugeUsage&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using U = GaugeUsage;
    return std::make_tuple(field("requests", &U::Requests), field("inputTokens", &U::InputTokens),
                           field("outputTokens", &U::OutputTokens), field("totalTokens", &U::TotalTokens),
                           field("cachedInputTokens", &U::CachedInputTokens, omitempty),
                           field("cacheWriteTokens", &U::CacheWriteTokens, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeUsage);

struct GaugeHealth {
  GaugeHealthState State;
  int64_t IncidentCount = 0;

  friend bool operator==(const GaugeHealth&, const GaugeHealth&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("state", &GaugeHealth::State),
                           jsonx::field("incidentCount", &GaugeHealth::IncidentCount));
  }
};
HALYX_JSON_CODEC(GaugeHealth);

struct GaugeStatusComponent {
  std::string ID;
  std::string Label;
  GaugeProviderStatusState State;
  std::optional<timex::Time> UpdatedAt;

  friend bool operator==(const GaugeStatusComponent&, const GaugeStatusComponent&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = GaugeStatusComponent;
    return std::make_tuple(field("id", &C::ID), field("label", &C::Label), field("state", &C::State),
                           field("updatedAt", &C::UpdatedAt, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeStatusComponent);

struct GaugeIncident {
  std::string ID;
  std::string Title;
  GaugeIncidentSeverity Severity;
  std::string State;
  std::vector<std::string> ComponentIDs;
  std::optional<timex::Time> StartedAt;
  std::optional<timex::Time> UpdatedAt;

  friend bool operator==(const GaugeIncident&, const GaugeIncident&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using I = GaugeIncident;
    return std::make_tuple(field("id", &I::ID), field("title", &I::Title), field("severity", &I::Severity),
                           field("state", &I::State), field("componentIds", &I::ComponentIDs, omitempty),
                           field("startedAt", &I::StartedAt, omitempty), field("updatedAt", &I::UpdatedAt, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeIncident);

struct GaugeProviderStatus {
  GaugeProviderStatusState State;
  timex::Time ObservedAt;
  std::vector<GaugeStatusComponent> Components;
  std::vector<GaugeIncident> Incidents;
  std::string ActionID;

  friend bool operator==(const GaugeProviderStatus&, const GaugeProviderStatus&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = GaugeProviderStatus;
    return std::make_tuple(field("state", &S::State), field("observedAt", &S::ObservedAt),
                           field("components", &S::Components), field("incidents", &S::Incidents),
                           field("actionId", &S::ActionID, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeProviderStatus);

struct GaugeDailyPoint {
  // A UTC day "YYYY-MM-DD".
  std::string Day;
  int64_t Requests = 0;
  int64_t TotalTokens = 0;
  std::optional<double> ActualCostUSD;
  std::optional<double> EstimatedCostUSD;

  friend bool operator==(const GaugeDailyPoint&, const GaugeDailyPoint&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using D = GaugeDailyPoint;
    return std::make_tuple(field("day", &D::Day), field("requests", &D::Requests),
                           field("totalTokens", &D::TotalTokens), field("actualCostUsd", &D::ActualCostUSD, omitempty),
                           field("estimatedCostUsd", &D::EstimatedCostUSD, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeDailyPoint);

struct GaugeAttribution {
  std::string ID;
  std::string ParentID;
  GaugeAttributionDimension Dimension;
  std::string Label;
  GaugeUsage Usage;
  std::optional<double> ActualCostUSD;
  std::optional<double> EstimatedCostUSD;

  friend bool operator==(const GaugeAttribution&, const GaugeAttribution&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = GaugeAttribution;
    return std::make_tuple(field("id", &A::ID), field("parentId", &A::ParentID, omitempty),
                           field("dimension", &A::Dimension), field("label", &A::Label), field("usage", &A::Usage),
                           field("actualCostUsd", &A::ActualCostUSD, omitempty),
                           field("estimatedCostUsd", &A::EstimatedCostUSD, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeAttribution);

// Where one figure of a reading came from.
struct GaugeProvenance {
  std::string Metric;
  GaugeProvenanceKind Kind;
  std::string SourceLabel;
  std::optional<timex::Time> ObservedAt;
  GaugeConfidence Confidence;
  bool Complete = false;
  std::string NoteKey;

  friend bool operator==(const GaugeProvenance&, const GaugeProvenance&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = GaugeProvenance;
    return std::make_tuple(field("metric", &P::Metric), field("kind", &P::Kind),
                           field("sourceLabel", &P::SourceLabel, omitempty),
                           field("observedAt", &P::ObservedAt, omitempty), field("confidence", &P::Confidence),
                           field("complete", &P::Complete), field("noteKey", &P::NoteKey, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeProvenance);

// A link offered to the user.
struct GaugeAction {
  std::string ID;
  GaugeActionKind Kind;
  std::string LabelKey;
  bool Enabled = false;

  friend bool operator==(const GaugeAction&, const GaugeAction&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &GaugeAction::ID), field("kind", &GaugeAction::Kind),
                           field("labelKey", &GaugeAction::LabelKey), field("enabled", &GaugeAction::Enabled));
  }
};
HALYX_JSON_CODEC(GaugeAction);

// ---- activity

// Usage of one account in one time bucket, by model, project, workspace,
// source and session.
struct GaugeActivityPoint {
  std::string ID;
  std::string AccountID;
  std::string ProviderID;
  timex::Time BucketStart;
  timex::Time BucketEnd;
  std::string Model;
  std::string Project;
  std::string Workspace;
  std::string Source;
  std::string Session;
  GaugeUsage Usage;
  int64_t CachedInputTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t ReasoningTokens = 0;
  std::optional<double> ActualCostUSD;
  std::optional<double> EstimatedCostUSD;
  GaugeProvenanceKind Provenance;
  GaugeConfidence Confidence;
  bool Complete = false;

  friend bool operator==(const GaugeActivityPoint&, const GaugeActivityPoint&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = GaugeActivityPoint;
    return std::make_tuple(
        field("id", &P::ID), field("accountId", &P::AccountID), field("providerId", &P::ProviderID),
        field("bucketStart", &P::BucketStart), field("bucketEnd", &P::BucketEnd), field("model", &P::Model, omitempty),
        field("project", &P::Project, omitempty), field("workspace", &P::Workspace, omitempty),
        field("source", &P::Source, omitempty), field("session", &P::Session, omitempty), field("usage", &P::Usage),
        field("cachedInputTokens", &P::CachedInputTokens, omitempty),
        field("cacheWriteTokens", &P::CacheWriteTokens, omitempty),
        field("reasoningTokens", &P::ReasoningTokens, omitempty),
        field("actualCostUsd", &P::ActualCostUSD, omitempty),
        field("estimatedCostUsd", &P::EstimatedCostUSD, omitempty), field("provenance", &P::Provenance),
        field("confidence", &P::Confidence), field("complete", &P::Complete));
  }
};
HALYX_JSON_CODEC(GaugeActivityPoint);

// The activity points a reading writes for its source: stored points whose
// bucket starts at or after ReplaceAfter are replaced, unless PreserveExisting.
struct GaugeActivityBatch {
  timex::Time ReplaceAfter;
  std::vector<GaugeActivityPoint> Points;
  bool PreserveExisting = false;

  friend bool operator==(const GaugeActivityBatch&, const GaugeActivityBatch&) = default;
};

// Empty texts and zero times set no condition.
struct GaugeActivityFilter {
  std::string SourceID;
  std::string AccountID;
  std::string ProviderID;
  std::string Model;
  std::string Project;
  std::string Workspace;
  std::string Source;
  std::string Session;
  timex::Time After;
  timex::Time Before;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// One reading of a source. The activity batch travels with the reading to the
// store and is never part of its JSON form.
struct GaugeSnapshot {
  std::string ID;
  std::string SourceID;
  std::string AccountID;
  timex::Time ObservedAt;
  std::string Plan;
  std::optional<GaugeIdentity> Identity;
  std::vector<GaugeWindow> Windows;
  std::optional<GaugeBalance> Balance;
  std::vector<GaugeBalance> Balances;
  std::vector<GaugeCredit> Credits;
  std::vector<GaugeMetric> Metrics;
  std::optional<GaugeCost> Cost;
  GaugeUsage Usage;
  GaugeHealth Health;
  std::optional<GaugeProviderStatus> ProviderStatus;
  std::vector<GaugeDailyPoint> Daily;
  std::vector<GaugeAttribution> Attribution;
  std::vector<GaugeProvenance> Provenance;
  std::vector<GaugeAction> Actions;
  std::optional<GaugeActivityBatch> ActivityBatch;

  friend bool operator==(const GaugeSnapshot&, const GaugeSnapshot&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = GaugeSnapshot;
    return std::make_tuple(
        field("id", &S::ID), field("sourceId", &S::SourceID), field("accountId", &S::AccountID, omitempty),
        field("observedAt", &S::ObservedAt), field("plan", &S::Plan, omitempty),
        field("identity", &S::Identity, omitempty), field("windows", &S::Windows),
        field("balance", &S::Balance, omitempty), field("balances", &S::Balances, omitempty),
        field("credits", &S::Credits, omitempty), field("metrics", &S::Metrics, omitempty),
        field("cost", &S::Cost, omitempty), field("usage", &S::Usage), field("health", &S::Health),
        field("providerStatus", &S::ProviderStatus, omitempty), field("daily", &S::Daily),
        field("attribution", &S::Attribution, omitempty), field("provenance", &S::Provenance, omitempty),
        field("actions", &S::Actions, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeSnapshot);

// ---- history

// One compact history point: a window's remaining percent, or (window id
// empty) the reading's USD cost.
struct GaugeHistoryPoint {
  std::string SourceID;
  timex::Time ObservedAt;
  std::string WindowID;
  std::optional<double> RemainingPercent;
  std::optional<double> ActualCost;
  std::optional<double> EstimatedCost;

  friend bool operator==(const GaugeHistoryPoint&, const GaugeHistoryPoint&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using H = GaugeHistoryPoint;
    return std::make_tuple(field("sourceId", &H::SourceID), field("observedAt", &H::ObservedAt),
                           field("windowId", &H::WindowID, omitempty),
                           field("remainingPercent", &H::RemainingPercent, omitempty),
                           field("actualCost", &H::ActualCost, omitempty),
                           field("estimatedCost", &H::EstimatedCost, omitempty));
  }
};
HALYX_JSON_CODEC(GaugeHistoryPoint);

// Zero times set no bound; a Limit of 0 or less is no limit.
struct GaugeHistoryFilter {
  std::string SourceID;
  timex::Time ObservedAfter;
  timex::Time ObservedBefore;
  int64_t Limit = 0;
};

// ---- scan index

// What a session-log scanner remembers of one file.
struct GaugeScanIndexEntry {
  std::string SourceID;
  // 64 hexadecimal characters derived from the file's path.
  std::string PathHash;
  int64_t Size = 0;
  timex::Time ModTime;
  // Absent and empty differ.
  std::optional<std::vector<GaugeActivityPoint>> Points;
  timex::Time UpdatedAt;

  friend bool operator==(const GaugeScanIndexEntry&, const GaugeScanIndexEntry&) = default;
};

// ---- alerts

struct GaugeAlertRule {
  std::string ID;
  GaugeAlertScope Scope;
  std::string ScopeID;
  GaugeAlertTrigger Trigger;
  std::optional<double> Threshold;
  int64_t WindowSeconds = 0;
  int64_t CooldownSeconds = 0;
  bool Enabled = false;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const GaugeAlertRule&, const GaugeAlertRule&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = GaugeAlertRule;
    return std::make_tuple(field("id", &R::ID), field("scope", &R::Scope), field("scopeId", &R::ScopeID, omitempty),
                           field("trigger", &R::Trigger), field("threshold", &R::Threshold),
                           field("windowSeconds", &R::WindowSeconds, omitempty),
                           field("cooldownSeconds", &R::CooldownSeconds), field("enabled", &R::Enabled),
                           field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt));
  }
};
HALYX_JSON_CODEC(GaugeAlertRule);

struct GaugeAlertEvent {
  std::string ID;
  std::string RuleID;
  std::string AccountID;
  std::string ProviderID;
  GaugeAlertTrigger Trigger;
  GaugeAlertScope Scope;
  std::string ScopeID;
  std::string SubjectID;
  GaugeAlertEventState State;
  // Stored, never part of the JSON form.
  std::string DedupeKey;
  std::string MessageKey;
  std::optional<double> Value;
  std::optional<double> Threshold;
  timex::Time ObservedAt;
  timex::Time CreatedAt;
  GaugeAlertDeliveryState Delivery;
  std::optional<timex::Time> DeliveredAt;

  friend bool operator==(const GaugeAlertEvent&, const GaugeAlertEvent&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = GaugeAlertEvent;
    return std::make_tuple(
        field("id", &E::ID), field("ruleId", &E::RuleID), field("accountId", &E::AccountID, omitempty),
        field("providerId", &E::ProviderID, omitempty), field("trigger", &E::Trigger), field("scope", &E::Scope),
        field("scopeId", &E::ScopeID, omitempty), field("subjectId", &E::SubjectID, omitempty),
        field("state", &E::State), field("messageKey", &E::MessageKey), field("value", &E::Value),
        field("threshold", &E::Threshold), field("observedAt", &E::ObservedAt), field("createdAt", &E::CreatedAt),
        field("delivery", &E::Delivery), field("deliveredAt", &E::DeliveredAt));
  }
};
HALYX_JSON_CODEC(GaugeAlertEvent);

// Empty texts and zero times set no condition.
struct GaugeAlertEventFilter {
  std::string EventID;
  std::string RuleID;
  std::string AccountID;
  std::string ProviderID;
  GaugeAlertEventState State;
  GaugeAlertDeliveryState Delivery;
  std::string DedupeKey;
  timex::Time After;
  timex::Time Before;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// ---- budgets

struct GaugeProjectBudget {
  std::string ID;
  std::string Project;
  // Always "USD".
  std::string Currency;
  double Limit = 0;
  GaugeBudgetBasis Basis;
  GaugeBudgetPeriod Period;
  double WarningPercent = 0;
  bool Enabled = false;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const GaugeProjectBudget&, const GaugeProjectBudget&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using B = GaugeProjectBudget;
    return std::make_tuple(field("id", &B::ID), field("project", &B::Project), field("currency", &B::Currency),
                           field("limit", &B::Limit), field("basis", &B::Basis), field("period", &B::Period),
                           field("warningPercent", &B::WarningPercent), field("enabled", &B::Enabled),
                           field("createdAt", &B::CreatedAt), field("updatedAt", &B::UpdatedAt));
  }
};
HALYX_JSON_CODEC(GaugeProjectBudget);

// A project's spend in one period, in US dollars.
struct GaugeProjectSpend {
  double Actual = 0;
  double Estimated = 0;
  bool HasActual = false;
  bool HasEstimated = false;

  friend bool operator==(const GaugeProjectSpend&, const GaugeProjectSpend&) = default;
};

}  // namespace halyx::domain
