// What one model can take: request parameters, images, files and tools, and
// whether prompt caching can be asked of it.
//
// Every answer comes from the provider kind, the model id and the model's
// free-form metadata; where the metadata says nothing the answer is "not
// known" rather than a guess. The rules hold no state and never fail, so any
// thread may call them at any time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

namespace halyx::modelcaps {

// A tri-state answer. known false means nothing settles the question, and
// supported is then false and must not be read as a refusal.
struct Capability {
  bool supported = false;
  bool known = false;
  friend bool operator==(const Capability&, const Capability&) = default;
};

// The texts of a list value, trimmed, lower-cased, empty ones dropped (other
// entries are skipped); nullopt when v is absent or not a list. An empty
// result still counts as a list.
std::optional<std::vector<std::string>> stringValues(const boost::json::value* v);
// The same rule for a list already known to be one.
std::vector<std::string> normalizeStrings(const boost::json::array& list);

// A JSON number read as an integer (a fraction truncated toward zero); any
// other form, or no value, reads as 0.
int64_t intValue(const boost::json::value* v);

// The id a capability rule compares: the metadata's "upstreamModelId" when it
// is non-blank text, else the part of the id after its first "/", else the id;
// each trimmed.
std::string modelIdentity(std::string_view model_id, const boost::json::object& metadata);

// From a non-empty "supportedParameters" list: whether it holds the name
// (trimmed, lower-cased); not known otherwise.
Capability SupportsParameter(const boost::json::object& metadata, std::string_view name);

// What the capability lists or object say about one capability: a
// "providerCapabilities" or else "runtimeCapabilities" list counts only when it
// holds "completion"; a "providerCapabilities" object answers from the first of
// object_keys it has (a boolean, or an object with a boolean "supported").
Capability capabilityEvidence(const boost::json::object& metadata, std::string_view list_name,
                              std::initializer_list<std::string_view> object_keys);

// From a non-empty "inputModalities" list (holds "image"), else the evidence
// for "vision".
Capability ImageInput(const boost::json::object& metadata);
// A kind with fixed input modalities answers from them; others use ImageInput.
Capability ImageInputForKind(std::string_view kind, const boost::json::object& metadata);
// The supported parameter "tools" when that is known, else the evidence for "tools".
Capability ToolUse(const boost::json::object& metadata);
// A kind with fixed input modalities answers from them; else "inputModalities"
// holding "file" or "pdf" says yes, and otherwise the evidence for "file"
// decides. A modality list without files is no refusal.
Capability FileInput(std::string_view kind, const boost::json::object& metadata);

// The input modalities a kind always has ("foundationmodels": text only);
// nullopt for kinds whose models say for themselves.
std::optional<std::vector<std::string>> InputModalitiesForKind(std::string_view kind);
// Writes a kind's fixed input modalities into "inputModalities"; other kinds
// leave the metadata alone.
void ApplyKindInputModalities(std::string_view kind, boost::json::object& metadata);

// Whether a Bedrock model is a Claude model: its identity, lower-cased, begins
// with "anthropic." or holds ".anthropic." (a region prefix before it).
bool IsBedrockClaudeModel(std::string_view model_id, const boost::json::object& metadata);
bool IsBedrockClaudeModel(std::string_view model_id);

// Whether prompt-cache markers can be sent: always for "anthropic"; for
// "openrouter" when the upstream id names an "anthropic/" model.
bool PromptCacheSupportedForModel(std::string_view kind, std::string_view upstream_model_id);

}  // namespace halyx::modelcaps
