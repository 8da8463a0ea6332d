// Catalogue records: providers, the models they offer and presets (named
// request defaults over a model), with their value lists and limits.
//
// Records are plain values: copying one copies every list, map and nested
// record, so a copy never shares anything with its source.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- value lists (texts; the value is the JSON and database form)

// Who a record belongs to. An empty scope is read as "local" for models and
// route packs.
using Scope = std::string;
inline constexpr std::string_view ScopeLocal = "local";
inline constexpr std::string_view ScopeAccount = "account";
inline constexpr std::string_view ScopeTeam = "team";
inline constexpr std::array<std::string_view, 3> Scopes = {ScopeLocal, ScopeAccount, ScopeTeam};
bool IsValidScope(std::string_view scope);

// Which adapter serves a provider. A provider's locality follows its kind
// unless overridden.
using ProviderKind = std::string;
inline constexpr std::string_view ProviderKindOpenAI = "openai";
inline constexpr std::string_view ProviderKindAnthropic = "anthropic";
inline constexpr std::string_view ProviderKindOpenRouter = "openrouter";
inline constexpr std::string_view ProviderKindBedrock = "bedrock";
inline constexpr std::string_view ProviderKindAzure = "azure";
inline constexpr std::string_view ProviderKindTypesafe = "typesafe";
inline constexpr std::string_view ProviderKindOpenAICompatibleLocal = "openai-compatible-local";
inline constexpr std::string_view ProviderKindOllama = "ollama";
inline constexpr std::string_view ProviderKindImages = "images";
inline constexpr std::string_view ProviderKindLlamaCpp = "llamacpp";
inline constexpr std::string_view ProviderKindMLX = "mlx";
inline constexpr std::string_view ProviderKindCLIProxy = "cliproxy";
inline constexpr std::string_view ProviderKindCluster = "cluster";
inline constexpr std::string_view ProviderKindFoundationModels = "foundationmodels";
// Another instance of this service (local).
inline constexpr std::string_view ProviderKindHalyx = "halyx";
inline constexpr std::array<std::string_view, 15> ProviderKinds = {
    ProviderKindOpenAI,  ProviderKindAnthropic, ProviderKindOpenRouter, ProviderKindBedrock,
    ProviderKindAzure,   ProviderKindTypesafe,  ProviderKindOpenAICompatibleLocal,
    ProviderKindOllama,  ProviderKindImages,    ProviderKindLlamaCpp,   ProviderKindMLX,
    ProviderKindCLIProxy, ProviderKindCluster,  ProviderKindFoundationModels,
    ProviderKindHalyx,
};

using ProviderLocality = std::string;
inline constexpr std::string_view ProviderLocalityLocal = "local";
inline constexpr std::string_view ProviderLocalityCloud = "cloud";

// The request shapes a model, pool target or lane serves.
using EndpointFamily = std::string;
inline constexpr std::string_view EndpointOpenAIChatCompletions = "openai.chat_completions";
inline constexpr std::string_view EndpointOpenAIResponses = "openai.responses";
inline constexpr std::string_view EndpointAnthropicMessages = "anthropic.messages";
inline constexpr std::string_view EndpointOpenAIEmbeddings = "openai.embeddings";
inline constexpr std::string_view EndpointOpenAIImages = "openai.images";
inline constexpr std::string_view EndpointOpenAIAudioSpeech = "openai.audio_speech";
inline constexpr std::string_view EndpointOpenAIAudioTranscriptions = "openai.audio_transcriptions";
inline constexpr std::string_view EndpointRerankDocuments = "rerank.documents";
// The decision (evaluation) family.
inline constexpr std::string_view EndpointEvaluationSystemOne = "evaluation.systemone";
inline constexpr std::array<std::string_view, 9> EndpointFamilies = {
    EndpointOpenAIChatCompletions,     EndpointOpenAIResponses, EndpointAnthropicMessages,
    EndpointOpenAIEmbeddings,          EndpointOpenAIImages,    EndpointOpenAIAudioSpeech,
    EndpointOpenAIAudioTranscriptions, EndpointRerankDocuments, EndpointEvaluationSystemOne,
};
bool IsValidEndpointFamily(std::string_view family);

using ThinkingEffort = std::string;
inline constexpr std::string_view ThinkingEffortOff = "off";
inline constexpr std::string_view ThinkingEffortMinimal = "minimal";
inline constexpr std::string_view ThinkingEffortLow = "low";
inline constexpr std::string_view ThinkingEffortMedium = "medium";
inline constexpr std::string_view ThinkingEffortHigh = "high";
inline constexpr std::string_view ThinkingEffortMax = "max";
inline constexpr std::array<std::string_view, 6> ThinkingEfforts = {
    ThinkingEffortOff, ThinkingEffortMinimal, ThinkingEffortLow, ThinkingEffortMedium, ThinkingEffortHigh,
    ThinkingEffortMax,
};
bool IsValidThinkingEffort(std::string_view effort);

using ThinkingDisplay = std::string;
inline constexpr std::string_view ThinkingDisplaySummarized = "summarized";
inline constexpr std::string_view ThinkingDisplayOmitted = "omitted";

using PromptCacheTTL = std::string;
inline constexpr std::string_view PromptCacheTTL5m = "5m";
inline constexpr std::string_view PromptCacheTTL1h = "1h";

// Speculative decoding of a preset. An empty mode counts as "off".
using AccelerationMode = std::string;
inline constexpr std::string_view AccelerationModeOff = "off";
inline constexpr std::string_view AccelerationModeClassicDraft = "classic_draft";
inline constexpr std::string_view AccelerationModeOMLXDFlash = "omlx_dflash";
inline constexpr std::string_view AccelerationModeOMLXNativeMTP = "omlx_native_mtp";
inline constexpr std::array<std::string_view, 4> AccelerationModes = {
    AccelerationModeOff, AccelerationModeClassicDraft, AccelerationModeOMLXDFlash, AccelerationModeOMLXNativeMTP};
// True for the four modes only; the empty mode is not one of them.
bool IsValidAccelerationMode(std::string_view mode);

// "max" and "fixed" carry 1 to MaxMTPDepthTokens tokens; empty or "auto" carries 0.
using MTPDepthMode = std::string;
inline constexpr std::string_view MTPDepthModeAuto = "auto";
inline constexpr std::string_view MTPDepthModeMax = "max";
inline constexpr std::string_view MTPDepthModeFixed = "fixed";

using AccelerationCompatibilityStatus = std::string;
inline constexpr std::string_view AccelerationCompatibilityUnknown = "unknown";
inline constexpr std::string_view AccelerationCompatibilityValid = "valid";
inline constexpr std::string_view AccelerationCompatibilityInvalid = "invalid";
inline constexpr std::string_view AccelerationCompatibilityStale = "stale";

using AccelerationReloadRequirement = std::string;
inline constexpr std::string_view AccelerationReloadNone = "none";
inline constexpr std::string_view AccelerationReloadRestartRuntime = "restart_runtime";
inline constexpr std::string_view AccelerationReloadNextLoad = "next_load";

// ---- identifiers

// A concrete model id: one or more "/"-separated segments of letters, digits,
// ".", "_", ":", "-", "[" and "]", each starting with a letter or digit; a
// segment after a "/" may also start with "@".
inline constexpr std::string_view modelIDPattern =
    "^[A-Za-z0-9][A-Za-z0-9._:\\-\\[\\]]*(/@?[A-Za-z0-9][A-Za-z0-9._:\\-\\[\\]]*)*$";
// True when the whole id matches modelIDPattern; the empty id does not.
bool IsValidModelID(std::string_view id);

// Prefixes of the virtual model ids that address presets, Smart Routes and pools.
inline constexpr std::string_view PresetModelPrefix = "@preset/";
inline constexpr std::string_view RouteModelPrefix = "@route/";
inline constexpr std::string_view PoolModelPrefix = "@pool/";

// ---- limits of presets

inline constexpr int64_t DefaultPresetMaxSearches = 3;
inline constexpr int64_t MaxPresetMaxSearches = 10;
inline constexpr int64_t MaxMTPDepthTokens = 8;

// ---- providers

// Which of a provider's models are offered, kept in its metadata under "modelSelection".
struct ProviderModelSelection {
  // "custom" restricts the offered models to ModelIDs; any other value offers all.
  std::string Mode;
  std::vector<std::string> ModelIDs;

  friend bool operator==(const ProviderModelSelection&, const ProviderModelSelection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("mode", &ProviderModelSelection::Mode),
                           jsonx::field("modelIds", &ProviderModelSelection::ModelIDs));
  }
};
HALYX_JSON_CODEC(ProviderModelSelection);

inline constexpr std::string_view ProviderModelSelectionCustom = "custom";

// One source of models: a cloud account, a local runtime, another node.
struct Provider {
  std::string ID;
  std::string Name;
  ProviderKind Kind;
  domain::Scope Scope;
  std::string BaseURL;
  bool Enabled = false;
  // The effective locality; derived when the provider is served, not stored.
  ProviderLocality Locality;
  // "local" or "cloud" chosen by the user; wins over the kind's locality.
  ProviderLocality LocalityOverride;
  bool AutoProxyModels = false;
  // Derived when served, not stored.
  bool CredentialConfigured = false;
  // A "credential://" reference, never the secret.
  std::string CredentialRef;
  boost::json::object Metadata;

  // The selection kept under "modelSelection"; absent when the key is missing
  // or its value does not read as a selection.
  std::optional<ProviderModelSelection> ModelSelection() const;

  friend bool operator==(const Provider&, const Provider&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("id", &Provider::ID), field("name", &Provider::Name), field("kind", &Provider::Kind),
                           field("scope", &Provider::Scope), field("baseUrl", &Provider::BaseURL, omitempty),
                           field("enabled", &Provider::Enabled), field("locality", &Provider::Locality, omitempty),
                           field("localityOverride", &Provider::LocalityOverride, omitempty),
                           field("autoProxyModels", &Provider::AutoProxyModels),
                           field("credentialConfigured", &Provider::CredentialConfigured),
                           field("credentialRef", &Provider::CredentialRef, omitempty),
                           field("metadata", &Provider::Metadata, omitempty));
  }
};
HALYX_JSON_CODEC(Provider);

// ---- models

// Facts used to match equivalent models.
struct ModelCompatibility {
  std::vector<std::string> Modalities;
  std::vector<std::string> Features;
  int64_t MaxContextTokens = 0;
  int64_t EmbeddingDimensions = 0;
  std::string Source;
  std::string Revision;
  std::string ArtifactDigest;
  std::string TokenizerDigest;
  std::string TemplateDigest;
  std::string Quantization;

  friend bool operator==(const ModelCompatibility&, const ModelCompatibility&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using M = ModelCompatibility;
    return std::make_tuple(
        field("modalities", &M::Modalities, omitempty), field("features", &M::Features, omitempty),
        field("maxContextTokens", &M::MaxContextTokens, omitempty),
        field("embeddingDimensions", &M::EmbeddingDimensions, omitempty), field("source", &M::Source, omitempty),
        field("revision", &M::Revision, omitempty), field("artifactDigest", &M::ArtifactDigest, omitempty),
        field("tokenizerDigest", &M::TokenizerDigest, omitempty),
        field("templateDigest", &M::TemplateDigest, omitempty), field("quantization", &M::Quantization, omitempty));
  }
};
HALYX_JSON_CODEC(ModelCompatibility);

// One model offered by a provider.
struct Model {
  std::string ID;
  std::string ProviderID;
  // The provider's name for the model.
  std::string Name;
  // Empty means "local".
  domain::Scope Scope;
  std::vector<EndpointFamily> EndpointFamilies;
  // Other ids that resolve to this model.
  std::vector<std::string> Aliases;
  bool IsLocal = false;
  // Hidden from users (the Smart Route classifier models are hidden).
  bool Hidden = false;
  std::optional<ModelCompatibility> Compatibility;
  boost::json::object Metadata;
  // Whether a request to this model may leave the machine; computed when
  // models are served, not stored.
  std::optional<bool> CanLeaveMachine;

  friend bool operator==(const Model&, const Model&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(
        field("id", &Model::ID), field("providerId", &Model::ProviderID), field("name", &Model::Name),
        field("scope", &Model::Scope), field("endpointFamilies", &Model::EndpointFamilies),
        field("aliases", &Model::Aliases, omitempty), field("isLocal", &Model::IsLocal),
        field("hidden", &Model::Hidden), field("compatibility", &Model::Compatibility, omitempty),
        field("metadata", &Model::Metadata, omitempty), field("canLeaveMachine", &Model::CanLeaveMachine, omitempty));
  }
};
HALYX_JSON_CODEC(Model);

// What a decision (evaluation) model can take; 0 sets no limit. Kept in a
// model's metadata under "decision".
struct DecisionCapability {
  bool Vision = false;
  int64_t MaxQuestions = 0;
  int64_t MaxOptions = 0;
  int64_t MaxScoreLevels = 0;
  int64_t ContextTokens = 0;

  // The metadata object: "vision" only when set, each count only when above 0.
  boost::json::object Map() const;

  friend bool operator==(const DecisionCapability&, const DecisionCapability&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using D = DecisionCapability;
    return std::make_tuple(field("vision", &D::Vision, omitempty), field("maxQuestions", &D::MaxQuestions, omitempty),
                           field("maxOptions", &D::MaxOptions, omitempty),
                           field("maxScoreLevels", &D::MaxScoreLevels, omitempty),
                           field("contextTokens", &D::ContextTokens, omitempty));
  }
};
HALYX_JSON_CODEC(DecisionCapability);

// The decision capability of a model that serves "evaluation.systemone";
// nullopt for any other model. Values of the wrong type read as false or 0.
std::optional<DecisionCapability> ModelDecisionCapability(const Model& model);

// ---- presets

struct PresetThinking {
  ThinkingEffort Effort;
  ThinkingDisplay Display;

  // A zero record is stored as absent.
  bool IsZero() const { return Effort.empty() && Display.empty(); }

  friend bool operator==(const PresetThinking&, const PresetThinking&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("effort", &PresetThinking::Effort, jsonx::omitempty),
                           jsonx::field("display", &PresetThinking::Display, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(PresetThinking);
bool IsZero(const std::optional<PresetThinking>& thinking);

struct PresetPromptCache {
  bool Enabled = false;
  PromptCacheTTL TTL;

  friend bool operator==(const PresetPromptCache&, const PresetPromptCache&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &PresetPromptCache::Enabled),
                           jsonx::field("ttl", &PresetPromptCache::TTL, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(PresetPromptCache);

struct PresetDataProtection {
  bool Enabled = false;

  // A zero record (not enabled) is stored as absent.
  bool IsZero() const { return !Enabled; }

  friend bool operator==(const PresetDataProtection&, const PresetDataProtection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &PresetDataProtection::Enabled));
  }
};
HALYX_JSON_CODEC(PresetDataProtection);
bool IsZero(const std::optional<PresetDataProtection>& protection);

struct PresetWebSearch {
  bool Enabled = false;
  // 0 means DefaultPresetMaxSearches; at most MaxPresetMaxSearches.
  int64_t MaxSearches = 0;
  bool HideSources = false;

  friend bool operator==(const PresetWebSearch&, const PresetWebSearch&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("enabled", &PresetWebSearch::Enabled),
                           jsonx::field("maxSearches", &PresetWebSearch::MaxSearches, jsonx::omitempty),
                           jsonx::field("hideSources", &PresetWebSearch::HideSources, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(PresetWebSearch);

struct RoutingPolicy {
  bool PreferLocal = false;
  bool AllowFallbacks = false;
  bool AllowPaidFallback = false;

  friend bool operator==(const RoutingPolicy&, const RoutingPolicy&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("preferLocal", &RoutingPolicy::PreferLocal),
                           jsonx::field("allowFallbacks", &RoutingPolicy::AllowFallbacks),
                           jsonx::field("allowPaidFallback", &RoutingPolicy::AllowPaidFallback));
  }
};
HALYX_JSON_CODEC(RoutingPolicy);

struct PresetWarning {
  std::string Code;
  std::string MessageKey;
  std::string Field;

  friend bool operator==(const PresetWarning&, const PresetWarning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("code", &PresetWarning::Code),
                           jsonx::field("messageKey", &PresetWarning::MessageKey),
                           jsonx::field("field", &PresetWarning::Field, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(PresetWarning);

// One question of a decision preset.
struct DecisionQuestion {
  std::string ID;
  std::string Name;
  // "choice", "score" or "noul" (yes/no answered with a probability of yes).
  std::string Type;
  // Any JSON value; always written, also when null.
  boost::json::value Instructions;
  // Any JSON value; absent (null) is left out.
  std::optional<boost::json::value> Criteria;

  friend bool operator==(const DecisionQuestion&, const DecisionQuestion&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("id", &DecisionQuestion::ID), field("name", &DecisionQuestion::Name, omitempty),
                           field("type", &DecisionQuestion::Type),
                           field("instructions", &DecisionQuestion::Instructions),
                           field("criteria", &DecisionQuestion::Criteria, omitempty));
  }
};
HALYX_JSON_CODEC(DecisionQuestion);

// A customizable input of a decision preset.
struct DecisionInput {
  // "text", "json", "levels", "yes_no" or "choices".
  std::string Type;
  bool Required = false;
  // Any JSON value; absent (null) is left out.
  std::optional<boost::json::value> Default;

  friend bool operator==(const DecisionInput&, const DecisionInput&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("type", &DecisionInput::Type),
                           jsonx::field("required", &DecisionInput::Required, jsonx::omitempty),
                           jsonx::field("default", &DecisionInput::Default, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(DecisionInput);

struct DecisionReview {
  double ConfidenceBelow = 0;
  double YesNoThreshold = 0;

  friend bool operator==(const DecisionReview&, const DecisionReview&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("confidenceBelow", &DecisionReview::ConfidenceBelow, jsonx::omitempty),
                           jsonx::field("yesNoThreshold", &DecisionReview::YesNoThreshold, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(DecisionReview);

struct DecisionExample {
  std::string Name;
  std::string Text;
  // Input name to any JSON value.
  boost::json::object Inputs;

  friend bool operator==(const DecisionExample&, const DecisionExample&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("name", &DecisionExample::Name), jsonx::field("text", &DecisionExample::Text),
                           jsonx::field("inputs", &DecisionExample::Inputs, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(DecisionExample);

// Makes a preset a decision preset: fixed questions a decision model answers.
// The decision logic checks the limits (1 to 64 questions, at most 32 inputs,
// 16 examples, 3 distinct fallback models, under 256 KB in all).
struct DecisionPreset {
  std::vector<DecisionQuestion> Questions;
  std::map<std::string, DecisionInput> Inputs;
  // "latest_user" or "conversation".
  std::string InputMode;
  // "readable" or "json".
  std::string Output;
  std::optional<DecisionReview> Review;
  std::vector<DecisionExample> Examples;
  std::vector<std::string> FallbackModelIDs;

  friend bool operator==(const DecisionPreset&, const DecisionPreset&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using D = DecisionPreset;
    return std::make_tuple(field("questions", &D::Questions), field("inputs", &D::Inputs, omitempty),
                           field("inputMode", &D::InputMode, omitempty), field("output", &D::Output, omitempty),
                           field("review", &D::Review, omitempty), field("examples", &D::Examples, omitempty),
                           field("fallbackModelIds", &D::FallbackModelIDs, omitempty));
  }
};
HALYX_JSON_CODEC(DecisionPreset);

// Depth of native multi-token prediction.
struct PresetMTPDepth {
  MTPDepthMode Mode;
  int64_t Tokens = 0;

  bool json_empty() const { return Mode.empty() && Tokens == 0; }
  friend bool operator==(const PresetMTPDepth&, const PresetMTPDepth&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("mode", &PresetMTPDepth::Mode, jsonx::omitempty),
                           jsonx::field("tokens", &PresetMTPDepth::Tokens, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(PresetMTPDepth);
// Mode empty or "auto" with 0 tokens, or "max" or "fixed" with 1 to MaxMTPDepthTokens tokens.
bool IsValidPresetMTPDepth(const PresetMTPDepth& depth);
// The empty depth for mode "auto"; any other depth unchanged.
PresetMTPDepth NormalizedPresetMTPDepth(const PresetMTPDepth& depth);

struct PresetAccelerationWarning {
  std::string Code;
  std::string MessageKey;
  std::string Field;

  friend bool operator==(const PresetAccelerationWarning&, const PresetAccelerationWarning&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("code", &PresetAccelerationWarning::Code),
                           jsonx::field("messageKey", &PresetAccelerationWarning::MessageKey),
                           jsonx::field("field", &PresetAccelerationWarning::Field, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(PresetAccelerationWarning);

struct PresetAccelerationStats {
  int64_t DraftAcceptedTokens = 0;
  int64_t DraftTotalTokens = 0;
  std::optional<double> AcceptanceRate;

  friend bool operator==(const PresetAccelerationStats&, const PresetAccelerationStats&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = PresetAccelerationStats;
    return std::make_tuple(field("draftAcceptedTokens", &S::DraftAcceptedTokens, omitempty),
                           field("draftTotalTokens", &S::DraftTotalTokens, omitempty),
                           field("acceptanceRate", &S::AcceptanceRate));
  }
};
HALYX_JSON_CODEC(PresetAccelerationStats);

// Speculative-decoding settings of a preset and the result of their last check.
struct PresetAccelerationProfile {
  std::string PresetSlug;
  std::string TargetModelID;
  std::string RuntimeID;
  bool Enabled = false;
  AccelerationMode Mode;
  std::string DraftModelID;
  PresetMTPDepth MTPDepth;
  AccelerationCompatibilityStatus CompatibilityStatus;
  AccelerationReloadRequirement ReloadRequirement;
  std::string ReasonCode;
  std::string MessageKey;
  std::vector<AccelerationMode> SupportedModes;
  std::vector<PresetAccelerationWarning> Warnings;
  std::optional<timex::Time> LastValidatedAt;
  timex::Time UpdatedAt;
  timex::Time RuntimeConfigUpdatedAt;
  std::optional<PresetAccelerationStats> Stats;

  friend bool operator==(const PresetAccelerationProfile&, const PresetAccelerationProfile&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = PresetAccelerationProfile;
    return std::make_tuple(
        field("presetSlug", &P::PresetSlug, omitempty), field("targetModelId", &P::TargetModelID),
        field("runtimeId", &P::RuntimeID, omitempty), field("enabled", &P::Enabled), field("mode", &P::Mode),
        field("draftModelId", &P::DraftModelID, omitempty), field("mtpDepth", &P::MTPDepth, jsonx::omitzero),
        field("compatibilityStatus", &P::CompatibilityStatus), field("reloadRequirement", &P::ReloadRequirement),
        field("reasonCode", &P::ReasonCode, omitempty), field("messageKey", &P::MessageKey, omitempty),
        field("supportedModes", &P::SupportedModes, omitempty), field("warnings", &P::Warnings, omitempty),
        field("lastValidatedAt", &P::LastValidatedAt, omitempty), field("updatedAt", &P::UpdatedAt),
        field("runtimeConfigUpdatedAt", &P::RuntimeConfigUpdatedAt), field("stats", &P::Stats, omitempty));
  }
};
HALYX_JSON_CODEC(PresetAccelerationProfile);

// A named set of request defaults over one model, addressed as "@preset/" and its slug.
struct Preset {
  std::string ID;
  std::string Slug;
  std::string Name;
  domain::Scope Scope;
  // The model (or alias) the preset calls.
  std::string ModelID;
  // Request parameters applied to calls.
  boost::json::object Params;
  // Provider-specific options, by bucket.
  boost::json::object ProviderOptions;
  std::optional<PresetThinking> Thinking;
  std::optional<PresetPromptCache> PromptCache;
  std::optional<PresetDataProtection> DataProtection;
  std::optional<PresetWebSearch> WebSearch;
  std::optional<DecisionPreset> Decision;
  RoutingPolicy Routing;
  std::optional<PresetAccelerationProfile> Acceleration;
  // Computed when served; not stored.
  std::vector<PresetWarning> Warnings;
  // Zero for presets stored before creation times were kept.
  timex::Time CreatedAt;

  friend bool operator==(const Preset&, const Preset&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(
        field("id", &Preset::ID), field("slug", &Preset::Slug), field("name", &Preset::Name),
        field("scope", &Preset::Scope), field("modelId", &Preset::ModelID), field("params", &Preset::Params, omitempty),
        field("providerOptions", &Preset::ProviderOptions, omitempty), field("thinking", &Preset::Thinking, omitempty),
        field("promptCache", &Preset::PromptCache, omitempty),
        field("dataProtection", &Preset::DataProtection, omitempty),
        field("webSearch", &Preset::WebSearch, omitempty), field("decision", &Preset::Decision, omitempty),
        field("routing", &Preset::Routing), field("acceleration", &Preset::Acceleration, omitempty),
        field("warnings", &Preset::Warnings, omitempty), field("createdAt", &Preset::CreatedAt, jsonx::omitzero));
  }
};
HALYX_JSON_CODEC(Preset);

}  // namespace halyx::domain
