// The compiled JSON codec of the capability document.
#include "internal/domain/capabilities.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(Capabilities)

}  // namespace halyx::domain
