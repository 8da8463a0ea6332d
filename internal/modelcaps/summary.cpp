#include "internal/modelcaps/summary.h"

#include <algorithm>

#include "internal/domain/catalog.h"
#include "internal/modelcaps/rules.h"
#include "internal/modelcaps/thinking.h"

namespace halyx::modelcaps {

namespace json = boost::json;

namespace {

std::optional<bool> known(Capability c) { return c.known ? std::optional<bool>(c.supported) : std::nullopt; }

std::optional<int64_t> positive(const json::object& metadata, std::string_view key) {
  int64_t v = intValue(metadata.if_contains(key));
  return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

}  // namespace

json::object Summary::toJSON() const {
  auto opt = [](const auto& v) { return v ? json::value(*v) : json::value(nullptr); };
  json::object out;
  out.reserve(8);
  if (!PreferredEndpoint.empty()) out["preferred_endpoint"] = PreferredEndpoint;
  out["context_window"] = opt(ContextWindow);
  out["max_output_tokens"] = opt(MaxOutputTokens);
  out["vision"] = opt(Vision);
  out["file_input"] = opt(FileInput);
  out["tool_use"] = opt(ToolUse);
  out["reasoning"] = opt(Reasoning);
  out["citations"] = opt(Citations);
  return out;
}

std::string PreferredEndpoint(std::string_view kind, const std::vector<std::string>& families) {
  std::string_view order[2] = {domain::EndpointOpenAIChatCompletions, domain::EndpointAnthropicMessages};
  if (kind == domain::ProviderKindAnthropic) std::swap(order[0], order[1]);
  for (std::string_view family : order) {
    if (std::find(families.begin(), families.end(), family) != families.end()) return std::string(family);
  }
  return families.empty() ? std::string() : families.front();
}

std::optional<int64_t> ContextTokens(const json::object& metadata) {
  if (auto v = positive(metadata, "maxInputTokens")) return v;
  return positive(metadata, "contextLength");
}

std::optional<int64_t> MaxOutputTokens(const json::object& metadata) { return positive(metadata, "maxTokens"); }

Summary Summarize(std::string_view kind, std::string_view model_id, const std::vector<std::string>& families,
                  const json::object& metadata) {
  Summary s;
  s.PreferredEndpoint = PreferredEndpoint(kind, families);
  s.ContextWindow = ContextTokens(metadata);
  s.MaxOutputTokens = MaxOutputTokens(metadata);
  s.Vision = known(ImageInputForKind(kind, metadata));
  s.FileInput = known(FileInput(kind, metadata));
  s.ToolUse = known(ToolUse(metadata));
  if (ThinkingSupport t = ThinkingForModel(kind, model_id, metadata); t.Verified) s.Reasoning = t.Supported;
  s.Citations = known(capabilityEvidence(metadata, "citations", {"citations"}));
  return s;
}

}  // namespace halyx::modelcaps
