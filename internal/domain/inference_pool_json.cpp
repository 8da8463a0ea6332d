// The compiled JSON codecs of the records of inference_pool.h.
#include "internal/domain/inference_pool.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(InferenceTarget)
HALYX_JSON_CODEC_DEFINE(InferenceAffinityPolicy)
HALYX_JSON_CODEC_DEFINE(InferenceQueuePolicy)
HALYX_JSON_CODEC_DEFINE(InferenceRetryPolicy)
HALYX_JSON_CODEC_DEFINE(InferencePool)

}  // namespace halyx::domain
