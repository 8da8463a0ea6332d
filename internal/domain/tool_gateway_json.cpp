// The compiled JSON codecs of the records of tool_gateway.h.
#include "internal/domain/tool_gateway.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(ToolIntegration)
HALYX_JSON_CODEC_DEFINE(ToolProfile)
HALYX_JSON_CODEC_DEFINE(ToolTokenSignIn)
HALYX_JSON_CODEC_DEFINE(ToolProtectionCheck)
HALYX_JSON_CODEC_DEFINE(ToolDataProtection)
HALYX_JSON_CODEC_DEFINE(ToolExecution)
HALYX_JSON_CODEC_DEFINE(ToolExecutionSummary)
HALYX_JSON_CODEC_DEFINE(RecordedToolInputs)

}  // namespace halyx::domain
