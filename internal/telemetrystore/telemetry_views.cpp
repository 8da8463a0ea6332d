#include "internal/telemetrystore/telemetry_views.h"

#include "internal/telemetrystore/central_analytics.h"
#include "internal/telemetrystore/fleet_rollups.h"
#include "internal/telemetrystore/gauge_alerts.h"
#include "internal/telemetrystore/gauge_budgets.h"
#include "internal/telemetrystore/gauge_readings.h"
#include "internal/telemetrystore/gauge_sources.h"
#include "internal/telemetrystore/usage_export.h"

namespace halyx::telemetrystore {

errs::Result<std::vector<domain::GaugeSource>> SQLiteTelemetryViews::ListGaugeSources(const ctx::Context& c) {
  return telemetrystore::ListGaugeSources(store_, c);
}

errs::Result<std::optional<domain::GaugeSource>> SQLiteTelemetryViews::FindGaugeSource(const ctx::Context& c,
                                                                                       std::string_view id) {
  return telemetrystore::FindGaugeSource(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutGaugeSource(const ctx::Context& c, const domain::GaugeSource& source) {
  return telemetrystore::PutGaugeSource(store_, c, source);
}

errs::Result<bool> SQLiteTelemetryViews::DeleteGaugeSource(const ctx::Context& c, std::string_view id) {
  return telemetrystore::DeleteGaugeSource(store_, c, id);
}

errs::Result<std::optional<domain::GaugeSnapshot>> SQLiteTelemetryViews::FindLatestGaugeSnapshot(
    const ctx::Context& c, std::string_view sourceID) {
  return telemetrystore::FindLatestGaugeSnapshot(store_, c, sourceID);
}

errs::Status SQLiteTelemetryViews::PutGaugeSnapshot(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) {
  return telemetrystore::PutGaugeSnapshot(store_, c, snapshot);
}

errs::Result<std::vector<domain::GaugeHistoryPoint>> SQLiteTelemetryViews::ListGaugeHistory(
    const ctx::Context& c, const domain::GaugeHistoryFilter& filter) {
  return telemetrystore::ListGaugeHistory(store_, c, filter);
}

errs::Result<int64_t> SQLiteTelemetryViews::DeleteGaugeHistory(const ctx::Context& c, std::string_view sourceID) {
  return telemetrystore::DeleteGaugeHistory(store_, c, sourceID);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeHistory(const ctx::Context& c, timex::Time before) {
  return telemetrystore::PruneGaugeHistory(store_, c, before);
}

errs::Status SQLiteTelemetryViews::PutGaugeAccount(const ctx::Context& c, const domain::GaugeSource& source,
                                                   bool activate) {
  return telemetrystore::PutGaugeAccount(store_, c, source, activate);
}

errs::Result<std::map<std::string, domain::GaugeSnapshot>> SQLiteTelemetryViews::ListLatestGaugeSnapshots(
    const ctx::Context& c, std::span<const std::string> sourceIDs) {
  return telemetrystore::ListLatestGaugeSnapshots(store_, c, sourceIDs);
}

errs::Status SQLiteTelemetryViews::PutGaugeReading(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) {
  return telemetrystore::PutGaugeReading(store_, c, snapshot);
}

errs::Result<std::vector<domain::GaugeActivityPoint>> SQLiteTelemetryViews::ListGaugeActivity(
    const ctx::Context& c, const domain::GaugeActivityFilter& filter) {
  return telemetrystore::ListGaugeActivity(store_, c, filter);
}

errs::Result<int64_t> SQLiteTelemetryViews::DeleteGaugeActivity(const ctx::Context& c, std::string_view sourceID) {
  return telemetrystore::DeleteGaugeActivity(store_, c, sourceID);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeActivity(const ctx::Context& c, timex::Time before) {
  return telemetrystore::PruneGaugeActivity(store_, c, before);
}

errs::Result<std::vector<domain::GaugeAlertRule>> SQLiteTelemetryViews::ListGaugeAlertRules(const ctx::Context& c) {
  return telemetrystore::ListGaugeAlertRules(store_, c);
}

errs::Result<std::optional<domain::GaugeAlertRule>> SQLiteTelemetryViews::FindGaugeAlertRule(const ctx::Context& c,
                                                                                             std::string_view id) {
  return telemetrystore::FindGaugeAlertRule(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutGaugeAlertRule(const ctx::Context& c, const domain::GaugeAlertRule& rule) {
  return telemetrystore::PutGaugeAlertRule(store_, c, rule);
}

errs::Result<bool> SQLiteTelemetryViews::DeleteGaugeAlertRule(const ctx::Context& c, std::string_view id) {
  return telemetrystore::DeleteGaugeAlertRule(store_, c, id);
}

errs::Result<std::vector<domain::GaugeAlertEvent>> SQLiteTelemetryViews::ListGaugeAlertEvents(
    const ctx::Context& c, const domain::GaugeAlertEventFilter& filter) {
  return telemetrystore::ListGaugeAlertEvents(store_, c, filter);
}

errs::Status SQLiteTelemetryViews::PutGaugeAlertEvent(const ctx::Context& c, const domain::GaugeAlertEvent& event) {
  return telemetrystore::PutGaugeAlertEvent(store_, c, event);
}

errs::Result<bool> SQLiteTelemetryViews::UpdateGaugeAlertDelivery(const ctx::Context& c, std::string_view id,
                                                                  std::string_view delivery,
                                                                  const std::optional<timex::Time>& deliveredAt) {
  return telemetrystore::UpdateGaugeAlertDelivery(store_, c, id, delivery, deliveredAt);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeAlertEvents(const ctx::Context& c, timex::Time before) {
  return telemetrystore::PruneGaugeAlertEvents(store_, c, before);
}

errs::Result<std::vector<domain::GaugeProjectBudget>> SQLiteTelemetryViews::ListGaugeBudgets(const ctx::Context& c) {
  return telemetrystore::ListGaugeBudgets(store_, c);
}

errs::Result<std::optional<domain::GaugeProjectBudget>> SQLiteTelemetryViews::FindGaugeBudget(const ctx::Context& c,
                                                                                              std::string_view id) {
  return telemetrystore::FindGaugeBudget(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutGaugeBudget(const ctx::Context& c, const domain::GaugeProjectBudget& budget) {
  return telemetrystore::PutGaugeBudget(store_, c, budget);
}

errs::Result<bool> SQLiteTelemetryViews::DeleteGaugeBudget(const ctx::Context& c, std::string_view id) {
  return telemetrystore::DeleteGaugeBudget(store_, c, id);
}

errs::Result<domain::GaugeProjectSpend> SQLiteTelemetryViews::GaugeProjectSpend(const ctx::Context& c,
                                                                                std::string_view project,
                                                                                timex::Time start, timex::Time end) {
  return telemetrystore::GaugeProjectSpend(store_, c, project, start, end);
}

errs::Result<std::vector<domain::GaugeScanIndexEntry>> SQLiteTelemetryViews::ListGaugeScanIndex(
    const ctx::Context& c, std::string_view sourceID) {
  return telemetrystore::ListGaugeScanIndex(store_, c, sourceID);
}

errs::Status SQLiteTelemetryViews::PutGaugeScanIndex(const ctx::Context& c, const domain::GaugeScanIndexEntry& entry) {
  return telemetrystore::PutGaugeScanIndex(store_, c, entry);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneGaugeScanIndex(const ctx::Context& c, timex::Time before) {
  return telemetrystore::PruneGaugeScanIndex(store_, c, before);
}

errs::Result<std::vector<domain::CentralAnalyticsSatellite>> SQLiteTelemetryViews::ListCentralAnalyticsSatellites(
    const ctx::Context& c) {
  return telemetrystore::ListCentralAnalyticsSatellites(store_, c);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>> SQLiteTelemetryViews::FindCentralAnalyticsSatellite(
    const ctx::Context& c, std::string_view id) {
  return telemetrystore::FindCentralAnalyticsSatellite(store_, c, id);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>>
SQLiteTelemetryViews::FindCentralAnalyticsSatelliteByTokenID(const ctx::Context& c, std::string_view tokenID) {
  return telemetrystore::FindCentralAnalyticsSatelliteByTokenID(store_, c, tokenID);
}

errs::Result<std::optional<domain::CentralAnalyticsSatellite>>
SQLiteTelemetryViews::PinCentralAnalyticsSatelliteInstallation(const ctx::Context& c, std::string_view satelliteID,
                                                               std::string_view installationID) {
  return telemetrystore::PinCentralAnalyticsSatelliteInstallation(store_, c, satelliteID, installationID);
}

errs::Status SQLiteTelemetryViews::PutCentralAnalyticsSatellite(const ctx::Context& c,
                                                                const domain::CentralAnalyticsSatellite& satellite) {
  return telemetrystore::PutCentralAnalyticsSatellite(store_, c, satellite);
}

errs::Result<std::optional<domain::CentralAnalyticsReporting>> SQLiteTelemetryViews::GetCentralAnalyticsReporting(
    const ctx::Context& c) {
  return telemetrystore::GetCentralAnalyticsReporting(store_, c);
}

errs::Status SQLiteTelemetryViews::PutCentralAnalyticsReporting(const ctx::Context& c,
                                                                const domain::CentralAnalyticsReporting& reporting) {
  return telemetrystore::PutCentralAnalyticsReporting(store_, c, reporting);
}

errs::Status SQLiteTelemetryViews::DeleteCentralAnalyticsReporting(const ctx::Context& c) {
  return telemetrystore::DeleteCentralAnalyticsReporting(store_, c);
}

errs::Result<std::optional<domain::CentralAnalyticsCursor>> SQLiteTelemetryViews::GetCentralAnalyticsCursor(
    const ctx::Context& c, std::string_view id) {
  return telemetrystore::GetCentralAnalyticsCursor(store_, c, id);
}

errs::Status SQLiteTelemetryViews::PutCentralAnalyticsCursor(const ctx::Context& c, std::string_view id,
                                                             const domain::CentralAnalyticsCursor& cursor) {
  return telemetrystore::PutCentralAnalyticsCursor(store_, c, id, cursor);
}

errs::Result<std::vector<domain::UsageEvent>> SQLiteTelemetryViews::ListUsageEventsForExport(
    const ctx::Context& c, const domain::CentralAnalyticsCursor& after, timex::Time before, int64_t limit) {
  return telemetrystore::ListUsageEventsForExport(store_, c, after, before, limit);
}

errs::Result<int64_t> SQLiteTelemetryViews::CountUsageEventsAfter(const ctx::Context& c,
                                                                  const domain::CentralAnalyticsCursor& after) {
  return telemetrystore::CountUsageEventsAfter(store_, c, after);
}

errs::Result<FleetUsageWriteCounts> SQLiteTelemetryViews::PutFleetUsageEvents(
    const ctx::Context& c, std::string_view instanceID, std::span<const domain::UsageEvent> events) {
  return telemetrystore::PutFleetUsageEvents(store_, c, instanceID, events);
}

errs::Result<int64_t> SQLiteTelemetryViews::PruneFleetUsage(const ctx::Context& c, timex::Time before) {
  return telemetrystore::PruneFleetUsage(store_, c, before);
}

errs::Status SQLiteTelemetryViews::UpsertFleetGuardDaily(const ctx::Context& c,
                                                         std::span<const domain::FleetGuardDaily> rows) {
  return telemetrystore::UpsertFleetGuardDaily(store_, c, rows);
}

errs::Status SQLiteTelemetryViews::UpsertFleetDataProtectionDaily(
    const ctx::Context& c, std::span<const domain::FleetDataProtectionDaily> rows) {
  return telemetrystore::UpsertFleetDataProtectionDaily(store_, c, rows);
}

errs::Result<domain::CentralAnalyticsGuard> SQLiteTelemetryViews::FleetGuardRollup(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetGuardRollup(store_, c, filter);
}

errs::Result<domain::CentralAnalyticsDataProtection> SQLiteTelemetryViews::FleetDataProtectionRollup(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetDataProtectionRollup(store_, c, filter);
}

errs::Result<domain::UsageSummary> SQLiteTelemetryViews::FleetUsageSummary(const ctx::Context& c,
                                                                           const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageSummary(store_, c, filter);
}

errs::Result<FleetUsageLocalitySplit> SQLiteTelemetryViews::FleetUsageLocality(const ctx::Context& c,
                                                                               const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageLocality(store_, c, filter);
}

errs::Result<FleetUsageSourceSplit> SQLiteTelemetryViews::FleetUsageBySource(const ctx::Context& c,
                                                                             const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageBySource(store_, c, filter);
}

errs::Result<std::vector<domain::CentralAnalyticsDailyBucket>> SQLiteTelemetryViews::FleetUsageDaily(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageDaily(store_, c, filter);
}

errs::Result<std::vector<domain::UsageBreakdownRow>> SQLiteTelemetryViews::FleetUsageBreakdown(
    const ctx::Context& c, const domain::FleetUsageFilter& filter, std::string_view groupBy) {
  return telemetrystore::FleetUsageBreakdown(store_, c, filter, groupBy);
}

errs::Result<std::map<std::string, domain::CentralAnalyticsInstance>> SQLiteTelemetryViews::FleetUsageInstanceSummaries(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageInstanceSummaries(store_, c, filter);
}

errs::Result<std::optional<timex::Time>> SQLiteTelemetryViews::LatestFleetUsageReceivedAt(const ctx::Context& c) {
  return telemetrystore::LatestFleetUsageReceivedAt(store_, c);
}

errs::Result<std::vector<domain::FleetUsageDailyRow>> SQLiteTelemetryViews::FleetUsageDailyRows(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageDailyRows(store_, c, filter);
}

errs::Result<std::vector<domain::UsageTaskRow>> SQLiteTelemetryViews::FleetUsageTasks(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageTasks(store_, c, filter);
}

errs::Result<std::vector<domain::FleetRouteUsageRow>> SQLiteTelemetryViews::FleetUsageRouteRows(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsageRouteRows(store_, c, filter);
}

errs::Result<std::vector<domain::CentralAnalyticsPerformance>> SQLiteTelemetryViews::FleetUsagePerformance(
    const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  return telemetrystore::FleetUsagePerformance(store_, c, filter);
}

}  // namespace halyx::telemetrystore
