// The compiled JSON codecs of the records of feature_records.h.
#include "internal/domain/feature_records.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(AppCredential)
HALYX_JSON_CODEC_DEFINE(SearchProviderCheck)
HALYX_JSON_CODEC_DEFINE(SearchProvider)
HALYX_JSON_CODEC_DEFINE(ModelPriceOverride)
HALYX_JSON_CODEC_DEFINE(ModelRecommendation)
HALYX_JSON_CODEC_DEFINE(ImageGalleryItem)
HALYX_JSON_CODEC_DEFINE(InferenceNode)
HALYX_JSON_CODEC_DEFINE(ClusterProfile)

}  // namespace halyx::domain
