// Records of cluster benchmark runs: what was asked, which members ran it,
// the measured steps and results, and the cluster setup to put back when a
// run ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace halyx::domain {

using ClusterBenchmarkKind = std::string;
inline constexpr std::string_view ClusterBenchmarkKindQuick = "quick";
inline constexpr std::string_view ClusterBenchmarkKindCompare = "compare";
inline constexpr std::string_view ClusterBenchmarkKindStability = "stability";

inline constexpr int64_t ClusterBenchmarkProtocolVersion = 2;
inline constexpr std::string_view ClusterBenchmarkObject = "quav.halyx.cluster_benchmark";

struct ClusterBenchmarkInput {
  ClusterBenchmarkKind Kind;
  std::string Workload;
  int64_t MaxConcurrency = 0;
  std::vector<int64_t> NodeCounts;
  int64_t Concurrency = 0;
  int64_t DurationMinutes = 0;
  double SpeedFloorTokensPerSecond = 0;
  int64_t FirstResponseMilliseconds = 0;

  friend bool operator==(const ClusterBenchmarkInput&, const ClusterBenchmarkInput&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ClusterBenchmarkInput;
    return std::make_tuple(
        field("kind", &T::Kind), field("workload", &T::Workload),
        field("maxConcurrency", &T::MaxConcurrency, omitempty), field("nodeCounts", &T::NodeCounts, omitempty),
        field("concurrency", &T::Concurrency, omitempty), field("durationMinutes", &T::DurationMinutes, omitempty),
        field("speedFloorTokensPerSecond", &T::SpeedFloorTokensPerSecond, omitempty),
        field("firstResponseMilliseconds", &T::FirstResponseMilliseconds, omitempty));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkInput);

struct ClusterBenchmarkNode {
  std::string ID;
  std::string Name;
  std::string Chip;
  int64_t MemoryBytes = 0;
  std::string RuntimeVersion;
  std::string EngineVersion;
  std::string BenchmarkVersion;

  friend bool operator==(const ClusterBenchmarkNode&, const ClusterBenchmarkNode&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ClusterBenchmarkNode;
    return std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("chip", &T::Chip, omitempty),
                           field("memoryBytes", &T::MemoryBytes, omitempty),
                           field("runtimeVersion", &T::RuntimeVersion, omitempty),
                           field("engineVersion", &T::EngineVersion, omitempty),
                           field("benchmarkVersion", &T::BenchmarkVersion, omitempty));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkNode);

// Measurements of one batch or step.
struct ClusterBenchmarkMetrics {
  double CompletedRequestsPerSecond = 0;
  int64_t TotalTimeMedianMilliseconds = 0;
  int64_t Requests = 0;
  int64_t Completed = 0;
  int64_t Failed = 0;
  int64_t Cancelled = 0;
  int64_t Rejected = 0;
  int64_t TimedOut = 0;
  int64_t Incomplete = 0;
  int64_t PromptTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedPromptTokens = 0;
  int64_t ElapsedMilliseconds = 0;
  double TotalTokensPerSecond = 0;
  double ReplyTokensPerSecondMedian = 0;
  double ReplyTokensPerSecondP05 = 0;
  int64_t FirstResponseMedianMilliseconds = 0;
  int64_t FirstResponseP95Milliseconds = 0;
  int64_t TotalTimeP95Milliseconds = 0;
  std::optional<int64_t> QueueTimeP95Milliseconds;
  int64_t LongestPauseMilliseconds = 0;
  uint64_t PeakMemoryBytes = 0;
  int64_t HealthChecks = 0;
  int64_t UnavailableChecks = 0;
  int64_t TimingSamples = 0;

  friend bool operator==(const ClusterBenchmarkMetrics&, const ClusterBenchmarkMetrics&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ClusterBenchmarkMetrics;
    return std::make_tuple(
        field("completedRequestsPerSecond", &T::CompletedRequestsPerSecond),
        field("totalTimeMedianMilliseconds", &T::TotalTimeMedianMilliseconds), field("requests", &T::Requests),
        field("completed", &T::Completed), field("failed", &T::Failed), field("cancelled", &T::Cancelled),
        field("rejected", &T::Rejected), field("timedOut", &T::TimedOut), field("incomplete", &T::Incomplete),
        field("promptTokens", &T::PromptTokens), field("outputTokens", &T::OutputTokens),
        field("cachedPromptTokens", &T::CachedPromptTokens), field("elapsedMilliseconds", &T::ElapsedMilliseconds),
        field("totalTokensPerSecond", &T::TotalTokensPerSecond),
        field("replyTokensPerSecondMedian", &T::ReplyTokensPerSecondMedian),
        field("replyTokensPerSecondP05", &T::ReplyTokensPerSecondP05),
        field("firstResponseMedianMilliseconds", &T::FirstResponseMedianMilliseconds),
        field("firstResponseP95Milliseconds", &T::FirstResponseP95Milliseconds),
        field("totalTimeP95Milliseconds", &T::TotalTimeP95Milliseconds),
        field("queueTimeP95Milliseconds", &T::QueueTimeP95Milliseconds, omitempty),
        field("longestPauseMilliseconds", &T::LongestPauseMilliseconds),
        field("peakMemoryBytes", &T::PeakMemoryBytes, omitempty), field("healthChecks", &T::HealthChecks),
        field("unavailableChecks", &T::UnavailableChecks), field("timingSamples", &T::TimingSamples));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkMetrics);

struct ClusterBenchmarkStep {
  int64_t Concurrency = 0;
  int64_t Repeat = 0;
  std::string Phase;
  ClusterBenchmarkMetrics Metrics;
  bool Passed = false;
  std::string Reason;
  std::string StartedAt;

  friend bool operator==(const ClusterBenchmarkStep&, const ClusterBenchmarkStep&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ClusterBenchmarkStep;
    return std::make_tuple(field("concurrency", &T::Concurrency), field("repeat", &T::Repeat),
                           field("phase", &T::Phase), field("metrics", &T::Metrics), field("passed", &T::Passed),
                           field("reason", &T::Reason, jsonx::omitempty), field("startedAt", &T::StartedAt));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkStep);

// The result of one node count.
struct ClusterBenchmarkResult {
  int64_t Repeats = 0;
  int64_t NodeCount = 0;
  std::vector<std::string> MemberIDs;
  std::string State;
  std::vector<ClusterBenchmarkStep> Steps;
  int64_t RecommendedConcurrency = 0;
  double PeakTokensPerSecond = 0;
  std::string FailureCode;

  friend bool operator==(const ClusterBenchmarkResult&, const ClusterBenchmarkResult&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ClusterBenchmarkResult;
    return std::make_tuple(field("repeats", &T::Repeats), field("nodeCount", &T::NodeCount),
                           field("memberIds", &T::MemberIDs), field("state", &T::State), field("steps", &T::Steps),
                           field("recommendedConcurrency", &T::RecommendedConcurrency),
                           field("peakTokensPerSecond", &T::PeakTokensPerSecond),
                           field("failureCode", &T::FailureCode, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkResult);

// One cluster benchmark run. StartedAt and FinishedAt are RFC 3339 texts kept
// as they were written.
struct ClusterBenchmarkRun {
  int64_t GatewayLimit = 0;
  std::string Object;
  std::string ID;
  std::string JobID;
  std::string State;
  std::string Stage;
  ClusterBenchmarkInput Input;
  int64_t ProtocolVersion = 0;
  std::string ComparisonKey;
  std::string Model;
  std::string ModelRevision;
  std::string ProfileName;
  std::string Mode;
  int64_t Context = 0;
  std::string Engine;
  std::string RequestPath;
  std::vector<ClusterBenchmarkNode> Nodes;
  std::vector<ClusterBenchmarkResult> Results;
  int64_t CurrentNodeCount = 0;
  int64_t CurrentConcurrency = 0;
  int64_t CompletedSteps = 0;
  int64_t TotalSteps = 0;
  int64_t Progress = 0;
  int64_t EstimatedSeconds = 0;
  std::string RestoreState;
  std::string FailureCode;
  std::string StartedAt;
  std::string FinishedAt;

  friend bool operator==(const ClusterBenchmarkRun&, const ClusterBenchmarkRun&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ClusterBenchmarkRun;
    return std::make_tuple(
        field("gatewayLimit", &T::GatewayLimit, omitempty), field("object", &T::Object), field("id", &T::ID),
        field("jobId", &T::JobID), field("state", &T::State), field("stage", &T::Stage), field("input", &T::Input),
        field("protocolVersion", &T::ProtocolVersion), field("comparisonKey", &T::ComparisonKey),
        field("model", &T::Model), field("modelRevision", &T::ModelRevision, omitempty),
        field("profileName", &T::ProfileName, omitempty), field("mode", &T::Mode), field("context", &T::Context),
        field("engine", &T::Engine), field("requestPath", &T::RequestPath), field("nodes", &T::Nodes),
        field("results", &T::Results), field("currentNodeCount", &T::CurrentNodeCount),
        field("currentConcurrency", &T::CurrentConcurrency), field("completedSteps", &T::CompletedSteps),
        field("totalSteps", &T::TotalSteps), field("progress", &T::Progress),
        field("estimatedSeconds", &T::EstimatedSeconds), field("restoreState", &T::RestoreState),
        field("failureCode", &T::FailureCode, omitempty), field("startedAt", &T::StartedAt),
        field("finishedAt", &T::FinishedAt, omitempty));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkRun);

// A cluster setup that a benchmark changes and puts back afterwards.
struct ClusterBenchmarkSetup {
  std::string ProfileID;
  std::string ProfileName;
  std::string Model;
  std::string ModelRevision;
  std::string Mode;
  int64_t Context = 0;
  std::string CoordinatorID;
  std::vector<std::string> MemberIDs;
  int64_t APIPort = 0;
  int64_t RingPort = 0;

  friend bool operator==(const ClusterBenchmarkSetup&, const ClusterBenchmarkSetup&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ClusterBenchmarkSetup;
    return std::make_tuple(
        field("profileId", &T::ProfileID, omitempty), field("profileName", &T::ProfileName, omitempty),
        field("model", &T::Model), field("modelRevision", &T::ModelRevision, omitempty), field("mode", &T::Mode),
        field("context", &T::Context), field("coordinatorId", &T::CoordinatorID), field("memberIds", &T::MemberIDs),
        field("apiPort", &T::APIPort), field("ringPort", &T::RingPort));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkSetup);

// One page of benchmark history, newest first.
struct ClusterBenchmarkPage {
  std::string Object = "list";
  std::vector<ClusterBenchmarkRun> Data;
  std::string NextCursor;

  friend bool operator==(const ClusterBenchmarkPage&, const ClusterBenchmarkPage&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ClusterBenchmarkPage;
    return std::make_tuple(field("object", &T::Object), field("data", &T::Data),
                           field("nextCursor", &T::NextCursor, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(ClusterBenchmarkPage);

}  // namespace halyx::domain
