// The compiled JSON codecs of the records of catalog.h.
#include "internal/domain/catalog.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(ProviderModelSelection)
HALYX_JSON_CODEC_DEFINE(Provider)
HALYX_JSON_CODEC_DEFINE(ModelCompatibility)
HALYX_JSON_CODEC_DEFINE(Model)
HALYX_JSON_CODEC_DEFINE(DecisionCapability)
HALYX_JSON_CODEC_DEFINE(PresetThinking)
HALYX_JSON_CODEC_DEFINE(PresetPromptCache)
HALYX_JSON_CODEC_DEFINE(PresetDataProtection)
HALYX_JSON_CODEC_DEFINE(PresetWebSearch)
HALYX_JSON_CODEC_DEFINE(RoutingPolicy)
HALYX_JSON_CODEC_DEFINE(PresetWarning)
HALYX_JSON_CODEC_DEFINE(DecisionQuestion)
HALYX_JSON_CODEC_DEFINE(DecisionInput)
HALYX_JSON_CODEC_DEFINE(DecisionReview)
HALYX_JSON_CODEC_DEFINE(DecisionExample)
HALYX_JSON_CODEC_DEFINE(DecisionPreset)
HALYX_JSON_CODEC_DEFINE(PresetMTPDepth)
HALYX_JSON_CODEC_DEFINE(PresetAccelerationWarning)
HALYX_JSON_CODEC_DEFINE(PresetAccelerationStats)
HALYX_JSON_CODEC_DEFINE(PresetAccelerationProfile)
HALYX_JSON_CODEC_DEFINE(Preset)

}  // namespace halyx::domain
