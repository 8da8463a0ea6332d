// Applying a preset's request defaults to one request body for one target.
//
// Stands in for the presets package until it exists. Kept: decision presets
// refused off Chat Completions, params and provider-option buckets merged
// under the request's own fields, fields the target does not accept dropped
// with warnings, the prompt-cache warning, the decision request body. Not here
// yet: the thinking translation into each provider's dialect.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"

namespace halyx::gateway {

struct PresetApplyInput {
  const domain::Preset* Preset = nullptr;
  domain::ProviderKind Kind;
  domain::EndpointFamily Endpoint;
  // The target model's metadata; may be null.
  const boost::json::object* Metadata = nullptr;
  std::string UpstreamModelID;
  bool DecisionModel = false;
  std::string_view Body;
};

struct PresetApplyResult {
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

errs::Result<PresetApplyResult> Apply(const PresetApplyInput& input);

struct ProviderOptionBucketsResult {
  std::map<std::string, boost::json::object> buckets;
  // Sorted bytewise.
  std::vector<std::string> unknown;
};

// A map whose values are all objects and one of whose keys is "*" or a known
// provider kind is bucketed: each recognised key is a bucket, the others are
// unknown. Any other non-empty map is the one bucket "*".
ProviderOptionBucketsResult ProviderOptionBuckets(const boost::json::object& options);

}  // namespace halyx::gateway
