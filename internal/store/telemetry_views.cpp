#include "internal/store/telemetry_views.h"

#include "internal/store/central_analytics.h"
#include "internal/store/fleet_rollups.h"
#include "internal/store/gauge_alerts.h"
#include "internal/store/gauge_budgets.h"
#include "internal/store/gauge_readings.h"
#include "internal/store/gauge_sources.h"
#include "internal/store/usage_export.h"

namespace halyx::store {

errs::Result<std::vector<domain::GaugeSource>> SQLiteTelemetryViews::ListGaugeSources(const ctx::Context& c) {
  return store::ListGaugeSources(store_, c);
}

errs::Result<std::optional<domain::GaugeSource>> SQLiteTelemetryViews::FindGaugeSource(const ctx::Context& c,
                                                                                       std::string_view id) {
  return store::FindGaugeSource(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutGaugeSource(const ctx::Context& c, const domain::GaugeSource& source) {
  return store::PutGaugeSource(store_, c, source);
}

errs::Result<bool> SQLiteTelemetryViews::DeleteGaugeSource(const ctx::Context& c, std::string_view id) {
  return store::DeleteGaugeSource(store_, c, id);
}

errs::Result<std::optional<domain::GaugeSnapshot>> SQLiteTelemetryViews::FindLatestGaugeSnapshot(
    const ctx::Context& c, std::string_view sourceID) {
  return store::FindLatestGaugeSnapshot(store_, c, sourceID);
}

errs::Status SQLiteTelemetryViews::PutGaugeSnapshot(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) {
  return store::PutGaugeSnapshot(store_, c, snapshot);
}

errs::Result<std::vector<domain::GaugeHistoryPoint>> SQLiteTelemetryViews::ListGaugeHistory(
    const ctx::Context& c, const domain::GaugeHistoryFilter& filter) {
  return store::ListGaugeHistory(store_, c, filter);
}

errs::Result<int64_t> SQLiteTelemetryViews::DeleteGaugeHistory(const ctx::Context& c, std::string_view sourceID) {
  return store::DeleteGaugeHistory(store_, c, sourceID);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeHistory(const ctx::Context& c, timex::Time before) {
  return store::PruneGaugeHistory(store_, c, before);
}

errs::Status SQLiteTelemetryViews::PutGaugeAccount(const ctx::Context& c, const domain::GaugeSource& source,
                                                   bool activate) {
  return store::PutGaugeAccount(store_, c, source, activate);
}

errs::Result<std::map<std::string, domain::GaugeSnapshot>> SQLiteTelemetryViews::ListLatestGaugeSnapshots(
    const ctx::Context& c, std::span<const std::string> sourceIDs) {
  return store::ListLatestGaugeSnapshots(store_, c, sourceIDs);
}

errs::Status SQLiteTelemetryViews::PutGaugeReading(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) {
  return store::PutGaugeReading(store_, c, snapshot);
}

errs::Result<std::vector<domain::GaugeActivityPoint>> SQLiteTelemetryViews::ListGaugeActivity(
    const ctx::Context& c, const domain::GaugeActivityFilter& filter) {
  return store::ListGaugeActivity(store_, c, filter);
}

errs::Result<int64_t> SQLiteTelemetryViews::DeleteGaugeActivity(const ctx::Context& c, std::string_view sourceID) {
  return store::DeleteGaugeActivity(store_, c, sourceID);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeActivity(const ctx::Context& c, timex::Time before) {
  return store::PruneGaugeActivity(store_, c, before);
}

errs::Result<std::vector<domain::GaugeAlertRule>> SQLiteTelemetryViews::ListGaugeAlertRules(const ctx::Context& c) {
  return store::ListGaugeAlertRules(store_, c);
}

errs::Result<std::optional<domain::GaugeAlertRule>> SQLiteTelemetryViews::FindGaugeAlertRule(const ctx::Context& c,
                                                                                             std::string_view id) {
  return store::FindGaugeAlertRule(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutGaugeAlertRule(const ctx::Context& c, const domain::GaugeAlertRule& rule) {
  return store::PutGaugeAlertRule(store_, c, rule);
}

errs::Result<bool> SQLiteTelemetryViews::DeleteGaugeAlertRule(const ctx::Context& c, std::string_view id) {
  return store::DeleteGaugeAlertRule(store_, c, id);
}

errs::Result<std::vector<domain::GaugeAlertEvent>> SQLiteTelemetryViews::ListGaugeAlertEvents(
    const ctx::Context& c, const domain::GaugeAlertEventFilter& filter) {
  return store::ListGaugeAlertEvents(store_, c, filter);
}

errs::Status SQLiteTelemetryViews::PutGaugeAlertEvent(const ctx::Context& c, const domain::GaugeAlertEvent& event) {
  return store::PutGaugeAlertEvent(store_, c, event);
}

errs::Result<bool> SQLiteTelemetryViews::UpdateGaugeAlertDelivery(const ctx::Context& c, std::string_view id,
                                                                  std::string_view delivery,
                                                                  const std::optional<timex::Time>& deliveredAt) {
  return store::UpdateGaugeAlertDelivery(store_, c, id, delivery, deliveredAt);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeAlertEvents(const ctx::Context& c, timex::Time before) {
  return store::PruneGaugeAlertEvents(store_, c, before);
}

errs::Result<std::vector<domain::GaugeProjectBudget>> SQLiteTelemetryViews::ListGaugeBudgets(const ctx::Context& c) {
  return store::ListGaugeBudgets(store_, c);
}

errs::Result<std::optional<domain::GaugeProjectBudget>> SQLiteTelemetryViews::FindGaugeBudget(const ctx::Context& c,
                                                                                              std::string_view id) {
  return store::FindGaugeBudget(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutGaugeBudget(const ctx::Context& c, const domain::GaugeProjectBudget& budget) {
  return store::PutGaugeBudget(store_, c, budget);
}

errs::Result<bool> SQLiteTelemetryViews::DeleteGaugeBudget(const ctx::Context& c, std::string_view id) {
  return store::DeleteGaugeBudget(store_, c, id);
}

errs::Result<domain::GaugeProjectSpend> SQLiteTelemetryViews::GaugeProjectSpend(const ctx::Context& c,
                                                                                std::string_view project,
                                                                                timex::Time start, timex::Time end) {
  return store::GaugeProjectSpend(store_, c, project, start, end);
}

errs::Result<std::vector<domain::GaugeScanIndexEntry>> SQLiteTelemetryViews::ListGaugeScanIndex(
    const ctx::Context& c, std::string_view sourceID) {
  return store::ListGaugeScanIndex(store_, c, sourceID);
}

errs::Status SQLiteTelemetryViews::PutGaugeScanIndex(const ctx::Context& c, const domain::GaugeScanIndexEntry& entry) {
  return store::PutGaugeScanIndex(store_, c, entry);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeScanIndex(const ctx::Context& c, timex::Time before) {
  return store::PruneGaugeScanIndex(store_, c, before);
}

errs::Result<std::vector<domain::CentralAnalyticsSatellite>> SQLiteTelemetryViews::ListCentralAnalyticsSatellites(
    const ctx::Context& c) {
  return store::ListCentralAnalyticsSatellites(store_, c);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>> SQLiteTelemetryViews::FindCentralAnalyticsSatellite(
    const ctx::Context& c, std::string_view id) {
  return store::FindCentralAnalyticsSatellite(store_, c, id);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>>
SQLiteTelemetryViews::FindCentralAnalyticsSatelliteByTokenID(const ctx::Context& c, std::string_view tokenID) {
  return store::FindCentralAnalyticsSatelliteByTokenID(store_, c, tokenID);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>>
SQLiteTelemetryViews::PinCentralAnalyticsSatelliteInstallation(const ctx::Context& c, std::string_view satelliteID,
                                                               std::string_view installationID) {
  return store::PinCentralAnalyticsSatelliteInstallation(store_, c, satelliteID, installationID);
}

errs::Status SQLiteTelemetryViews::PutCentralAnalyticsSatellite(const ctx::Context& c,
                                                                const domain::CentralAnalyticsSatellite& satellite) {
  return store::PutCentralAnalyticsSatellite(store_, c, satellite);
}

errs::Result<std::optional<domain::CentralAnalyticsReporting>> SQLiteTelemetryViews::GetCentralAnalyticsReporting(
    const ctx::Context& c) {
  return store::GetCentralAnalyticsReporting(store_, c);
}

errs::Status SQLiteTelemetryViews::PutCentralAnalyticsReporting(const ctx::Context& c,
                                                                const domain::CentralAnalyticsReporting& reporting) {
  return store::PutCentralAnalyticsReporting(store_, c, reporting);
}

errs::Status SQLiteTelemetryViews::DeleteCentralAnalyticsReporting(const ctx::Context& c) {
  return store::DeleteCentralAnalyticsReporting(store_, c);
}

errs::Result<std::optional<domain::CentralAnalyticsCursor>> SQLiteTelemetryViews::GetCentralAnalyticsCursor(
    const ctx::Context& c, std::string_view id) {
  return store::GetCentralAnalyticsCursor(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutCentralAnalyticsCursor(const ctx::Context& c, std::string_view id,
                                                             const domain::CentralAnalyticsCursor& cursor) {
  return store::PutCentralAnalyticsCursor(store_, c, id, cursor);
}

errs::Result<std::vector<domain::UsageEvent>> SQLiteTelemetryViews::ListUsageEventsForExport(
    const ctx::Context& c, const domain::CentralAnalyticsCursor& after, timex::Time before, int64_t limit) {
  return store::ListUsageEventsForExport(store_, c, after, before, limit);
}

errs::Result<int64_t> SQLiteTelemetryViews::CountUsageEventsAfter(const ctx::Context& c,
                                                                  const domain::CentralAnalyticsCursor& after) {
  return store::CountUsageEventsAfter(store_, c, after);
}

errs::Result<FleetUsageWriteCounts> SQLiteTelemetryViews::PutFleetUsageEvents(
    const ctx::Context& c, std::string_view instanceID, std::span<const domain::UsageEvent> events) {
  return store::PutFleetUsageEvents(store_, c, instanceID, events);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneFleetUsage(const ctx::Context& c, timex::Time before) {
  return store::PruneFleetUsage(store_, c, before);
}

errs::Status SQLiteTelemetryViews::UpsertFleetGuardDaily(const ctx::Context& c,
                                                         std::span<const domain::FleetGuardDaily> rows) {
  return store::UpsertFleetGuardDaily(store_, c, rows);
}

errs::Status SQLiteTelemetryViews::UpsertFleetDataProtectionDaily(
    const ctx::Context& c, std::span<const domain::FleetDataProtectionDaily> rows) {
  return store::UpsertFleetDataProtectionDaily(store_, c, rows);
}

errs::Result<domain::CentralAnalyticsGuard> SQLiteTelemetryViews::FleetGuardRollup(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetGuardRollup(store_, c, filter);
}

errs::Result<domain::CentralAnalyticsDataProtection> SQLiteTelemetryViews::FleetDataProtectionRollup(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetDataProtectionRollup(store_, c, filter);
}

errs::Result<domain::UsageSummary> SQLiteTelemetryViews::FleetUsageSummary(const ctx::Context& c,
                                                                           const domain::FleetUsageFilter& filter) {
  return store::FleetUsageSummary(store_, c, filter);
}

errs::Result<FleetUsageLocalitySplit> SQLiteTelemetryViews::FleetUsageLocality(const ctx::Context& c,
                                                                               const domain::FleetUsageFilter& filter) {
  return store::FleetUsageLocality(store_, c, filter);
}

errs::Result<FleetUsageSourceSplit> SQLiteTelemetryViews::FleetUsageBySource(const ctx::Context& c,
                                                                             const domain::FleetUsageFilter& filter) {
  return store::FleetUsageBySource(store_, c, filter);
}

errs::Result<std::vector<domain::CentralAnalyticsDailyBucket>> SQLiteTelemetryViews::FleetUsageDaily(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetUsageDaily(store_, c, filter);
}

errs::Result<std::vector<domain::UsageBreakdownRow>> SQLiteTelemetryViews::FleetUsageBreakdown(
    const ctx::Context& c, const domain::FleetUsageFilter& filter, std::string_view groupBy) {
  return store::FleetUsageBreakdown(store_, c, filter, groupBy);
}

errs::Result<std::map<std::string, domain::CentralAnalyticsInstance>> SQLiteTelemetryViews::FleetUsageInstanceSummaries(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetUsageInstanceSummaries(store_, c, filter);
}

errs::Result<std::optional<timex::Time>> SQLiteTelemetryViews::LatestFleetUsageReceivedAt(const ctx::Context& c) {
  return store::LatestFleetUsageReceivedAt(store_, c);
}

errs::Result<std::vector<domain::FleetUsageDailyRow>> SQLiteTelemetryViews::FleetUsageDailyRows(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetUsageDailyRows(store_, c, filter);
}

errs::Result<std::vector<domain::UsageTaskRow>> SQLiteTelemetryViews::FleetUsageTasks(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetUsageTasks(store_, c, filter);
}

errs::Result<std::vector<domain::FleetRouteUsageRow>> SQLiteTelemetryViews::FleetUsageRouteRows(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetUsageRouteRows(store_, c, filter);
}

errs::Result<std::vector<domain::CentralAnalyticsPerformance>> SQLiteTelemetryViews::FleetUsagePerformance(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return store::FleetUsagePerformance(store_, c, filter);
}

}  // namespace halyx::store
