// The compiled JSON codecs of the records of route_pack.h.
#include "internal/domain/route_pack.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(RoutePackPathDataProtection)
HALYX_JSON_CODEC_DEFINE(RoutePackRoute)
HALYX_JSON_CODEC_DEFINE(RoutePackDataProtectionPrivateTarget)
HALYX_JSON_CODEC_DEFINE(RoutePackDataProtection)
HALYX_JSON_CODEC_DEFINE(RoutePackFallbackDataProtection)
HALYX_JSON_CODEC_DEFINE(RoutePackRuleCondition)
HALYX_JSON_CODEC_DEFINE(RoutePackRuleThen)
HALYX_JSON_CODEC_DEFINE(RoutePackRule)
HALYX_JSON_CODEC_DEFINE(RoutePackGuard)
HALYX_JSON_CODEC_DEFINE(RoutePackBudget)
HALYX_JSON_CODEC_DEFINE(RoutePackSpend)
HALYX_JSON_CODEC_DEFINE(RoutePack)
HALYX_JSON_CODEC_DEFINE(SmartRouteClassifierBreaker)

}  // namespace halyx::domain
