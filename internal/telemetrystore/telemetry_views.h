// The narrow views of the gauge, central-analytics and fleet records for the
// components that use them: the gauge core holds a GaugeStore and asks it for
// the other gauge views, the fleet analytics reporter and collector hold the
// central-analytics, export and fleet views. One SQLiteTelemetryViews object
// answers all of them over one open store; `as<View>(view)` (interfaces.h)
// finds another view on the same object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/central_analytics_records.h"
#include "internal/domain/gauge_records.h"
#include "internal/domain/telemetry_records.h"
#include "internal/domain/usage.h"
#include "internal/errs/errs.h"
#include "internal/telemetrystore/fleet_usage_events.h"
#include "internal/telemetrystore/fleet_usage_queries.h"
#include "internal/store/interfaces.h"
#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

// ---- gauges

class GaugeStore {
 public:
  virtual ~GaugeStore() = default;
  virtual errs::Result<std::vector<domain::GaugeSource>> ListGaugeSources(const ctx::Context& c) = 0;
  virtual errs::Result<std::optional<domain::GaugeSource>> FindGaugeSource(const ctx::Context& c,
                                                                           std::string_view id) = 0;
  virtual errs::Status PutGaugeSource(const ctx::Context& c, const domain::GaugeSource& source) = 0;
  virtual errs::Result<bool> DeleteGaugeSource(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::GaugeSnapshot>> FindLatestGaugeSnapshot(const ctx::Context& c,
                                                                                     std::string_view sourceID) = 0;
  virtual errs::Status PutGaugeSnapshot(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) = 0;
  virtual errs::Result<std::vector<domain::GaugeHistoryPoint>> ListGaugeHistory(
      const ctx::Context& c, const domain::GaugeHistoryFilter& filter) = 0;
  virtual errs::Result<int64_t> DeleteGaugeHistory(const ctx::Context& c, std::string_view sourceID) = 0;
  virtual errs::Result<int64_t> PruneGaugeHistory(const ctx::Context& c, timex::Time before) = 0;
};

class GaugeAccountStore {
 public:
  virtual ~GaugeAccountStore() = default;
  virtual errs::Status PutGaugeAccount(const ctx::Context& c, const domain::GaugeSource& source, bool activate) = 0;
};

class GaugeLatestSnapshotStore {
 public:
  virtual ~GaugeLatestSnapshotStore() = default;
  virtual errs::Result<std::map<std::string, domain::GaugeSnapshot>> ListLatestGaugeSnapshots(
      const ctx::Context& c, std::span<const std::string> sourceIDs) = 0;
};

class GaugeActivityStore {
 public:
  virtual ~GaugeActivityStore() = default;
  virtual errs::Status PutGaugeReading(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) = 0;
  virtual errs::Result<std::vector<domain::GaugeActivityPoint>> ListGaugeActivity(
      const ctx::Context& c, const domain::GaugeActivityFilter& filter) = 0;
  virtual errs::Result<int64_t> DeleteGaugeActivity(const ctx::Context& c, std::string_view sourceID) = 0;
  virtual errs::Result<int64_t> PruneGaugeActivity(const ctx::Context& c, timex::Time before) = 0;
};

class GaugeAlertStore {
 public:
  virtual ~GaugeAlertStore() = default;
  virtual errs::Result<std::vector<domain::GaugeAlertRule>> ListGaugeAlertRules(const ctx::Context& c) = 0;
  virtual errs::Result<std::optional<domain::GaugeAlertRule>> FindGaugeAlertRule(const ctx::Context& c,
                                                                                 std::string_view id) = 0;
  virtual errs::Status PutGaugeAlertRule(const ctx::Context& c, const domain::GaugeAlertRule& rule) = 0;
  virtual errs::Result<bool> DeleteGaugeAlertRule(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::vector<domain::GaugeAlertEvent>> ListGaugeAlertEvents(
      const ctx::Context& c, const domain::GaugeAlertEventFilter& filter) = 0;
  virtual errs::Status PutGaugeAlertEvent(const ctx::Context& c, const domain::GaugeAlertEvent& event) = 0;
  virtual errs::Result<bool> UpdateGaugeAlertDelivery(const ctx::Context& c, std::string_view id,
                                                      std::string_view delivery,
                                                      const std::optional<timex::Time>& deliveredAt) = 0;
  virtual errs::Result<int64_t> PruneGaugeAlertEvents(const ctx::Context& c, timex::Time before) = 0;
};

class GaugeBudgetStore {
 public:
  virtual ~GaugeBudgetStore() = default;
  virtual errs::Result<std::vector<domain::GaugeProjectBudget>> ListGaugeBudgets(const ctx::Context& c) = 0;
  virtual errs::Result<std::optional<domain::GaugeProjectBudget>> FindGaugeBudget(const ctx::Context& c,
                                                                                  std::string_view id) = 0;
  virtual errs::Status PutGaugeBudget(const ctx::Context& c, const domain::GaugeProjectBudget& budget) = 0;
  virtual errs::Result<bool> DeleteGaugeBudget(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<domain::GaugeProjectSpend> GaugeProjectSpend(const ctx::Context& c, std::string_view project,
                                                                    timex::Time start, timex::Time end) = 0;
};

class GaugeScanIndexStore {
 public:
  virtual ~GaugeScanIndexStore() = default;
  virtual errs::Result<std::vector<domain::GaugeScanIndexEntry>> ListGaugeScanIndex(const ctx::Context& c,
                                                                                    std::string_view sourceID) = 0;
  virtual errs::Status PutGaugeScanIndex(const ctx::Context& c, const domain::GaugeScanIndexEntry& entry) = 0;
  virtual errs::Result<int64_t> PruneGaugeScanIndex(const ctx::Context& c, timex::Time before) = 0;
};

// ---- central analytics and fleet usage

class CentralAnalyticsStore {
 public:
  virtual ~CentralAnalyticsStore() = default;
  virtual errs::Result<std::vector<domain::CentralAnalyticsSatellite>> ListCentralAnalyticsSatellites(
      const ctx::Context& c) = 0;
  virtual errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatellite(
      const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatelliteByTokenID(
      const ctx::Context& c, std::string_view tokenID) = 0;
  virtual errs::Result<std::optional<domain::CentralAnalyticsSatellite>> PinCentralAnalyticsSatelliteInstallation(
      const ctx::Context& c, std::string_view satelliteID, std::string_view installationID) = 0;
  virtual errs::Status PutCentralAnalyticsSatellite(const ctx::Context& c,
                                                    const domain::CentralAnalyticsSatellite& satellite) = 0;
  virtual errs::Result<std::optional<domain::CentralAnalyticsReporting>> GetCentralAnalyticsReporting(
      const ctx::Context& c) = 0;
  virtual errs::Status PutCentralAnalyticsReporting(const ctx::Context& c,
                                                    const domain::CentralAnalyticsReporting& reporting) = 0;
  virtual errs::Status DeleteCentralAnalyticsReporting(const ctx::Context& c) = 0;
  virtual errs::Result<std::optional<domain::CentralAnalyticsCursor>> GetCentralAnalyticsCursor(
      const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status PutCentralAnalyticsCursor(const ctx::Context& c, std::string_view id,
                                                 const domain::CentralAnalyticsCursor& cursor) = 0;
};

class UsageExportReader {
 public:
  virtual ~UsageExportReader() = default;
  virtual errs::Result<std::vector<domain::UsageEvent>> ListUsageEventsForExport(
      const ctx::Context& c, const domain::CentralAnalyticsCursor& after, timex::Time before, int64_t limit) = 0;
  virtual errs::Result<int64_t> CountUsageEventsAfter(const ctx::Context& c,
                                                      const domain::CentralAnalyticsCursor& after) = 0;
};

class FleetUsageStore {
 public:
  virtual ~FleetUsageStore() = default;
  virtual errs::Result<FleetUsageWriteCounts> PutFleetUsageEvents(const ctx::Context& c, std::string_view instanceID,
                                                                  std::span<const domain::UsageEvent> events) = 0;
  virtual errs::Result<int64_t> PruneFleetUsage(const ctx::Context& c, timex::Time before) = 0;
  virtual errs::Status UpsertFleetGuardDaily(const ctx::Context& c, std::span<const domain::FleetGuardDaily> rows) = 0;
  virtual errs::Status UpsertFleetDataProtectionDaily(const ctx::Context& c,
                                                      std::span<const domain::FleetDataProtectionDaily> rows) = 0;
  virtual errs::Result<domain::CentralAnalyticsGuard> FleetGuardRollup(const ctx::Context& c,
                                                                       const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<domain::CentralAnalyticsDataProtection> FleetDataProtectionRollup(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<domain::UsageSummary> FleetUsageSummary(const ctx::Context& c,
                                                               const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<FleetUsageLocalitySplit> FleetUsageLocality(const ctx::Context& c,
                                                                   const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<FleetUsageSourceSplit> FleetUsageBySource(const ctx::Context& c,
                                                                 const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<std::vector<domain::CentralAnalyticsDailyBucket>> FleetUsageDaily(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<std::vector<domain::UsageBreakdownRow>> FleetUsageBreakdown(
      const ctx::Context& c, const domain::FleetUsageFilter& filter, std::string_view groupBy) = 0;
  virtual errs::Result<std::map<std::string, domain::CentralAnalyticsInstance>> FleetUsageInstanceSummaries(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<std::optional<timex::Time>> LatestFleetUsageReceivedAt(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::FleetUsageDailyRow>> FleetUsageDailyRows(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) = 0;
  virtual errs::Result<std::vector<domain::UsageTaskRow>> FleetUsageTasks(const ctx::Context& c,
                                                                          const domain::FleetUsageFilter& filter) = 0;
};

class FleetRouteUsageReader {
 public:
  virtual ~FleetRouteUsageReader() = default;
  virtual errs::Result<std::vector<domain::FleetRouteUsageRow>> FleetUsageRouteRows(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) = 0;
};

class FleetPerformanceReader {
 public:
  virtual ~FleetPerformanceReader() = default;
  virtual errs::Result<std::vector<domain::CentralAnalyticsPerformance>> FleetUsagePerformance(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) = 0;
};

// Every view above over one open store (a handle: it shares the store's
// database, clock and telemetry write slot).
class SQLiteTelemetryViews final : public GaugeStore,
                                   public GaugeAccountStore,
                                   public GaugeLatestSnapshotStore,
                                   public GaugeActivityStore,
                                   public GaugeAlertStore,
                                   public GaugeBudgetStore,
                                   public GaugeScanIndexStore,
                                   public CentralAnalyticsStore,
                                   public UsageExportReader,
                                   public FleetUsageStore,
                                   public FleetRouteUsageReader,
                                   public FleetPerformanceReader {
 public:
  explicit SQLiteTelemetryViews(SQLiteStore store) : store_(std::move(store)) {}

  errs::Result<std::vector<domain::GaugeSource>> ListGaugeSources(const ctx::Context& c) override;
  errs::Result<std::optional<domain::GaugeSource>> FindGaugeSource(const ctx::Context& c, std::string_view id) override;
  errs::Status PutGaugeSource(const ctx::Context& c, const domain::GaugeSource& source) override;
  errs::Result<bool> DeleteGaugeSource(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::optional<domain::GaugeSnapshot>> FindLatestGaugeSnapshot(const ctx::Context& c,
                                                                             std::string_view sourceID) override;
  errs::Status PutGaugeSnapshot(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) override;
  errs::Result<std::vector<domain::GaugeHistoryPoint>> ListGaugeHistory(
      const ctx::Context& c, const domain::GaugeHistoryFilter& filter) override;
  errs::Result<int64_t> DeleteGaugeHistory(const ctx::Context& c, std::string_view sourceID) override;
  errs::Result<int64_t> PruneGaugeHistory(const ctx::Context& c, timex::Time before) override;

  errs::Status PutGaugeAccount(const ctx::Context& c, const domain::GaugeSource& source, bool activate) override;
  errs::Result<std::map<std::string, domain::GaugeSnapshot>> ListLatestGaugeSnapshots(
      const ctx::Context& c, std::span<const std::string> sourceIDs) override;

  errs::Status PutGaugeReading(const ctx::Context& c, const domain::GaugeSnapshot& snapshot) override;
  errs::Result<std::vector<domain::GaugeActivityPoint>> ListGaugeActivity(
      const ctx::Context& c, const domain::GaugeActivityFilter& filter) override;
  errs::Result<int64_t> DeleteGaugeActivity(const ctx::Context& c, std::string_view sourceID) override;
  errs::Result<int64_t> PruneGaugeActivity(const ctx::Context& c, timex::Time before) override;

  errs::Result<std::vector<domain::GaugeAlertRule>> ListGaugeAlertRules(const ctx::Context& c) override;
  errs::Result<std::optional<domain::GaugeAlertRule>> FindGaugeAlertRule(const ctx::Context& c,
                                                                         std::string_view id) override;
  errs::Status PutGaugeAlertRule(const ctx::Context& c, const domain::GaugeAlertRule& rule) override;
  errs::Result<bool> DeleteGaugeAlertRule(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::vector<domain::GaugeAlertEvent>> ListGaugeAlertEvents(
      const ctx::Context& c, const domain::GaugeAlertEventFilter& filter) override;
  errs::Status PutGaugeAlertEvent(const ctx::Context& c, const domain::GaugeAlertEvent& event) override;
  errs::Result<bool> UpdateGaugeAlertDelivery(const ctx::Context& c, std::string_view id, std::string_view delivery,
                                              const std::optional<timex::Time>& deliveredAt) override;
  errs::Result<int64_t> PruneGaugeAlertEvents(const ctx::Context& c, timex::Time before) override;

  errs::Result<std::vector<domain::GaugeProjectBudget>> ListGaugeBudgets(const ctx::Context& c) override;
  errs::Result<std::optional<domain::GaugeProjectBudget>> FindGaugeBudget(const ctx::Context& c,
                                                                          std::string_view id) override;
  errs::Status PutGaugeBudget(const ctx::Context& c, const domain::GaugeProjectBudget& budget) override;
  errs::Result<bool> DeleteGaugeBudget(const ctx::Context& c, std::string_view id) override;
  errs::Result<domain::GaugeProjectSpend> GaugeProjectSpend(const ctx::Context& c, std::string_view project,
                                                            timex::Time start, timex::Time end) override;

  errs::Result<std::vector<domain::GaugeScanIndexEntry>> ListGaugeScanIndex(const ctx::Context& c,
                                                                            std::string_view sourceID) override;
  errs::Status PutGaugeScanIndex(const ctx::Context& c, const domain::GaugeScanIndexEntry& entry) override;
  errs::Result<int64_t> PruneGaugeScanIndex(const ctx::Context& c, timex::Time before) override;

  errs::Result<std::vector<domain::CentralAnalyticsSatellite>> ListCentralAnalyticsSatellites(
      const ctx::Context& c) override;
  errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatellite(
      const ctx::Context& c, std::string_view id) override;
  errs::Result<std::optional<domain::CentralAnalyticsSatellite>> FindCentralAnalyticsSatelliteByTokenID(
      const ctx::Context& c, std::string_view tokenID) override;
  errs::Result<std::optional<domain::CentralAnalyticsSatellite>> PinCentralAnalyticsSatelliteInstallation(
      const ctx::Context& c, std::string_view satelliteID, std::string_view installationID) override;
  errs::Status PutCentralAnalyticsSatellite(const ctx::Context& c,
                                            const domain::CentralAnalyticsSatellite& satellite) override;
  errs::Result<std::optional<domain::CentralAnalyticsReporting>> GetCentralAnalyticsReporting(
      const ctx::Context& c) override;
  errs::Status PutCentralAnalyticsReporting(const ctx::Context& c,
                                            const domain::CentralAnalyticsReporting& reporting) override;
  errs::Status DeleteCentralAnalyticsReporting(const ctx::Context& c) override;
  errs::Result<std::optional<domain::CentralAnalyticsCursor>> GetCentralAnalyticsCursor(const ctx::Context& c,
                                                                                        std::string_view id) override;
  errs::Status PutCentralAnalyticsCursor(const ctx::Context& c, std::string_view id,
                                         const domain::CentralAnalyticsCursor& cursor) override;

  errs::Result<std::vector<domain::UsageEvent>> ListUsageEventsForExport(const ctx::Context& c,
                                                                         const domain::CentralAnalyticsCursor& after,
                                                                         timex::Time before, int64_t limit) override;
  errs::Result<int64_t> CountUsageEventsAfter(const ctx::Context& c,
                                              const domain::CentralAnalyticsCursor& after) override;

  errs::Result<FleetUsageWriteCounts> PutFleetUsageEvents(const ctx::Context& c, std::string_view instanceID,
                                                          std::span<const domain::UsageEvent> events) override;
  errs::Result<int64_t> PruneFleetUsage(const ctx::Context& c, timex::Time before) override;
  errs::Status UpsertFleetGuardDaily(const ctx::Context& c, std::span<const domain::FleetGuardDaily> rows) override;
  errs::Status UpsertFleetDataProtectionDaily(const ctx::Context& c,
                                              std::span<const domain::FleetDataProtectionDaily> rows) override;
  errs::Result<domain::CentralAnalyticsGuard> FleetGuardRollup(const ctx::Context& c,
                                                               const domain::FleetUsageFilter& filter) override;
  errs::Result<domain::CentralAnalyticsDataProtection> FleetDataProtectionRollup(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) override;
  errs::Result<domain::UsageSummary> FleetUsageSummary(const ctx::Context& c,
                                                       const domain::FleetUsageFilter& filter) override;
  errs::Result<FleetUsageLocalitySplit> FleetUsageLocality(const ctx::Context& c,
                                                           const domain::FleetUsageFilter& filter) override;
  errs::Result<FleetUsageSourceSplit> FleetUsageBySource(const ctx::Context& c,
                                                         const domain::FleetUsageFilter& filter) override;
  errs::Result<std::vector<domain::CentralAnalyticsDailyBucket>> FleetUsageDaily(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) override;
  errs::Result<std::vector<domain::UsageBreakdownRow>> FleetUsageBreakdown(const ctx::Context& c,
                                                                           const domain::FleetUsageFilter& filter,
                                                                           std::string_view groupBy) override;
  errs::Result<std::map<std::string, domain::CentralAnalyticsInstance>> FleetUsageInstanceSummaries(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) override;
  errs::Result<std::optional<timex::Time>> LatestFleetUsageReceivedAt(const ctx::Context& c) override;
  errs::Result<std::vector<domain::FleetUsageDailyRow>> FleetUsageDailyRows(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) override;
  errs::Result<std::vector<domain::UsageTaskRow>> FleetUsageTasks(const ctx::Context& c,
                                                                  const domain::FleetUsageFilter& filter) override;
  errs::Result<std::vector<domain::FleetRouteUsageRow>> FleetUsageRouteRows(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) override;
  errs::Result<std::vector<domain::CentralAnalyticsPerformance>> FleetUsagePerformance(
      const ctx::Context& c, const domain::FleetUsageFilter& filter) override;

 private:
  SQLiteStore store_;
};

}  // namespace halyx::telemetrystore
