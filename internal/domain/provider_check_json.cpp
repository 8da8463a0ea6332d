// The compiled JSON codecs of the records of provider_check.h.
#include "internal/domain/provider_check.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(ProviderCheck)

}  // namespace halyx::domain
