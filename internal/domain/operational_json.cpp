// The compiled JSON codecs of the records of operational.h.
#include "internal/domain/operational.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(Service)
HALYX_JSON_CODEC_DEFINE(ManagedRuntimeVersion)
HALYX_JSON_CODEC_DEFINE(Job)
HALYX_JSON_CODEC_DEFINE(TokenLimits)
HALYX_JSON_CODEC_DEFINE(Token)
HALYX_JSON_CODEC_DEFINE(AuditEvent)
HALYX_JSON_CODEC_DEFINE(OllamaRuntimeTuning)
HALYX_JSON_CODEC_DEFINE(LlamaCppRuntimeTuning)
HALYX_JSON_CODEC_DEFINE(MLXRuntimeTuning)
HALYX_JSON_CODEC_DEFINE(QueueTuning)
HALYX_JSON_CODEC_DEFINE(RuntimeTuningSettings)
HALYX_JSON_CODEC_DEFINE(ResponseRoute)
HALYX_JSON_CODEC_DEFINE(ConnectedAppReportedHealth)
HALYX_JSON_CODEC_DEFINE(ConnectedApp)

}  // namespace halyx::domain
