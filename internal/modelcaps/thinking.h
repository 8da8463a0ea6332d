// Whether a model can think (reason) before answering, and how far its effort
// goes, by provider kind, model identity and metadata.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace halyx::modelcaps {

struct ThinkingSupport {
  bool Supported = false;   // thinking can be requested
  bool Effort = false;      // an effort level can be given
  bool CanDisable = false;  // thinking can be switched off
  bool Adaptive = false;    // the provider reports the adaptive thinking type
  bool Display = false;     // the thinking display setting can be passed on
  // The answer rests on metadata or a built-in table, not on what the kind
  // usually allows.
  bool Verified = false;
  // The strongest effort level known to be accepted; empty when not known.
  std::string MaxEffort;
  friend bool operator==(const ThinkingSupport&, const ThinkingSupport&) = default;
};

// The rank of an OpenAI reasoning effort: "minimal" 1 up to "xhigh" 5; 0 for
// any other level.
int openAIReasoningEffortRank(std::string_view level);

ThinkingSupport ThinkingForModel(std::string_view kind, std::string_view model_id, const boost::json::object& metadata);

}  // namespace halyx::modelcaps
