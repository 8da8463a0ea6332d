// The compiled JSON codecs of the records of gauge_records.h.
#include "internal/domain/gauge_records.h"

namespace halyx::domain {

HALYX_JSON_CODEC_DEFINE(GaugeIdentity)
HALYX_JSON_CODEC_DEFINE(GaugeWindowProjection)
HALYX_JSON_CODEC_DEFINE(GaugeWindow)
HALYX_JSON_CODEC_DEFINE(GaugeBalance)
HALYX_JSON_CODEC_DEFINE(GaugeCredit)
HALYX_JSON_CODEC_DEFINE(GaugeMetricPoint)
HALYX_JSON_CODEC_DEFINE(GaugeMetric)
HALYX_JSON_CODEC_DEFINE(GaugeCost)
HALYX_JSON_CODEC_DEFINE(GaugeUsage)
HALYX_JSON_CODEC_DEFINE(GaugeHealth)
HALYX_JSON_CODEC_DEFINE(GaugeStatusComponent)
HALYX_JSON_CODEC_DEFINE(GaugeIncident)
HALYX_JSON_CODEC_DEFINE(GaugeProviderStatus)
HALYX_JSON_CODEC_DEFINE(GaugeDailyPoint)
HALYX_JSON_CODEC_DEFINE(GaugeAttribution)
HALYX_JSON_CODEC_DEFINE(GaugeProvenance)
HALYX_JSON_CODEC_DEFINE(GaugeAction)
HALYX_JSON_CODEC_DEFINE(GaugeActivityPoint)
HALYX_JSON_CODEC_DEFINE(GaugeSnapshot)
HALYX_JSON_CODEC_DEFINE(GaugeHistoryPoint)
HALYX_JSON_CODEC_DEFINE(GaugeAlertRule)
HALYX_JSON_CODEC_DEFINE(GaugeAlertEvent)
HALYX_JSON_CODEC_DEFINE(GaugeProjectBudget)

}  // namespace halyx::domain
