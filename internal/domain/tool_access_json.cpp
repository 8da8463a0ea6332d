// The compiled JSON codecs of the records of tool_access.h.
#include "internal/domain/tool_access.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(ToolAccessRule)

}  // namespace halyx::domain
