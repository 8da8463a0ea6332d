// Placement and benchmark records of local models: the requested placement of
// a model on this machine's CPU and GPUs, the planner's plan, the placement a
// runtime really applied, where applying a profile stands, and measured
// benchmark runs. Single-machine placement fills and uses them; the store
// keeps each record whole as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace halyx::domain {

// ---- value lists

using PlacementGoal = std::string;
inline constexpr std::string_view PlacementGoalBalanced = "balanced";
inline constexpr std::string_view PlacementGoalMaxSpeed = "max_speed";
inline constexpr std::string_view PlacementGoalMaxContext = "max_context";
inline constexpr std::string_view PlacementGoalCPUOnly = "cpu_only";
inline constexpr std::string_view PlacementGoalCustom = "custom";

using PlacementFallback = std::string;
inline constexpr std::string_view PlacementFallbackAllowCPU = "allow_cpu";
inline constexpr std::string_view PlacementFallbackRequireGPU = "require_gpu";

using PlacementDeviceMode = std::string;
inline constexpr std::string_view PlacementDeviceModeAutomatic = "automatic";
inline constexpr std::string_view PlacementDeviceModeManual = "manual";

using PlacementWeightMode = std::string;
inline constexpr std::string_view PlacementWeightModeAutomatic = "automatic";
inline constexpr std::string_view PlacementWeightModeMaximum = "maximum";
inline constexpr std::string_view PlacementWeightModeRatio = "ratio";
inline constexpr std::string_view PlacementWeightModeLayers = "layers";

using PlacementMultiGPUStrategy = std::string;
inline constexpr std::string_view PlacementMultiGPUAutomatic = "automatic";
inline constexpr std::string_view PlacementMultiGPUSingle = "single";
inline constexpr std::string_view PlacementMultiGPULayer = "layer";
inline constexpr std::string_view PlacementMultiGPURow = "row";
inline constexpr std::string_view PlacementMultiGPUTensor = "tensor";

using PlacementKVDevice = std::string;
inline constexpr std::string_view PlacementKVDeviceAutomatic = "automatic";
inline constexpr std::string_view PlacementKVDeviceGPU = "gpu";
inline constexpr std::string_view PlacementKVDeviceCPU = "cpu";

using PlacementKVPrecision = std::string;
inline constexpr std::string_view PlacementKVPrecisionAutomatic = "automatic";
inline constexpr std::string_view PlacementKVPrecisionF16 = "f16";
inline constexpr std::string_view PlacementKVPrecisionQ8_0 = "q8_0";
inline constexpr std::string_view PlacementKVPrecisionQ4_0 = "q4_0";

// Flash attention, memory map and memory lock.
using PlacementToggle = std::string;
inline constexpr std::string_view PlacementToggleAutomatic = "automatic";
inline constexpr std::string_view PlacementToggleEnabled = "enabled";
inline constexpr std::string_view PlacementToggleDisabled = "disabled";

// Where applying a profile stands.
using PlacementApplyStatus = std::string;
inline constexpr std::string_view PlacementStatusUnconfigured = "unconfigured";
inline constexpr std::string_view PlacementStatusApplying = "applying";
inline constexpr std::string_view PlacementStatusActive = "active";
inline constexpr std::string_view PlacementStatusMismatch = "mismatch";
inline constexpr std::string_view PlacementStatusRollingBack = "rolling_back";
inline constexpr std::string_view PlacementStatusRollbackFailed = "rollback_failed";
inline constexpr std::string_view PlacementStatusDegraded = "degraded";
inline constexpr std::string_view PlacementStatusFailed = "failed";

using BenchmarkMode = std::string;
inline constexpr std::string_view BenchmarkModeQuick = "quick";
inline constexpr std::string_view BenchmarkModeExpert = "expert";

inline constexpr std::string_view ModelPlacementProfileObject = "quav.halyx.model_placement_profile";
inline constexpr std::string_view ModelPlacementPlanObject = "quav.halyx.model_placement_plan";
inline constexpr std::string_view ModelEffectivePlacementObject = "quav.halyx.model_effective_placement";
inline constexpr std::string_view ModelPlacementStateObject = "quav.halyx.model_placement_state";
inline constexpr std::string_view ModelBenchmarkObject = "quav.halyx.model_benchmark";

inline constexpr int64_t BenchmarkProtocolVersion = 1;

// ---- the placement profile

struct PlacementWeightPolicy {
  PlacementWeightMode Mode;
  // Share of the weights on the GPUs (mode "ratio").
  double Ratio = 0;
  // Layers on the GPUs (mode "layers").
  int64_t Layers = 0;

  friend bool operator==(const PlacementWeightPolicy&, const PlacementWeightPolicy&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("mode", &PlacementWeightPolicy::Mode),
                           field("ratio", &PlacementWeightPolicy::Ratio, omitempty),
                           field("layers", &PlacementWeightPolicy::Layers, omitempty));
  }
};
HALYX_JSON_CODEC(PlacementWeightPolicy);

struct PlacementDeviceSplit {
  std::string DeviceID;
  double Ratio = 0;

  friend bool operator==(const PlacementDeviceSplit&, const PlacementDeviceSplit&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("deviceId", &PlacementDeviceSplit::DeviceID),
                           jsonx::field("ratio", &PlacementDeviceSplit::Ratio));
  }
};
HALYX_JSON_CODEC(PlacementDeviceSplit);

struct PlacementMultiGPU {
  PlacementMultiGPUStrategy Strategy;
  std::string PrimaryDevice;
  std::vector<PlacementDeviceSplit> Splits;

  friend bool operator==(const PlacementMultiGPU&, const PlacementMultiGPU&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("strategy", &PlacementMultiGPU::Strategy),
                           field("primaryDevice", &PlacementMultiGPU::PrimaryDevice, omitempty),
                           field("splits", &PlacementMultiGPU::Splits, omitempty));
  }
};
HALYX_JSON_CODEC(PlacementMultiGPU);

struct PlacementKVCache {
  PlacementKVDevice Device;
  PlacementKVPrecision KeyPrecision;
  PlacementKVPrecision ValuePrecision;

  friend bool operator==(const PlacementKVCache&, const PlacementKVCache&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("device", &PlacementKVCache::Device),
                           field("keyPrecision", &PlacementKVCache::KeyPrecision),
                           field("valuePrecision", &PlacementKVCache::ValuePrecision));
  }
};
HALYX_JSON_CODEC(PlacementKVCache);

struct PlacementExpertOffload {
  bool Enabled = false;
  // Share of each layer's routed experts kept resident; 0 means not set.
  double ResidentPercent = 0;

  friend bool operator==(const PlacementExpertOffload&, const PlacementExpertOffload&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &PlacementExpertOffload::Enabled),
                           jsonx::field("residentPercent", &PlacementExpertOffload::ResidentPercent, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(PlacementExpertOffload);

// The requested placement of one model.
struct ModelPlacementProfile {
  // Always ModelPlacementProfileObject.
  std::string Object;
  std::string ModelID;
  PlacementGoal Goal;
  PlacementFallback Fallback;
  PlacementDeviceMode DeviceMode;
  std::vector<std::string> DeviceIDs;
  PlacementWeightPolicy Weights;
  PlacementMultiGPU MultiGPU;
  PlacementKVCache KVCache;
  PlacementToggle FlashAttention;
  int64_t ContextLength = 0;
  int64_t BatchSize = 0;
  int64_t MicroBatchSize = 0;
  int64_t CPUMoELayers = 0;
  PlacementExpertOffload ExpertOffload;
  PlacementToggle MemoryMap;
  PlacementToggle MemoryLock;
  int64_t Revision = 0;
  // RFC 3339 text, set when the profile is saved.
  std::string UpdatedAt;

  friend bool operator==(const ModelPlacementProfile&, const ModelPlacementProfile&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = ModelPlacementProfile;
    return std::make_tuple(
        field("object", &P::Object), field("modelId", &P::ModelID), field("goal", &P::Goal),
        field("fallback", &P::Fallback), field("deviceMode", &P::DeviceMode),
        field("deviceIds", &P::DeviceIDs, omitempty), field("weights", &P::Weights),
        field("multiGpu", &P::MultiGPU), field("kvCache", &P::KVCache), field("flashAttention", &P::FlashAttention),
        field("contextLength", &P::ContextLength, omitempty), field("batchSize", &P::BatchSize, omitempty),
        field("microBatchSize", &P::MicroBatchSize, omitempty), field("cpuMoeLayers", &P::CPUMoELayers, omitempty),
        field("expertOffload", &P::ExpertOffload), field("memoryMap", &P::MemoryMap),
        field("memoryLock", &P::MemoryLock), field("revision", &P::Revision),
        field("updatedAt", &P::UpdatedAt, omitempty));
  }
};
HALYX_JSON_CODEC(ModelPlacementProfile);

// ---- the plan

// What the model's runtime can do.
struct PlacementRuntimeCapabilities {
  std::string RuntimeID;
  std::string Backend;
  bool SupportsCPUPlacement = false;
  bool SupportsPartialWeights = false;
  bool SupportsManualDevices = false;
  bool SupportsMultiGPU = false;
  bool SupportsCustomSplits = false;
  bool SupportsRowSplit = false;
  bool SupportsTensorSplit = false;
  bool SupportsGPUKV = false;
  bool SupportsCPUKV = false;
  bool SupportsKVQuantization = false;
  bool SupportsFlashAttention = false;
  bool UsesAutomaticFlashAttention = false;
  bool SupportsBatchSize = false;
  bool SupportsMicroBatchSize = false;
  bool SupportsMMap = false;
  bool SupportsMLock = false;
  bool SupportsCPUMoE = false;
  bool SupportsExpertOffload = false;

  friend bool operator==(const PlacementRuntimeCapabilities&, const PlacementRuntimeCapabilities&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using C = PlacementRuntimeCapabilities;
    return std::make_tuple(
        field("runtimeId", &C::RuntimeID), field("backend", &C::Backend),
        field("supportsCpuPlacement", &C::SupportsCPUPlacement),
        field("supportsPartialWeights", &C::SupportsPartialWeights),
        field("supportsManualDevices", &C::SupportsManualDevices), field("supportsMultiGpu", &C::SupportsMultiGPU),
        field("supportsCustomSplits", &C::SupportsCustomSplits), field("supportsRowSplit", &C::SupportsRowSplit),
        field("supportsTensorSplit", &C::SupportsTensorSplit), field("supportsGpuKv", &C::SupportsGPUKV),
        field("supportsCpuKv", &C::SupportsCPUKV), field("supportsKvQuantization", &C::SupportsKVQuantization),
        field("supportsFlashAttention", &C::SupportsFlashAttention),
        field("usesAutomaticFlashAttention", &C::UsesAutomaticFlashAttention),
        field("supportsBatchSize", &C::SupportsBatchSize),
        field("supportsMicroBatchSize", &C::SupportsMicroBatchSize), field("supportsMmap", &C::SupportsMMap),
        field("supportsMlock", &C::SupportsMLock), field("supportsCpuMoe", &C::SupportsCPUMoE),
        field("supportsExpertOffload", &C::SupportsExpertOffload));
  }
};
HALYX_JSON_CODEC(PlacementRuntimeCapabilities);

// What one device holds under a plan.
struct PlacementDevicePlan {
  std::string DeviceID;
  std::string Backend;
  uint64_t WeightBytes = 0;
  int64_t WeightLayers = 0;
  uint64_t KVBytes = 0;
  uint64_t OverheadBytes = 0;
  uint64_t ProjectorBytes = 0;
  uint64_t DraftWeightBytes = 0;
  int64_t DraftWeightLayers = 0;
  uint64_t DraftKVBytes = 0;
  uint64_t TotalBytes = 0;
  // The device's safely allocatable memory.
  uint64_t CapacityBytes = 0;

  friend bool operator==(const PlacementDevicePlan&, const PlacementDevicePlan&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using D = PlacementDevicePlan;
    return std::make_tuple(
        field("deviceId", &D::DeviceID), field("backend", &D::Backend), field("weightBytes", &D::WeightBytes),
        field("weightLayers", &D::WeightLayers, omitempty), field("kvBytes", &D::KVBytes, omitempty),
        field("overheadBytes", &D::OverheadBytes, omitempty), field("projectorBytes", &D::ProjectorBytes, omitempty),
        field("draftWeightBytes", &D::DraftWeightBytes, omitempty),
        field("draftWeightLayers", &D::DraftWeightLayers, omitempty),
        field("draftKvBytes", &D::DraftKVBytes, omitempty), field("totalBytes", &D::TotalBytes),
        field("capacityBytes", &D::CapacityBytes));
  }
};
HALYX_JSON_CODEC(PlacementDevicePlan);

struct PlacementPlanMemory {
  uint64_t WeightBytes = 0;
  uint64_t KVBytes = 0;
  uint64_t ProjectorBytes = 0;
  uint64_t DraftWeightBytes = 0;
  uint64_t DraftKVBytes = 0;
  uint64_t OverheadBytes = 0;
  uint64_t GPUBytes = 0;
  uint64_t SystemBytes = 0;
  uint64_t TotalBytes = 0;
  uint64_t OffloadedBytes = 0;

  friend bool operator==(const PlacementPlanMemory&, const PlacementPlanMemory&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using M = PlacementPlanMemory;
    return std::make_tuple(field("weightBytes", &M::WeightBytes), field("kvBytes", &M::KVBytes),
                           field("projectorBytes", &M::ProjectorBytes, omitempty),
                           field("draftWeightBytes", &M::DraftWeightBytes, omitempty),
                           field("draftKvBytes", &M::DraftKVBytes, omitempty),
                           field("overheadBytes", &M::OverheadBytes), field("gpuBytes", &M::GPUBytes),
                           field("systemBytes", &M::SystemBytes), field("totalBytes", &M::TotalBytes),
                           field("offloadedBytes", &M::OffloadedBytes, omitempty));
  }
};
HALYX_JSON_CODEC(PlacementPlanMemory);

// Streaming of experts, in plans that stream them.
struct PlacementPlanExpertOffload {
  double ResidentPercent = 0;
  bool Automatic = false;
  int64_t ResidentExpertsPerLayer = 0;
  int64_t ExpertsPerLayer = 0;

  friend bool operator==(const PlacementPlanExpertOffload&, const PlacementPlanExpertOffload&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using E = PlacementPlanExpertOffload;
    return std::make_tuple(field("residentPercent", &E::ResidentPercent),
                           field("automatic", &E::Automatic, jsonx::omitempty),
                           field("residentExpertsPerLayer", &E::ResidentExpertsPerLayer),
                           field("expertsPerLayer", &E::ExpertsPerLayer));
  }
};
HALYX_JSON_CODEC(PlacementPlanExpertOffload);

// A decision the planner took.
struct PlacementPlanDecision {
  std::string Code;
  // The profile field concerned.
  std::string Field;
  std::string DeviceID;

  friend bool operator==(const PlacementPlanDecision&, const PlacementPlanDecision&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("code", &PlacementPlanDecision::Code),
                           field("field", &PlacementPlanDecision::Field, omitempty),
                           field("deviceId", &PlacementPlanDecision::DeviceID, omitempty));
  }
};
HALYX_JSON_CODEC(PlacementPlanDecision);

// Something the plan cannot do.
struct PlacementPlanWarning {
  std::string Code;
  std::string Field;
  std::string DeviceID;

  friend bool operator==(const PlacementPlanWarning&, const PlacementPlanWarning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("code", &PlacementPlanWarning::Code),
                           field("field", &PlacementPlanWarning::Field, omitempty),
                           field("deviceId", &PlacementPlanWarning::DeviceID, omitempty));
  }
};
HALYX_JSON_CODEC(PlacementPlanWarning);

// An approval the user may give to make the plan fit.
struct PlacementPlanApproval {
  std::string Code;
  std::string Field;
  int64_t SuggestedContextLength = 0;
  std::string SuggestedPrecision;
  bool MayAffectQuality = false;

  friend bool operator==(const PlacementPlanApproval&, const PlacementPlanApproval&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = PlacementPlanApproval;
    return std::make_tuple(field("code", &A::Code), field("field", &A::Field),
                           field("suggestedContextLength", &A::SuggestedContextLength, omitempty),
                           field("suggestedPrecision", &A::SuggestedPrecision, omitempty),
                           field("mayAffectQuality", &A::MayAffectQuality));
  }
};
HALYX_JSON_CODEC(PlacementPlanApproval);

// Where one machine puts a model, as the planner decided.
struct ModelPlacementPlan {
  // Always ModelPlacementPlanObject.
  std::string Object;
  std::string ModelID;
  int64_t ProfileRevision = 0;
  PlacementGoal Goal;
  PlacementFallback Fallback;
  std::string RuntimeID;
  std::string Backend;
  PlacementRuntimeCapabilities Capabilities;
  std::string PrimaryDevice;
  std::vector<PlacementDevicePlan> Devices;
  PlacementPlanMemory Memory;
  std::string KVDevice;
  std::string KVKeyPrecision;
  std::string KVValuePrecision;
  int64_t ContextLength = 0;
  int64_t ParallelRequests = 0;
  std::string DraftModelID;
  std::optional<PlacementPlanExpertOffload> ExpertOffload;
  std::vector<PlacementPlanDecision> Decisions;
  std::vector<PlacementPlanWarning> Warnings;
  std::vector<PlacementPlanApproval> RequiredApprovals;
  bool CanApply = false;

  friend bool operator==(const ModelPlacementPlan&, const ModelPlacementPlan&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = ModelPlacementPlan;
    return std::make_tuple(
        field("object", &P::Object), field("modelId", &P::ModelID), field("profileRevision", &P::ProfileRevision),
        field("goal", &P::Goal), field("fallback", &P::Fallback), field("runtimeId", &P::RuntimeID),
        field("backend", &P::Backend), field("capabilities", &P::Capabilities),
        field("primaryDevice", &P::PrimaryDevice, omitempty), field("devices", &P::Devices, omitempty),
        field("memory", &P::Memory), field("kvDevice", &P::KVDevice), field("kvKeyPrecision", &P::KVKeyPrecision),
        field("kvValuePrecision", &P::KVValuePrecision), field("contextLength", &P::ContextLength, omitempty),
        field("parallelRequests", &P::ParallelRequests, omitempty),
        field("draftModelId", &P::DraftModelID, omitempty), field("expertOffload", &P::ExpertOffload, omitempty),
        field("decisions", &P::Decisions), field("warnings", &P::Warnings),
        field("requiredApprovals", &P::RequiredApprovals), field("canApply", &P::CanApply));
  }
};
HALYX_JSON_CODEC(ModelPlacementPlan);

// ---- what the runtime did

// Where a runtime really put a model, and how sure the system is of it.
struct ModelEffectivePlacement {
  // Always ModelEffectivePlacementObject.
  std::string Object;
  std::string ModelID;
  int64_t ProfileRevision = 0;
  std::string RuntimeID;
  std::string Backend;
  // "verified", "partial", "mismatch" or "unverified".
  std::string Confidence;
  std::vector<std::string> DeviceIDs;
  uint64_t GPUWeightBytes = 0;
  uint64_t SystemWeightBytes = 0;
  std::string KVDevice;
  int64_t ContextLength = 0;
  std::vector<std::string> ProblemCodes;
  // RFC 3339 text.
  std::string VerifiedAt;

  friend bool operator==(const ModelEffectivePlacement&, const ModelEffectivePlacement&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = ModelEffectivePlacement;
    return std::make_tuple(
        field("object", &E::Object), field("modelId", &E::ModelID), field("profileRevision", &E::ProfileRevision),
        field("runtimeId", &E::RuntimeID), field("backend", &E::Backend), field("confidence", &E::Confidence),
        field("deviceIds", &E::DeviceIDs), field("gpuWeightBytes", &E::GPUWeightBytes, omitempty),
        field("systemWeightBytes", &E::SystemWeightBytes, omitempty), field("kvDevice", &E::KVDevice, omitempty),
        field("contextLength", &E::ContextLength, omitempty), field("problemCodes", &E::ProblemCodes),
        field("verifiedAt", &E::VerifiedAt));
  }
};
HALYX_JSON_CODEC(ModelEffectivePlacement);

// Where applying a placement profile to a model stands.
struct ModelPlacementState {
  // Always ModelPlacementStateObject.
  std::string Object;
  std::string ModelID;
  PlacementApplyStatus Status;
  std::optional<ModelPlacementProfile> RequestedProfile;
  std::optional<ModelPlacementPlan> RequestedPlan;
  std::optional<ModelPlacementProfile> ActiveProfile;
  std::optional<ModelPlacementPlan> ActivePlan;
  std::optional<ModelEffectivePlacement> Effective;
  std::optional<ModelPlacementProfile> LastGoodProfile;
  std::optional<ModelPlacementPlan> LastGoodPlan;
  std::optional<ModelEffectivePlacement> LastGoodEffective;
  std::string FailureCode;
  // RFC 3339 text.
  std::string UpdatedAt;

  friend bool operator==(const ModelPlacementState&, const ModelPlacementState&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = ModelPlacementState;
    return std::make_tuple(
        field("object", &S::Object), field("modelId", &S::ModelID), field("status", &S::Status),
        field("requestedProfile", &S::RequestedProfile, omitempty),
        field("requestedPlan", &S::RequestedPlan, omitempty), field("activeProfile", &S::ActiveProfile, omitempty),
        field("activePlan", &S::ActivePlan, omitempty), field("effective", &S::Effective, omitempty),
        field("lastGoodProfile", &S::LastGoodProfile, omitempty), field("lastGoodPlan", &S::LastGoodPlan, omitempty),
        field("lastGoodEffective", &S::LastGoodEffective, omitempty),
        field("failureCode", &S::FailureCode, omitempty), field("updatedAt", &S::UpdatedAt));
  }
};
HALYX_JSON_CODEC(ModelPlacementState);

// ---- benchmarks

// One measured run of a benchmark.
struct BenchmarkSample {
  // 1 for the first measured run, counting up.
  int64_t Sequence = 0;
  int64_t PromptTokens = 0;
  int64_t GeneratedTokens = 0;
  int64_t CachedPromptTokens = 0;
  double PromptTokensPerSecond = 0;
  double GenerationTokensPerSecond = 0;
  // Wall time of the run.
  int64_t DurationMilliseconds = 0;

  friend bool operator==(const BenchmarkSample&, const BenchmarkSample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = BenchmarkSample;
    return std::make_tuple(field("sequence", &S::Sequence), field("promptTokens", &S::PromptTokens),
                           field("generatedTokens", &S::GeneratedTokens),
                           field("cachedPromptTokens", &S::CachedPromptTokens, jsonx::omitempty),
                           field("promptTokensPerSecond", &S::PromptTokensPerSecond),
                           field("generationTokensPerSecond", &S::GenerationTokensPerSecond),
                           field("durationMilliseconds", &S::DurationMilliseconds));
  }
};
HALYX_JSON_CODEC(BenchmarkSample);

// The observed memory peak of one GPU during a benchmark.
struct BenchmarkDeviceMemory {
  std::string DeviceID;
  uint64_t ObservedPeakBytes = 0;

  friend bool operator==(const BenchmarkDeviceMemory&, const BenchmarkDeviceMemory&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("deviceId", &BenchmarkDeviceMemory::DeviceID),
                           jsonx::field("observedPeakBytes", &BenchmarkDeviceMemory::ObservedPeakBytes));
  }
};
HALYX_JSON_CODEC(BenchmarkDeviceMemory);

// One measured benchmark attempt on this machine (also a failed one).
struct ModelBenchmark {
  // Always ModelBenchmarkObject.
  std::string Object;
  std::string ID;
  std::string JobID;
  std::string ModelID;
  BenchmarkMode Mode;
  // Which candidate placement was measured.
  std::string Candidate;
  int64_t CandidateIndex = 0;
  int64_t CandidateCount = 0;
  std::string Status;
  int64_t ProtocolVersion = 0;
  std::string RuntimeID;
  std::string RuntimeVersion;
  std::string Backend;
  std::string ModelFingerprint;
  std::string HardwareFingerprint;
  std::string PlanFingerprint;
  std::string ComparisonKey;
  int64_t ProfileRevision = 0;
  std::optional<ModelPlacementProfile> Profile;
  std::optional<ModelPlacementPlan> Plan;
  std::optional<ModelEffectivePlacement> Effective;
  int64_t FirstLoadMilliseconds = 0;
  int64_t ReloadMilliseconds = 0;
  double PromptTokensPerSecond = 0;
  double GenerationTokensPerSecond = 0;
  std::vector<BenchmarkSample> Samples;
  std::vector<BenchmarkDeviceMemory> DeviceMemory;
  uint64_t SystemMemoryObservedPeak = 0;
  std::vector<std::string> ThrottleCodes;
  std::string FailureCode;
  // RFC 3339 texts.
  std::string StartedAt;
  std::string FinishedAt;

  friend bool operator==(const ModelBenchmark&, const ModelBenchmark&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using B = ModelBenchmark;
    return std::make_tuple(
        field("object", &B::Object), field("id", &B::ID), field("jobId", &B::JobID, omitempty),
        field("modelId", &B::ModelID), field("mode", &B::Mode), field("candidate", &B::Candidate, omitempty),
        field("candidateIndex", &B::CandidateIndex, omitempty), field("candidateCount", &B::CandidateCount, omitempty),
        field("status", &B::Status), field("protocolVersion", &B::ProtocolVersion), field("runtimeId", &B::RuntimeID),
        field("runtimeVersion", &B::RuntimeVersion, omitempty), field("backend", &B::Backend),
        field("modelFingerprint", &B::ModelFingerprint), field("hardwareFingerprint", &B::HardwareFingerprint),
        field("planFingerprint", &B::PlanFingerprint), field("comparisonKey", &B::ComparisonKey),
        field("profileRevision", &B::ProfileRevision), field("profile", &B::Profile, omitempty),
        field("plan", &B::Plan, omitempty), field("effective", &B::Effective, omitempty),
        field("firstLoadMilliseconds", &B::FirstLoadMilliseconds, omitempty),
        field("reloadMilliseconds", &B::ReloadMilliseconds, omitempty),
        field("promptTokensPerSecond", &B::PromptTokensPerSecond, omitempty),
        field("generationTokensPerSecond", &B::GenerationTokensPerSecond, omitempty),
        field("samples", &B::Samples), field("deviceMemory", &B::DeviceMemory, omitempty),
        field("systemMemoryObservedPeakBytes", &B::SystemMemoryObservedPeak, omitempty),
        field("throttleCodes", &B::ThrottleCodes), field("failureCode", &B::FailureCode, omitempty),
        field("startedAt", &B::StartedAt), field("finishedAt", &B::FinishedAt));
  }
};
HALYX_JSON_CODEC(ModelBenchmark);

}  // namespace halyx::domain
