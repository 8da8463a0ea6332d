// The records of the telemetry tables: the usage event of every gateway
// request and the read models over usage events, the inference trace of every
// request with its attempts, and the data-protection statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/domain/usage.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- usage events

// How admission ended for a request: empty when admitted, else "busy",
// "full", "timeout" or "client_limit".
using UsageQueueOutcome = std::string;
// True for the empty outcome and the four refusals.
bool IsValidUsageQueueOutcome(std::string_view outcome);

// Grouping of usage reads: "provider", "model", "providerModel", "token", "endUser".
using UsageGroupBy = std::string;
// Bucket size of usage series: "day" or "hour".
using UsageGranularity = std::string;

// One tool and how often the model called it in one request.
struct UsageToolCall {
  std::string Name;
  int64_t Count = 0;

  friend bool operator==(const UsageToolCall&, const UsageToolCall&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("name", &UsageToolCall::Name), jsonx::field("count", &UsageToolCall::Count));
  }
};
HALYX_JSON_CODEC(UsageToolCall);

// The usage record of one gateway request.
struct UsageEvent {
  std::string ID;
  std::string RequestID;
  EndpointFamily Endpoint;
  std::string UpstreamPath;
  std::string RequestedModel;
  std::string ResolvedModelID;
  std::string PresetSlug;
  std::string RoutePackSlug;
  std::string RouteSelectedRouteID;
  bool RouteFallback = false;
  std::string RouteFallbackReason;
  std::string RouteRuleID;
  std::string RouteGuardID;
  std::string RouteTargetID;
  std::string ProviderID;
  domain::ProviderKind ProviderKind;
  std::string EndUser;
  std::string TokenID;
  bool Stream = false;
  int64_t Status = 0;
  int64_t UpstreamStatus = 0;
  bool Success = false;
  // The response reported token usage.
  bool UsageRecorded = false;
  int64_t DurationMS = 0;
  // Generation time reported by the runtime, when it reports one.
  int64_t GenerationDurationMS = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
  int64_t ReasoningTokens = 0;
  domain::AccelerationMode AccelerationMode;
  std::string AccelerationDraftModelID;
  bool AccelerationFallback = false;
  int64_t DraftAcceptedTokens = 0;
  int64_t DraftProposedTokens = 0;
  std::vector<UsageToolCall> ToolCalls;
  int64_t QueueWaitMS = 0;
  UsageQueueOutcome QueueOutcome;
  UsageTaskType TaskType;
  std::string TaskTagger;
  double TaskConfidence = 0;
  std::optional<double> CostUSD;
  timex::Time CreatedAt;
  // The usage day of CreatedAt; set by the store.
  std::string Day;

  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = UsageEvent;
    return std::make_tuple(
        field("id", &E::ID), field("requestId", &E::RequestID, omitempty), field("endpoint", &E::Endpoint),
        field("upstreamPath", &E::UpstreamPath, omitempty), field("requestedModel", &E::RequestedModel, omitempty),
        field("resolvedModelId", &E::ResolvedModelID, omitempty), field("presetSlug", &E::PresetSlug, omitempty),
        field("routePackSlug", &E::RoutePackSlug, omitempty),
        field("routeSelectedRouteId", &E::RouteSelectedRouteID, omitempty),
        field("routeFallback", &E::RouteFallback, omitempty),
        field("routeFallbackReason", &E::RouteFallbackReason, omitempty),
        field("routeRuleId", &E::RouteRuleID, omitempty), field("routeGuardId", &E::RouteGuardID, omitempty),
        field("routeTargetId", &E::RouteTargetID, omitempty), field("providerId", &E::ProviderID, omitempty),
        field("providerKind", &E::ProviderKind, omitempty), field("endUser", &E::EndUser, omitempty),
        field("tokenId", &E::TokenID, omitempty), field("stream", &E::Stream), field("status", &E::Status),
        field("upstreamStatus", &E::UpstreamStatus, omitempty), field("success", &E::Success),
        field("usageRecorded", &E::UsageRecorded), field("durationMs", &E::DurationMS),
        field("generationDurationMs", &E::GenerationDurationMS, omitempty), field("inputTokens", &E::InputTokens),
        field("outputTokens", &E::OutputTokens), field("totalTokens", &E::TotalTokens),
        field("cacheReadInputTokens", &E::CacheReadInputTokens, omitempty),
        field("cacheWriteInputTokens", &E::CacheWriteInputTokens, omitempty),
        field("reasoningTokens", &E::ReasoningTokens, omitempty),
        field("accelerationMode", &E::AccelerationMode, omitempty),
        field("accelerationDraftModelId", &E::AccelerationDraftModelID, omitempty),
        field("accelerationFallback", &E::AccelerationFallback, omitempty),
        field("draftAcceptedTokens", &E::DraftAcceptedTokens, omitempty),
        field("draftProposedTokens", &E::DraftProposedTokens, omitempty),
        field("toolCalls", &E::ToolCalls, omitempty), field("queueWaitMs", &E::QueueWaitMS, omitempty),
        field("queueOutcome", &E::QueueOutcome, omitempty), field("taskType", &E::TaskType, omitempty),
        field("taskTagger", &E::TaskTagger, omitempty), field("taskConfidence", &E::TaskConfidence, omitempty),
        field("costUsd", &E::CostUSD, omitempty), field("createdAt", &E::CreatedAt), field("day", &E::Day));
  }
};
HALYX_JSON_CODEC(UsageEvent);

// Cache-read input tokens over the prompt tokens (total minus output), at
// most 1; 0 without a prompt or without cache reads.
double UsageCacheHitRate(int64_t cacheReadInputTokens, int64_t totalTokens, int64_t outputTokens);

// ---- usage read models

// The usage counters; the read models that carry them hold one of these, whose
// keys stand at their own level.
struct UsageSummary {
  int64_t Requests = 0;
  int64_t FailedRequests = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ToolCalls = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
  double CacheHitRate = 0;

  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = UsageSummary;
    return std::make_tuple(field("requests", &S::Requests), field("failedRequests", &S::FailedRequests),
                           field("inputTokens", &S::InputTokens), field("outputTokens", &S::OutputTokens),
                           field("totalTokens", &S::TotalTokens), field("toolCalls", &S::ToolCalls),
                           field("cacheReadInputTokens", &S::CacheReadInputTokens),
                           field("cacheWriteInputTokens", &S::CacheWriteInputTokens),
                           field("cacheHitRate", &S::CacheHitRate));
  }
};
HALYX_JSON_CODEC(UsageSummary);

// The totals of one day, or of one hour (Day then holds "YYYY-MM-DDTHH").
struct UsageDailyBucket {
  std::string Day;
  UsageSummary Totals;

  friend bool operator==(const UsageDailyBucket&, const UsageDailyBucket&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("day", &UsageDailyBucket::Day), jsonx::embedded(&UsageDailyBucket::Totals));
  }
};
HALYX_JSON_CODEC(UsageDailyBucket);

struct UsageBreakdownRow {
  std::string ProviderID;
  std::string ModelID;
  std::string TokenID;
  std::string EndUser;
  std::string ProviderName;
  std::string ModelName;
  UsageSummary Totals;
  double CostUSD = 0;
  int64_t UnpricedRequests = 0;
  double Share = 0;

  friend bool operator==(const UsageBreakdownRow&, const UsageBreakdownRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = UsageBreakdownRow;
    return std::make_tuple(
        field("providerId", &R::ProviderID, omitempty), field("modelId", &R::ModelID, omitempty),
        field("tokenId", &R::TokenID, omitempty), field("endUser", &R::EndUser, omitempty),
        field("providerName", &R::ProviderName, omitempty), field("modelName", &R::ModelName, omitempty),
        jsonx::embedded(&R::Totals), field("costUsd", &R::CostUSD), field("unpricedRequests", &R::UnpricedRequests),
        field("share", &R::Share, omitempty));
  }
};
HALYX_JSON_CODEC(UsageBreakdownRow);

struct UsageToolRow {
  std::string ToolName;
  int64_t Calls = 0;
  // Events that called the tool.
  int64_t Requests = 0;

  friend bool operator==(const UsageToolRow&, const UsageToolRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("toolName", &UsageToolRow::ToolName), jsonx::field("calls", &UsageToolRow::Calls),
                           jsonx::field("requests", &UsageToolRow::Requests));
  }
};
HALYX_JSON_CODEC(UsageToolRow);

// Usage of one Smart Route lane and target.
struct UsageRouteRow {
  std::string RoutePackSlug;
  std::string RouteSelectedRouteID;
  std::string ResolvedModelID;
  std::string ProviderID;
  std::string ProviderName;
  std::string ModelName;
  bool RouteFallback = false;
  std::string RouteFallbackReason;
  UsageSummary Totals;
  int64_t FallbackRequests = 0;
  // Summed over successful requests with a duration.
  int64_t DurationMS = 0;
  int64_t DurationRequests = 0;

  friend bool operator==(const UsageRouteRow&, const UsageRouteRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = UsageRouteRow;
    using S = UsageSummary;
    return std::make_tuple(
        field("routePackSlug", &R::RoutePackSlug), field("routeSelectedRouteId", &R::RouteSelectedRouteID, omitempty),
        field("resolvedModelId", &R::ResolvedModelID, omitempty), field("providerId", &R::ProviderID, omitempty),
        field("providerName", &R::ProviderName, omitempty), field("modelName", &R::ModelName, omitempty),
        field("routeFallback", &R::RouteFallback), field("routeFallbackReason", &R::RouteFallbackReason, omitempty),
        field("requests", &R::Totals, &S::Requests), field("failedRequests", &R::Totals, &S::FailedRequests),
        field("fallbackRequests", &R::FallbackRequests), field("inputTokens", &R::Totals, &S::InputTokens),
        field("outputTokens", &R::Totals, &S::OutputTokens), field("totalTokens", &R::Totals, &S::TotalTokens),
        field("toolCalls", &R::Totals, &S::ToolCalls),
        field("cacheReadInputTokens", &R::Totals, &S::CacheReadInputTokens),
        field("cacheWriteInputTokens", &R::Totals, &S::CacheWriteInputTokens),
        field("cacheHitRate", &R::Totals, &S::CacheHitRate),
        field("durationMs", &R::DurationMS, omitempty), field("durationRequests", &R::DurationRequests, omitempty));
  }
};
HALYX_JSON_CODEC(UsageRouteRow);

// The speed, time and draft measures that the acceleration summary and each
// acceleration row report alike.
struct UsageAccelerationMeasures {
  int64_t DurationMS = 0;
  int64_t BaselineDurationMS = 0;
  std::optional<double> TokensPerSecond;
  std::optional<double> BaselineTokensPerSecond;
  std::optional<double> Speedup;
  int64_t EstimatedTimeSavedMS = 0;
  int64_t FallbackRequests = 0;
  int64_t DraftAcceptedTokens = 0;
  int64_t DraftProposedTokens = 0;
  std::optional<double> AcceptanceRate;

  friend bool operator==(const UsageAccelerationMeasures&, const UsageAccelerationMeasures&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using M = UsageAccelerationMeasures;
    return std::make_tuple(
        field("durationMs", &M::DurationMS), field("baselineDurationMs", &M::BaselineDurationMS, omitempty),
        field("tokensPerSecond", &M::TokensPerSecond, omitempty),
        field("baselineTokensPerSecond", &M::BaselineTokensPerSecond, omitempty),
        field("speedup", &M::Speedup, omitempty), field("estimatedTimeSavedMs", &M::EstimatedTimeSavedMS, omitempty),
        field("fallbackRequests", &M::FallbackRequests, omitempty),
        field("draftAcceptedTokens", &M::DraftAcceptedTokens, omitempty),
        field("draftProposedTokens", &M::DraftProposedTokens, omitempty),
        field("acceptanceRate", &M::AcceptanceRate, omitempty));
  }
};

struct UsageAccelerationSummary {
  int64_t Requests = 0;
  int64_t AcceleratedRequests = 0;
  int64_t AcceleratedTokens = 0;
  int64_t AcceleratedOutputTokens = 0;
  UsageAccelerationMeasures Measures;

  friend bool operator==(const UsageAccelerationSummary&, const UsageAccelerationSummary&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = UsageAccelerationSummary;
    return std::make_tuple(field("requests", &S::Requests), field("acceleratedRequests", &S::AcceleratedRequests),
                           field("acceleratedTokens", &S::AcceleratedTokens),
                           field("acceleratedOutputTokens", &S::AcceleratedOutputTokens),
                           jsonx::embedded(&S::Measures));
  }
};
HALYX_JSON_CODEC(UsageAccelerationSummary);

// Usage of one provider, model, preset, acceleration mode and draft model.
struct UsageAccelerationRow {
  std::string ProviderID;
  std::string ModelID;
  std::string PresetSlug;
  std::string ProviderName;
  std::string ModelName;
  std::string DraftModelName;
  domain::AccelerationMode Mode;
  std::string DraftModelID;
  int64_t Requests = 0;
  int64_t FailedRequests = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  UsageAccelerationMeasures Measures;
  // Output tokens of the successful requests with reported usage (not in JSON).
  int64_t PerformanceOutputTokens = 0;

  friend bool operator==(const UsageAccelerationRow&, const UsageAccelerationRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = UsageAccelerationRow;
    return std::make_tuple(
        field("providerId", &R::ProviderID, omitempty), field("modelId", &R::ModelID, omitempty),
        field("presetSlug", &R::PresetSlug, omitempty), field("providerName", &R::ProviderName, omitempty),
        field("modelName", &R::ModelName, omitempty), field("draftModelName", &R::DraftModelName, omitempty),
        field("mode", &R::Mode), field("draftModelId", &R::DraftModelID, omitempty), field("requests", &R::Requests),
        field("failedRequests", &R::FailedRequests), field("inputTokens", &R::InputTokens),
        field("outputTokens", &R::OutputTokens), field("totalTokens", &R::TotalTokens),
        jsonx::embedded(&R::Measures));
  }
};
HALYX_JSON_CODEC(UsageAccelerationRow);

struct UsageAccelerationStats {
  UsageAccelerationSummary Summary;
  std::vector<UsageAccelerationRow> Rows;

  friend bool operator==(const UsageAccelerationStats&, const UsageAccelerationStats&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("summary", &UsageAccelerationStats::Summary),
                           jsonx::field("rows", &UsageAccelerationStats::Rows));
  }
};
HALYX_JSON_CODEC(UsageAccelerationStats);

struct UsagePerformanceSummary {
  int64_t MeasuredRequests = 0;
  int64_t RuntimeReportedRequests = 0;
  int64_t OutputTokens = 0;
  int64_t DurationMS = 0;
  std::optional<double> TokensPerSecond;
  std::optional<double> TypicalTokensPerSecond;
  std::optional<double> SlowTokensPerSecond;

  friend bool operator==(const UsagePerformanceSummary&, const UsagePerformanceSummary&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = UsagePerformanceSummary;
    return std::make_tuple(field("measuredRequests", &S::MeasuredRequests),
                           field("runtimeReportedRequests", &S::RuntimeReportedRequests),
                           field("outputTokens", &S::OutputTokens), field("durationMs", &S::DurationMS),
                           field("tokensPerSecond", &S::TokensPerSecond, omitempty),
                           field("typicalTokensPerSecond", &S::TypicalTokensPerSecond, omitempty),
                           field("slowTokensPerSecond", &S::SlowTokensPerSecond, omitempty));
  }
};
HALYX_JSON_CODEC(UsagePerformanceSummary);

struct UsagePerformanceBucket {
  std::string Bucket;
  int64_t MeasuredRequests = 0;
  int64_t RuntimeReportedRequests = 0;
  int64_t OutputTokens = 0;
  int64_t DurationMS = 0;
  std::optional<double> TokensPerSecond;

  friend bool operator==(const UsagePerformanceBucket&, const UsagePerformanceBucket&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using B = UsagePerformanceBucket;
    return std::make_tuple(field("bucket", &B::Bucket), field("measuredRequests", &B::MeasuredRequests),
                           field("runtimeReportedRequests", &B::RuntimeReportedRequests),
                           field("outputTokens", &B::OutputTokens), field("durationMs", &B::DurationMS),
                           field("tokensPerSecond", &B::TokensPerSecond, omitempty));
  }
};
HALYX_JSON_CODEC(UsagePerformanceBucket);

struct UsagePerformanceRow {
  std::string ProviderID;
  std::string ModelID;
  std::string ProviderName;
  std::string ModelName;
  int64_t MeasuredRequests = 0;
  int64_t RuntimeReportedRequests = 0;
  int64_t OutputTokens = 0;
  int64_t DurationMS = 0;
  std::optional<double> TokensPerSecond;
  std::optional<double> TypicalTokensPerSecond;
  std::optional<double> SlowTokensPerSecond;

  friend bool operator==(const UsagePerformanceRow&, const UsagePerformanceRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = UsagePerformanceRow;
    return std::make_tuple(
        field("providerId", &R::ProviderID, omitempty), field("modelId", &R::ModelID, omitempty),
        field("providerName", &R::ProviderName, omitempty), field("modelName", &R::ModelName, omitempty),
        field("measuredRequests", &R::MeasuredRequests), field("runtimeReportedRequests", &R::RuntimeReportedRequests),
        field("outputTokens", &R::OutputTokens), field("durationMs", &R::DurationMS),
        field("tokensPerSecond", &R::TokensPerSecond, omitempty),
        field("typicalTokensPerSecond", &R::TypicalTokensPerSecond, omitempty),
        field("slowTokensPerSecond", &R::SlowTokensPerSecond, omitempty));
  }
};
HALYX_JSON_CODEC(UsagePerformanceRow);

// Admission-queue statistics of one provider and model; waits in milliseconds.
struct UsageQueueRow {
  std::string ProviderID;
  std::string ModelID;
  std::string ProviderName;
  std::string ModelName;
  int64_t QueuedRequests = 0;
  int64_t TypicalWaitMS = 0;
  int64_t SlowWaitMS = 0;
  int64_t LongestWaitMS = 0;
  int64_t BusyRequests = 0;
  int64_t TimedOutRequests = 0;
  int64_t RejectedRequests = 0;

  friend bool operator==(const UsageQueueRow&, const UsageQueueRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = UsageQueueRow;
    return std::make_tuple(
        field("providerId", &R::ProviderID, omitempty), field("modelId", &R::ModelID, omitempty),
        field("providerName", &R::ProviderName, omitempty), field("modelName", &R::ModelName, omitempty),
        field("queuedRequests", &R::QueuedRequests), field("typicalWaitMs", &R::TypicalWaitMS),
        field("slowWaitMs", &R::SlowWaitMS), field("longestWaitMs", &R::LongestWaitMS),
        field("busyRequests", &R::BusyRequests), field("timedOutRequests", &R::TimedOutRequests),
        field("rejectedRequests", &R::RejectedRequests));
  }
};
HALYX_JSON_CODEC(UsageQueueRow);

struct UsagePerformanceStats {
  UsagePerformanceSummary Summary;
  // Absent (null) when nothing was measured.
  std::optional<std::vector<UsagePerformanceBucket>> Buckets;
  std::optional<std::vector<UsagePerformanceRow>> Rows;
  std::vector<UsageQueueRow> Queue;

  friend bool operator==(const UsagePerformanceStats&, const UsagePerformanceStats&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = UsagePerformanceStats;
    return std::make_tuple(field("summary", &S::Summary), field("buckets", &S::Buckets), field("rows", &S::Rows),
                           field("queue", &S::Queue, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(UsagePerformanceStats);

// Usage per task type, provider and model.
struct UsageTaskRow {
  UsageTaskType TaskType;
  std::string ProviderID;
  std::string ModelID;
  std::string ProviderName;
  std::string ModelName;
  int64_t Requests = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
  int64_t DurationMS = 0;
  int64_t DurationRequests = 0;
  double EstimatedUSD = 0;
  bool Priced = false;
  bool Local = false;

  friend bool operator==(const UsageTaskRow&, const UsageTaskRow&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = UsageTaskRow;
    return std::make_tuple(
        field("taskType", &R::TaskType), field("providerId", &R::ProviderID), field("modelId", &R::ModelID),
        field("providerName", &R::ProviderName, omitempty), field("modelName", &R::ModelName, omitempty),
        field("requests", &R::Requests), field("inputTokens", &R::InputTokens), field("outputTokens", &R::OutputTokens),
        field("totalTokens", &R::TotalTokens), field("cacheReadInputTokens", &R::CacheReadInputTokens),
        field("cacheWriteInputTokens", &R::CacheWriteInputTokens), field("durationMs", &R::DurationMS),
        field("durationRequests", &R::DurationRequests), field("estimatedUsd", &R::EstimatedUSD),
        field("priced", &R::Priced), field("local", &R::Local));
  }
};
HALYX_JSON_CODEC(UsageTaskRow);

// Requests, tokens and recorded cost of admitted requests; the unpriced ones
// per provider kind (in ProviderID) and model.
struct UsageCostTotals {
  int64_t Requests = 0;
  int64_t TotalTokens = 0;
  double CostUSD = 0;
  std::vector<UsageBreakdownRow> UnrecordedCost;

  friend bool operator==(const UsageCostTotals&, const UsageCostTotals&) = default;
};

// The context size of one request of a client token.
struct UsagePromptSample {
  std::string TokenID;
  int64_t ContextTokens = 0;

  friend bool operator==(const UsagePromptSample&, const UsagePromptSample&) = default;
};

struct UsageReplyTiming {
  std::string ModelID;
  timex::Time EndedAt;
  int64_t DurationMS = 0;
  int64_t GenerationDurationMS = 0;
  int64_t ContextTokens = 0;
  int64_t OutputTokens = 0;

  friend bool operator==(const UsageReplyTiming&, const UsageReplyTiming&) = default;
};

// Usage and cost of one request over its attempts.
struct UsageRequestCost {
  std::string RequestID;
  std::string EndUser;
  std::string ModelID;
  std::string ProviderID;
  int64_t Attempts = 0;
  bool Success = false;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
  int64_t ReasoningTokens = 0;
  // Absent when an admitted attempt has no cost.
  std::optional<double> CostUSD;
  timex::Time CreatedAt;

  friend bool operator==(const UsageRequestCost&, const UsageRequestCost&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = UsageRequestCost;
    return std::make_tuple(
        field("requestId", &R::RequestID), field("endUser", &R::EndUser, omitempty),
        field("modelId", &R::ModelID, omitempty), field("providerId", &R::ProviderID, omitempty),
        field("attempts", &R::Attempts), field("success", &R::Success), field("inputTokens", &R::InputTokens),
        field("outputTokens", &R::OutputTokens), field("totalTokens", &R::TotalTokens),
        field("cacheReadInputTokens", &R::CacheReadInputTokens),
        field("cacheWriteInputTokens", &R::CacheWriteInputTokens), field("reasoningTokens", &R::ReasoningTokens),
        field("costUsd", &R::CostUSD), field("createdAt", &R::CreatedAt));
  }
};
HALYX_JSON_CODEC(UsageRequestCost);

// ---- inference traces

// "success", "failed", "rejected", "cancelled", "partial_stream".
using InferenceTraceOutcome = std::string;
bool IsValidInferenceTraceOutcome(std::string_view outcome);
using InferenceStrategy = std::string;
using InferenceTelemetryConfidence = std::string;

struct InferenceRequestHeader {
  std::string Name;
  std::string Value;

  friend bool operator==(const InferenceRequestHeader&, const InferenceRequestHeader&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("name", &InferenceRequestHeader::Name),
                           jsonx::field("value", &InferenceRequestHeader::Value));
  }
};
HALYX_JSON_CODEC(InferenceRequestHeader);

struct InferenceTargetDecision {
  std::string TargetID;
  std::string ModelID;
  // "selected", "eligible", "skipped" or "attempted".
  std::string Outcome;
  std::string Reason;

  friend bool operator==(const InferenceTargetDecision&, const InferenceTargetDecision&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using D = InferenceTargetDecision;
    return std::make_tuple(field("targetId", &D::TargetID), field("modelId", &D::ModelID, omitempty),
                           field("outcome", &D::Outcome), field("reason", &D::Reason, omitempty));
  }
};
HALYX_JSON_CODEC(InferenceTargetDecision);

struct InferenceTraceReasonCount {
  std::string Reason;
  int64_t Count = 0;

  friend bool operator==(const InferenceTraceReasonCount&, const InferenceTraceReasonCount&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("reason", &InferenceTraceReasonCount::Reason),
                           jsonx::field("count", &InferenceTraceReasonCount::Count));
  }
};
HALYX_JSON_CODEC(InferenceTraceReasonCount);

// The Smart Route decision of a request.
struct SmartRouteTrace {
  std::string LaneID;
  std::string LaneName;
  std::string LaneDescription;
  std::string SelectedTargetModelID;
  std::string FinalTargetModelID;
  bool Fallback = false;
  std::string FallbackReason;
  std::string Affinity;
  std::string RouteReason;
  std::string RuleID;
  std::string RuleName;
  std::string SkippedRuleID;
  std::string SkippedRuleName;
  std::string GuardID;
  std::string GuardName;

  friend bool operator==(const SmartRouteTrace&, const SmartRouteTrace&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = SmartRouteTrace;
    return std::make_tuple(
        field("laneId", &S::LaneID, omitempty), field("laneName", &S::LaneName, omitempty),
        field("laneDescription", &S::LaneDescription, omitempty),
        field("selectedTargetModelId", &S::SelectedTargetModelID, omitempty),
        field("finalTargetModelId", &S::FinalTargetModelID, omitempty), field("fallback", &S::Fallback),
        field("fallbackReason", &S::FallbackReason, omitempty), field("affinity", &S::Affinity, omitempty),
        field("routeReason", &S::RouteReason, omitempty), field("ruleId", &S::RuleID, omitempty),
        field("ruleName", &S::RuleName, omitempty), field("skippedRuleId", &S::SkippedRuleID, omitempty),
        field("skippedRuleName", &S::SkippedRuleName, omitempty), field("guardId", &S::GuardID, omitempty),
        field("guardName", &S::GuardName, omitempty));
  }
};
HALYX_JSON_CODEC(SmartRouteTrace);

struct InferenceAttempt {
  int64_t Number = 0;
  std::string TargetID;
  std::string ProviderID;
  std::string ModelID;
  std::string Outcome;
  int64_t StatusCode = 0;
  int64_t DurationMS = 0;
  int64_t FirstOutputMS = 0;
  bool RetryScheduled = false;
  timex::Time StartedAt;
  timex::Time CompletedAt;

  friend bool operator==(const InferenceAttempt&, const InferenceAttempt&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = InferenceAttempt;
    return std::make_tuple(field("number", &A::Number), field("targetId", &A::TargetID),
                           field("providerId", &A::ProviderID), field("modelId", &A::ModelID),
                           field("outcome", &A::Outcome), field("statusCode", &A::StatusCode, omitempty),
                           field("durationMs", &A::DurationMS), field("firstOutputMs", &A::FirstOutputMS, omitempty),
                           field("retryScheduled", &A::RetryScheduled), field("startedAt", &A::StartedAt),
                           field("completedAt", &A::CompletedAt));
  }
};
HALYX_JSON_CODEC(InferenceAttempt);

// The trace of one gateway request.
struct InferenceTrace {
  std::string RequestID;
  std::string TokenID;
  std::string TokenName;
  std::vector<InferenceRequestHeader> ClientHeaders;
  std::string RequestedModel;
  std::string PresetSlug;
  std::string RoutePackSlug;
  std::string PoolSlug;
  EndpointFamily Endpoint;
  std::string UpstreamPath;
  InferenceStrategy Strategy;
  InferenceTelemetryConfidence TelemetryConfidence;
  int64_t QueueDurationMS = 0;
  int64_t FirstOutputDurationMS = 0;
  int64_t DurationMS = 0;
  InferenceTraceOutcome Outcome;
  std::string FailureCode;
  std::string SelectedTargetID;
  std::vector<std::string> SelectionReasons;
  std::vector<InferenceTraceReasonCount> SkippedReasons;
  std::string AffinityOutcome;
  std::optional<SmartRouteTrace> SmartRoute;
  std::vector<InferenceTargetDecision> TargetDecisions;
  std::vector<InferenceAttempt> Attempts;
  timex::Time CreatedAt;
  std::optional<timex::Time> CompletedAt;

  friend bool operator==(const InferenceTrace&, const InferenceTrace&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = InferenceTrace;
    return std::make_tuple(
        field("requestId", &T::RequestID), field("tokenId", &T::TokenID, omitempty),
        field("tokenName", &T::TokenName, omitempty), field("clientHeaders", &T::ClientHeaders, omitempty),
        field("requestedModel", &T::RequestedModel), field("presetSlug", &T::PresetSlug, omitempty),
        field("routePackSlug", &T::RoutePackSlug, omitempty), field("poolSlug", &T::PoolSlug, omitempty),
        field("endpoint", &T::Endpoint), field("upstreamPath", &T::UpstreamPath, omitempty),
        field("strategy", &T::Strategy, omitempty), field("telemetryConfidence", &T::TelemetryConfidence, omitempty),
        field("queueDurationMs", &T::QueueDurationMS),
        field("firstOutputDurationMs", &T::FirstOutputDurationMS, omitempty), field("durationMs", &T::DurationMS),
        field("outcome", &T::Outcome), field("failureCode", &T::FailureCode, omitempty),
        field("selectedTargetId", &T::SelectedTargetID, omitempty),
        field("selectionReasons", &T::SelectionReasons, omitempty),
        field("skippedReasons", &T::SkippedReasons, omitempty),
        field("affinityOutcome", &T::AffinityOutcome, omitempty), field("smartRoute", &T::SmartRoute, omitempty),
        field("targetDecisions", &T::TargetDecisions, omitempty), field("attempts", &T::Attempts),
        field("createdAt", &T::CreatedAt), field("completedAt", &T::CompletedAt, omitempty));
  }
};
HALYX_JSON_CODEC(InferenceTrace);

// The filter of trace listings; empty texts and zero times set nothing.
struct InferenceTraceFilter {
  int64_t Limit = 0;
  std::string PoolSlug;
  std::string RoutePackSlug;
  bool RouteOnly = false;
  std::string TokenID;
  InferenceTraceOutcome Outcome;
  timex::Time CreatedAfter;
  timex::Time CreatedBefore;
  // Keyset cursor: the creation time and request id of the last trace seen.
  timex::Time BeforeTime;
  std::string BeforeID;

  friend bool operator==(const InferenceTraceFilter&, const InferenceTraceFilter&) = default;
};

// ---- data-protection statistics

// "clean", "blocked", "incomplete", "original_forwarded", "redacted_forwarded".
using DataProtectionStatOutcome = std::string;

// One decision of the sensitive-data check; never serialised.
struct DataProtectionStatEvent {
  bool ToolCall = false;
  DataProtectionStatOutcome Outcome;
  int64_t Redactions = 0;
  std::vector<std::string> Categories;
  timex::Time CreatedAt;

  friend bool operator==(const DataProtectionStatEvent&, const DataProtectionStatEvent&) = default;
};

struct DataProtectionCategoryStat {
  std::string Category;
  int64_t Requests = 0;

  friend bool operator==(const DataProtectionCategoryStat&, const DataProtectionCategoryStat&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("category", &DataProtectionCategoryStat::Category),
                           jsonx::field("requests", &DataProtectionCategoryStat::Requests));
  }
};
HALYX_JSON_CODEC(DataProtectionCategoryStat);

struct DataProtectionDailyStat {
  std::string Day;
  int64_t RequestsChecked = 0;
  int64_t ToolCalls = 0;
  int64_t IncompleteRequests = 0;
  int64_t RequestsDetected = 0;
  int64_t RequestsProtected = 0;
  int64_t RequestsBlocked = 0;
  int64_t OriginalRequestsForwarded = 0;
  int64_t CleanRequests = 0;
  int64_t Redactions = 0;

  friend bool operator==(const DataProtectionDailyStat&, const DataProtectionDailyStat&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using D = DataProtectionDailyStat;
    return std::make_tuple(field("day", &D::Day), field("requestsChecked", &D::RequestsChecked),
                           field("toolCalls", &D::ToolCalls), field("incompleteRequests", &D::IncompleteRequests),
                           field("requestsDetected", &D::RequestsDetected),
                           field("requestsProtected", &D::RequestsProtected),
                           field("requestsBlocked", &D::RequestsBlocked),
                           field("originalRequestsForwarded", &D::OriginalRequestsForwarded),
                           field("cleanRequests", &D::CleanRequests), field("redactions", &D::Redactions));
  }
};
HALYX_JSON_CODEC(DataProtectionDailyStat);

struct DataProtectionStats {
  std::string Object;
  std::string From;
  std::string To;
  int64_t RequestsChecked = 0;
  int64_t ToolCalls = 0;
  int64_t IncompleteRequests = 0;
  int64_t RequestsDetected = 0;
  int64_t RequestsProtected = 0;
  int64_t RequestsBlocked = 0;
  int64_t OriginalRequestsForwarded = 0;
  int64_t CleanRequests = 0;
  int64_t Redactions = 0;
  std::vector<DataProtectionCategoryStat> Categories;
  std::vector<DataProtectionDailyStat> Daily;
  std::optional<timex::Time> LastCheckedAt;
  std::optional<timex::Time> LastProtectedAt;

  friend bool operator==(const DataProtectionStats&, const DataProtectionStats&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = DataProtectionStats;
    return std::make_tuple(
        field("object", &S::Object), field("from", &S::From), field("to", &S::To),
        field("requestsChecked", &S::RequestsChecked), field("toolCalls", &S::ToolCalls),
        field("incompleteRequests", &S::IncompleteRequests), field("requestsDetected", &S::RequestsDetected),
        field("requestsProtected", &S::RequestsProtected), field("requestsBlocked", &S::RequestsBlocked),
        field("originalRequestsForwarded", &S::OriginalRequestsForwarded), field("cleanRequests", &S::CleanRequests),
        field("redactions", &S::Redactions), field("categories", &S::Categories), field("daily", &S::Daily),
        field("lastCheckedAt", &S::LastCheckedAt, omitempty), field("lastProtectedAt", &S::LastProtectedAt, omitempty));
  }
};
HALYX_JSON_CODEC(DataProtectionStats);

}  // namespace halyx::domain
