// Tool access rules: what a client may do with each gateway tool, the
// constraints on a call's arguments, the canonical form that makes two JSON
// values comparable, and the MCP names of gateway tools.
//
// Everything here is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::domain {

using ToolPolicy = std::string;

inline constexpr std::string_view ToolPolicyAllow = "allow";
inline constexpr std::string_view ToolPolicyAsk = "ask";
inline constexpr std::string_view ToolPolicyAdminApproves = "admin_approves";
inline constexpr std::string_view ToolPolicyBlock = "block";

// Whether a value is one of the four policies (exact).
bool ValidToolPolicy(std::string_view v);

// ---- limits

inline constexpr int MaxToolInputRules = 32;         // input rules in one access rule
inline constexpr int MaxToolInputValues = 64;        // allowed values of one input rule
inline constexpr int MaxToolInputValueBytes = 8192;  // one value in compact JSON
inline constexpr int MaxMCPToolNameLength = 64;      // characters of an MCP tool name
inline constexpr int mcpNameHashLength = 22;         // characters of a name hash
inline constexpr int MaxToolCallsPerHour = 100000;

inline constexpr int maxToolInputNameBytes = 128;
inline constexpr int maxToolInputNumberChars = 128;
inline constexpr int maxToolInputNumberExponent = 4096;
inline constexpr int maxMCPToolIDBytes = 128;

// An integration id, a dot and the integration's tool name.
inline constexpr std::string_view canonicalGatewayToolID = "^[A-Za-z0-9_-]+\\.[A-Za-z0-9_.-]+$";

// ---- records

// A constraint on one argument of a tool call. Values are JSON held as their
// bytes (number texts kept). A valid rule has exactly one of the two.
struct ToolInputRule {
  // The argument is always set to this value; empty means none.
  std::string FixedValue;
  // The argument must equal one of these; absent and empty differ (an empty
  // list that is present makes a rule invalid).
  std::optional<std::vector<std::string>> AllowedValues;

  friend bool operator==(const ToolInputRule&, const ToolInputRule&) = default;
  void to_json(jsonx::Writer& w) const;
  static errs::Status from_json(const jsonx::json::value& v, ToolInputRule& out, const jsonx::DecodeOptions& opts);
  // From text: values keep their number texts exactly ("1.50" stays "1.50").
  static errs::Status from_raw(const rawjson::Value& v, ToolInputRule& out, const jsonx::DecodeOptions& opts);
};

using ToolInputRules = std::map<std::string, ToolInputRule>;

struct ToolAccessRule {
  // A canonical tool id, or a pattern with "*" that several tools match.
  std::string ToolID;
  ToolPolicy Policy;
  // Calls per hour, 0 = no limit.
  int64_t MaxCallsPerHour = 0;
  // Constraints on the call's arguments, by argument name.
  ToolInputRules Inputs;

  friend bool operator==(const ToolAccessRule&, const ToolAccessRule&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("toolId", &ToolAccessRule::ToolID),
                           jsonx::field("policy", &ToolAccessRule::Policy),
                           jsonx::field("maxCallsPerHour", &ToolAccessRule::MaxCallsPerHour, jsonx::omitempty),
                           jsonx::field("inputs", &ToolAccessRule::Inputs, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(ToolAccessRule);

// ---- operations

// The input rules of a tool access rule are acceptable (only ToolID and Inputs
// are looked at).
bool ValidToolInputs(const ToolAccessRule& rule);

// A deep copy; an absent list stays absent, an empty one stays empty.
std::optional<std::vector<ToolAccessRule>> CloneToolAccess(const std::optional<std::vector<ToolAccessRule>>& rules);
std::vector<ToolAccessRule> CloneToolAccess(const std::vector<ToolAccessRule>& rules);

// The value is a valid input value within the size limit and equals one of
// the allowed values in canonical form. Invalid allowed values are skipped.
bool ToolInputValueAllowed(std::string_view value, const std::vector<std::string>& allowed);

// The local rules narrowed by the ceiling; nullopt when they cannot be met
// together. With no ceiling rule the local rules come back as they are.
std::optional<ToolInputRules> IntersectToolInputs(const ToolInputRules& local, const ToolInputRules& ceiling);

// The canonical JSON of a valid input value; nullopt for an invalid one.
std::optional<std::string> CanonicalToolInputValue(std::string_view value);

// The MCP name of a canonical tool id; empty for anything else.
std::string MCPToolName(std::string_view toolID);
// The tool id of a plain MCP name; nullopt for hashed names and names that
// MCPToolName does not produce.
std::optional<std::string> MCPToolID(std::string_view name);
// A hashed MCP name belongs to that integration.
bool MCPToolNameForIntegration(std::string_view name, std::string_view integrationID);

// The first 16 bytes of SHA-256 of text in unpadded base64url (22 characters).
std::string mcpNameHash(std::string_view text);

}  // namespace halyx::domain
