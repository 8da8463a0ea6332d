// What an inference request needs of a target: the endpoint family, streaming,
// whether the body can be sent again, its size, images, audio, tools,
// structured output, reasoning and the least context. Built from the request
// body, tested against a model's declared compatibility.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::inferenceprofile {

inline constexpr int maxProfileWalkDepth = 16;
inline constexpr int maxProfileWalkNodes = 10000;

struct InferenceRequestProfile {
  domain::EndpointFamily Endpoint;
  std::string UpstreamPath;
  bool Streaming = false;
  // The body is held in full and may be sent again.
  bool Replayable = false;
  int64_t BodyBytes = 0;
  bool NeedsVision = false;
  bool NeedsAudio = false;
  bool NeedsTools = false;
  bool NeedsStructured = false;
  bool NeedsReasoning = false;
  // The least context, in tokens, a model must offer.
  int64_t MinContext = 0;
  // Output tokens the request asks for; filled by the gateway, never encoded.
  int64_t RequestedOutputTokens = 0;

  friend bool operator==(const InferenceRequestProfile&, const InferenceRequestProfile&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = InferenceRequestProfile;
    return std::make_tuple(field("endpoint", &P::Endpoint), field("upstreamPath", &P::UpstreamPath, omitempty),
                           field("streaming", &P::Streaming), field("replayable", &P::Replayable),
                           field("bodyBytes", &P::BodyBytes), field("needsVision", &P::NeedsVision),
                           field("needsAudio", &P::NeedsAudio), field("needsTools", &P::NeedsTools),
                           field("needsStructured", &P::NeedsStructured), field("needsReasoning", &P::NeedsReasoning),
                           field("minContext", &P::MinContext));
  }
};


// The full profile of a JSON body. Fails when the body is not a JSON object
// (the decoder's error, or "gateway request profile requires an object" for
// null); a failure comes with no profile.
errs::Result<InferenceRequestProfile> FromJSON(std::string_view endpoint, std::string_view upstreamPath,
                                               std::string_view body);

// The short profile of a direct request: only streaming is read, from the raw
// text of the top-level "stream" member. body may be null.
InferenceRequestProfile FromDirectGatewayObject(std::string_view endpoint, std::string_view upstreamPath,
                                                int64_t bodyBytes, const rawjson::TopLevelMembers* body);

// Whether the model's declared compatibility allows the request. A model
// without a compatibility record, and an empty capability list, accept.
bool Supports(const InferenceRequestProfile& profile, const domain::Model& model);

}  // namespace halyx::inferenceprofile
