#include "internal/modelcaps/thinking.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/domain/catalog.h"
#include "internal/modelcaps/rules.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelcaps {

namespace json = boost::json;

namespace thinking_detail {

constexpr std::array<std::pair<std::string_view, int>, 5> kEffortRanks = {
    {{"minimal", 1}, {"low", 2}, {"medium", 3}, {"high", 4}, {"xhigh", 5}}};

// Models whose strongest effort is documented but not listed by the provider.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kModelMaxEfforts = {{{"gpt-6-astra", "xhigh"}}};

// OpenAI chat families that never reason.
constexpr std::array<std::string_view, 6> kNonReasoningFamilies = {"chatgpt-4o", "gpt-3.5", "gpt-4",
                                                                   "gpt-4.1",    "gpt-4.5", "gpt-4o"};

ThinkingSupport verified_only() { return ThinkingSupport{.Verified = true}; }

ThinkingSupport unverified_with_effort() { return ThinkingSupport{.Supported = true, .Effort = true, .CanDisable = true}; }

// The listed level of highest rank (the first among equals); empty when no
// entry has a rank.
std::string strongestOpenAIReasoningEffort(const std::vector<std::string>& levels) {
  std::string best;
  int best_rank = 0;
  for (const auto& level : levels) {
    if (int r = openAIReasoningEffortRank(level); r > best_rank) {
      best_rank = r;
      best = level;
    }
  }
  return best;
}

std::string openAIMaxReasoningEffortFromMetadata(const json::object& metadata) {
  auto levels = stringValues(metadata.if_contains("supportedReasoningEfforts"));
  return levels ? strongestOpenAIReasoningEffort(*levels) : std::string();
}

std::string openAIMaxReasoningEffort(std::string_view lower_identity) {
  for (auto [model, effort] : kModelMaxEfforts) {
    if (model == lower_identity) return std::string(effort);
  }
  return {};
}

// Reasoning with effort; verified when the strongest effort is known from the
// metadata or, unless metadata_only, the model table.
ThinkingSupport openAIThinkingSupport(std::string_view lower_identity, const json::object& metadata,
                                      bool metadata_only) {
  ThinkingSupport t = unverified_with_effort();
  t.MaxEffort = openAIMaxReasoningEffortFromMetadata(metadata);
  if (t.MaxEffort.empty() && !metadata_only) t.MaxEffort = openAIMaxReasoningEffort(lower_identity);
  t.Verified = !t.MaxEffort.empty();
  return t;
}

bool openAIModelIsKnownNonReasoning(std::string_view lower_identity) {
  return std::any_of(kNonReasoningFamilies.begin(), kNonReasoningFamilies.end(), [&](std::string_view family) {
    return lower_identity == family ||
           (lower_identity.starts_with(family) && lower_identity.size() > family.size() &&
            lower_identity[family.size()] == '-');
  });
}

const json::object* object_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

bool bool_member(const json::object* o, std::string_view key) {
  if (o == nullptr) return false;
  const auto* v = o->if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// "thinking" of a "providerCapabilities" object, when both are objects.
const json::object* thinking_capability(const json::object& metadata) {
  const json::object* caps = object_member(metadata, "providerCapabilities");
  return caps ? object_member(*caps, "thinking") : nullptr;
}

ThinkingSupport anthropicThinking(const json::object& metadata) {
  const json::object* caps = object_member(metadata, "providerCapabilities");
  if (caps == nullptr) return unverified_with_effort();
  const json::object* thinking = object_member(*caps, "thinking");
  if (thinking == nullptr) return verified_only();
  const json::object* types = object_member(*thinking, "types");
  const bool adaptive = bool_member(types ? object_member(*types, "adaptive") : nullptr, "supported");
  const bool enabled = bool_member(types ? object_member(*types, "enabled") : nullptr, "supported");
  const bool supported = bool_member(thinking, "supported") || adaptive || enabled;
  return ThinkingSupport{.Supported = supported,
                         .Effort = supported,
                         .CanDisable = supported,
                         .Adaptive = adaptive,
                         .Display = adaptive,
                         .Verified = true};
}

ThinkingSupport bedrockClaudeThinking(const json::object& metadata) {
  if (thinking_capability(metadata) != nullptr) return anthropicThinking(metadata);
  return unverified_with_effort();
}

ThinkingSupport openRouterThinking(const json::object& metadata) {
  ThinkingSupport t = unverified_with_effort();
  t.Display = true;
  auto params = stringValues(metadata.if_contains("supportedParameters"));
  if (!params) return t;
  auto holds = [&](std::string_view p) { return std::find(params->begin(), params->end(), p) != params->end(); };
  if (holds("reasoning") || holds("include_reasoning")) {
    t.Verified = true;
    return t;
  }
  return verified_only();
}

}  // namespace thinking_detail

namespace td = thinking_detail;

int openAIReasoningEffortRank(std::string_view level) {
  for (auto [name, rank] : td::kEffortRanks) {
    if (name == level) return rank;
  }
  return 0;
}

ThinkingSupport ThinkingForModel(std::string_view kind, std::string_view model_id, const json::object& metadata) {
  using namespace domain;
  if (kind == ProviderKindMLX || kind == ProviderKindLlamaCpp) {
    return ThinkingSupport{.Supported = true, .CanDisable = true, .Verified = true};
  }
  if (kind == ProviderKindAnthropic) return td::anthropicThinking(metadata);
  if (kind == ProviderKindOpenRouter) return td::openRouterThinking(metadata);
  if (kind == ProviderKindCluster || kind == ProviderKindFoundationModels) return td::verified_only();
  const bool openai_like = kind == ProviderKindOpenAI || kind == ProviderKindAzure || kind == ProviderKindBedrock ||
                           kind == ProviderKindOllama || kind == ProviderKindCLIProxy ||
                           kind == ProviderKindOpenAICompatibleLocal;
  if (!openai_like) return {};
  if (kind == ProviderKindBedrock && IsBedrockClaudeModel(model_id, metadata)) return td::bedrockClaudeThinking(metadata);
  const std::string identity = textfmt::ascii_lower(modelIdentity(model_id, metadata));
  ThinkingSupport t = td::openAIThinkingSupport(identity, metadata, kind == ProviderKindAzure);
  if (kind == ProviderKindOpenAI && !t.Verified && td::openAIModelIsKnownNonReasoning(identity)) {
    return td::verified_only();
  }
  return t;
}

}  // namespace halyx::modelcaps
