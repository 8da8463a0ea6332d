// Request bodies of the placement routes and their strict decoding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/domain/placement.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::placementapi {

// The settable fields of a profile and the revision the caller last read.
struct ModelPlacementProfileInput {
  std::string Goal;
  std::string Fallback;
  std::string DeviceMode;
  std::vector<std::string> DeviceIDs;
  domain::PlacementWeightPolicy Weights;
  domain::PlacementMultiGPU MultiGPU;
  domain::PlacementKVCache KVCache;
  std::string FlashAttention;
  int64_t ContextLength = 0;
  int64_t BatchSize = 0;
  int64_t MicroBatchSize = 0;
  int64_t CPUMoELayers = 0;
  domain::PlacementExpertOffload ExpertOffload;
  std::string MemoryMap;
  std::string MemoryLock;
  int64_t ExpectedRevision = 0;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = ModelPlacementProfileInput;
    return std::make_tuple(field("goal", &P::Goal), field("fallback", &P::Fallback),
                           field("deviceMode", &P::DeviceMode), field("deviceIds", &P::DeviceIDs),
                           field("weights", &P::Weights), field("multiGpu", &P::MultiGPU),
                           field("kvCache", &P::KVCache), field("flashAttention", &P::FlashAttention),
                           field("contextLength", &P::ContextLength), field("batchSize", &P::BatchSize),
                           field("microBatchSize", &P::MicroBatchSize), field("cpuMoeLayers", &P::CPUMoELayers),
                           field("expertOffload", &P::ExpertOffload), field("memoryMap", &P::MemoryMap),
                           field("memoryLock", &P::MemoryLock), field("expectedRevision", &P::ExpectedRevision));
  }
};

struct placementPlanRequest {
  std::optional<ModelPlacementProfileInput> Profile;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("profile", &placementPlanRequest::Profile));
  }
};

struct placementApplyRequest {
  int64_t ProfileRevision = 0;
  bool ConfirmReload = false;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("profileRevision", &placementApplyRequest::ProfileRevision),
                           jsonx::field("confirmReload", &placementApplyRequest::ConfirmReload));
  }
};

struct placementRollbackRequest {
  bool ConfirmReload = false;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("confirmReload", &placementRollbackRequest::ConfirmReload));
  }
};

struct benchmarkRequest {
  std::string Mode;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("mode", &benchmarkRequest::Mode)); }
};

// Strict decoding (unknown fields refused, one JSON value) that reads an
// empty body as no body and leaves dst as it was.
template <class T>
errs::Status decodeOptionalJSONRequestBody(http::Request& r, T& dst);

// The profile of a model from an input: the settable fields copied, model id
// and revision set, then normalised.
domain::ModelPlacementProfile profileFromInput(const std::string& model_id, int64_t revision,
                                               const ModelPlacementProfileInput& input);

}  // namespace halyx::placementapi

#include "internal/httpapi/envelope.h"

namespace halyx::placementapi {

template <class T>
errs::Status decodeOptionalJSONRequestBody(http::Request& r, T& dst) {
  auto text = httpapi::detail::read_typed_body(r, httpapi::maxTypedJSONBytes);
  if (!text) return errs::fail(text.error());
  if (text->empty()) return {};
  auto v = httpapi::detail::single_json_value(*text);
  if (!v) return errs::fail(v.error());
  return jsonx::decode_value(*v, dst, jsonx::DecodeOptions{.refuse_unknown = true});
}

}  // namespace halyx::placementapi
