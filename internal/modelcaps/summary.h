// The capability summary the models API writes beside every model
// ("quav_capabilities"): preferred endpoint, context and output size, and
// the tri-state capabilities, each null when nothing settles it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace halyx::modelcaps {

struct Summary {
  std::string PreferredEndpoint;  // omitted from JSON when empty
  std::optional<int64_t> ContextWindow;
  std::optional<int64_t> MaxOutputTokens;
  std::optional<bool> Vision;
  std::optional<bool> FileInput;
  std::optional<bool> ToolUse;
  std::optional<bool> Reasoning;
  std::optional<bool> Citations;

  // {"preferred_endpoint"?, "context_window", "max_output_tokens", "vision",
  // "file_input", "tool_use", "reasoning", "citations"} in this order.
  boost::json::object toJSON() const;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// The first of "openai.chat_completions" and "anthropic.messages" (the other
// way round for kind "anthropic") among the families, else the first family,
// else empty.
std::string PreferredEndpoint(std::string_view kind, const std::vector<std::string>& families);
// "maxInputTokens", else "contextLength", when above 0.
std::optional<int64_t> ContextTokens(const boost::json::object& metadata);
// "maxTokens" when above 0.
std::optional<int64_t> MaxOutputTokens(const boost::json::object& metadata);

// Everything the rules know of one model; reasoning only when the thinking
// answer is verified.
Summary Summarize(std::string_view kind, std::string_view model_id, const std::vector<std::string>& families,
                  const boost::json::object& metadata);

}  // namespace halyx::modelcaps
