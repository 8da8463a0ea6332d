// The compiled JSON codecs of the records of data_protection.h.
#include "internal/domain/data_protection.h"
#include "internal/domain/route_decision_evidence.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(DataProtectionRedaction)
HALYX_JSON_CODEC_DEFINE(DataProtectionRule)
HALYX_JSON_CODEC_DEFINE(DataProtectionFinding)
HALYX_JSON_CODEC_DEFINE(DataProtectionStatus)
HALYX_JSON_CODEC_DEFINE(DataProtectionPolicy)
HALYX_JSON_CODEC_DEFINE(DataProtectionPolicyOverride)
HALYX_JSON_CODEC_DEFINE(RouteDecisionDataProtection)

}  // namespace halyx::domain
