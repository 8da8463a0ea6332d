// Applying a preset's request defaults to one request body for one target:
// params and provider-option buckets merged under the request's own fields,
// fields the target does not accept dropped with warnings, the provider-neutral
// thinking setting written in the target's dialect, and a decision preset's
// request handed to the decision engine. Pure: no input or output, no clock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"

namespace halyx::presetapply {

struct Input {
  const domain::Preset* Preset = nullptr;
  domain::ProviderKind Kind;
  domain::EndpointFamily Endpoint;
  // The target model's metadata; may be null.
  const boost::json::object* Metadata = nullptr;
  std::string UpstreamModelID;
  bool DecisionModel = false;
  std::string_view Body;
};

struct Result {
  std::string Body;
  std::vector<std::string> Dropped;
  std::vector<domain::PresetWarning> Warnings;
  bool FilterReasoning = false;
};

// A decision preset's refusal: the text is the message.
struct DecisionError {
  std::string Field;
  std::string Message;
  std::string Error() const { return Message; }
};

// The smallest Anthropic thinking budget; a request whose output limit leaves
// less gets no thinking and a warning.
inline constexpr int64_t anthropicMinimumThinkingBudget = 1024;

errs::Result<Result> Apply(const Input& input);

struct ValidationResult {
  bool Valid = false;
  std::vector<domain::PresetWarning> Warnings;
};

// The warnings a preset earns on a target regardless of the request's own
// fields: Apply against the body "{}". Never fails; a failing Apply is
// invalid without warnings.
ValidationResult Validate(std::string_view kind, std::string_view endpoint, const boost::json::object* metadata,
                          std::string_view upstream_model_id, const domain::Preset& preset);

struct ProviderOptionBucketsResult {
  std::map<std::string, boost::json::object> buckets;
  // Sorted bytewise.
  std::vector<std::string> unknown;
};

// A map whose values are all objects and one of whose keys is "*" or a known
// provider kind is bucketed: each recognised key is a bucket, the others are
// unknown. Any other non-empty map is the one bucket "*".
ProviderOptionBucketsResult ProviderOptionBuckets(const boost::json::object& options);

// Whether ProviderOptionBuckets reads the map as bucketed.
bool looksNamespaced(const boost::json::object& options);

}  // namespace halyx::presetapply
