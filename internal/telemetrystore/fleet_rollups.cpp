#include "internal/telemetrystore/fleet_rollups.h"

#include <algorithm>
#include <limits>

#include "internal/telemetrystore/fleet_internal.h"
#include "internal/store/sql_conditions.h"
#include "internal/telemetrystore/telemetry_write_guard.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

// The other enrolments of the row's machine: satellites with the same
// non-empty installation id as the satellite named by the row's instance.
constexpr std::string_view kFleetSiblingEnrolments =
    "instance_id <> ? AND instance_id IN (SELECT other.id FROM central_analytics_satellites other "
    "JOIN central_analytics_satellites me ON me.installation_id = other.installation_id "
    "WHERE me.id = ? AND me.installation_id <> '')";

bool fleetBlank(std::string_view s) { return textfmt::trim_space(s).empty(); }

// Writes a report's daily rows in one telemetry transaction: each row first
// removes the same day of the other enrolments of its machine, then takes its
// own place. kind names the rows in the errors.
template <class Row, class SiblingArgs, class UpsertArgs>
errs::Status upsertFleetDailyRows(SQLiteStore& s, const ctx::Context& c, std::span<const Row> rows,
                                  std::string_view kind, const std::string& deleteSiblings, std::string_view upsert,
                                  SiblingArgs siblingArgs, UpsertArgs upsertArgs) {
  if (rows.empty()) return {};
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  if (auto st = s.acquireTelemetryWrite(c); !st) return st;
  TelemetryWriteGuard slot(s);
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), fmt::format("begin sqlite fleet {} transaction", kind)));
  const std::string now = sqliteTime(s.now());
  for (const auto& row : rows) {
    if (fleetBlank(row.InstanceID) || fleetBlank(row.Day))
      return errs::fail(errs::errorf("{}: {} daily rows require instance id and day", ErrUsageEventInvalid, kind));
    auto r = tx->exec(c, deleteSiblings, siblingArgs(row));
    if (!r) return errs::fail(r.error());
    r = tx->exec(c, upsert, upsertArgs(row, now));
    if (!r) return errs::fail(r.error());
  }
  return tx->commit(c);
}

// The rows of a map, in the order of their keys.
template <class Row>
std::vector<Row> fleetRowsInKeyOrder(std::map<std::string, Row> rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace

int64_t saturatingAddInt64(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::pair<std::string, sqlite::Args> fleetRollupScopeSQL(const domain::FleetUsageFilter& f) {
  SQLConditions where;
  if (!f.FromDay.empty()) where.add("day >= ?", {f.FromDay});
  if (!f.ToDay.empty()) where.add("day <= ?", {f.ToDay});
  where.equal("instance_id", f.InstanceID);
  if (f.InstanceIDs) {
    if (f.InstanceIDs->empty()) {
      where.add("1 = 0");
    } else {
      std::string marks;
      for (const auto& id : *f.InstanceIDs) {
        marks += marks.empty() ? "?" : ",?";
        where.args.emplace_back(id);
      }
      where.conditions.push_back("instance_id IN (" + marks + ")");
    }
  }
  return {where.where(), std::move(where.args)};
}

std::vector<domain::CentralAnalyticsGuardRow> sortedGuardRows(
    std::map<std::string, domain::CentralAnalyticsGuardRow> rows) {
  auto out = fleetRowsInKeyOrder(std::move(rows));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Blocked != b.Blocked) return a.Blocked > b.Blocked;
    if (a.WouldBe != b.WouldBe) return a.WouldBe > b.WouldBe;
    return a.Key < b.Key;
  });
  return out;
}

std::vector<domain::CentralAnalyticsDataProtectionRow> sortedDataProtectionRows(
    std::map<std::string, domain::CentralAnalyticsDataProtectionRow> rows) {
  auto out = fleetRowsInKeyOrder(std::move(rows));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Detected != b.Detected) return a.Detected > b.Detected;
    return a.Key < b.Key;
  });
  return out;
}

std::vector<domain::CentralAnalyticsDataProtectionDay> sortedDataProtectionDays(
    std::map<std::string, domain::CentralAnalyticsDataProtectionDay> days) {
  // The map already holds its days in byte order.
  return fleetRowsInKeyOrder(std::move(days));
}

errs::Status UpsertFleetGuardDaily(SQLiteStore& s, const ctx::Context& c,
                                   std::span<const domain::FleetGuardDaily> rows) {
  return upsertFleetDailyRows(
      s, c, rows, "guard",
      fmt::format("DELETE FROM central_analytics_guard_daily WHERE day = ? AND rule = ? AND {}", kFleetSiblingEnrolments),
      "INSERT INTO central_analytics_guard_daily (instance_id, day, rule, blocked, would_be, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(instance_id, day, rule) DO UPDATE SET "
      "blocked = excluded.blocked, would_be = excluded.would_be, updated_at = excluded.updated_at",
      [](const domain::FleetGuardDaily& row) {
        return sqlite::Args{row.Day, row.Rule, row.InstanceID, row.InstanceID};
      },
      [](const domain::FleetGuardDaily& row, const std::string& now) {
        return sqlite::Args{row.InstanceID, row.Day, row.Rule, row.Blocked, row.WouldBe, now};
      });
}

errs::Status UpsertFleetDataProtectionDaily(SQLiteStore& s, const ctx::Context& c,
                                            std::span<const domain::FleetDataProtectionDaily> rows) {
  return upsertFleetDailyRows(
      s, c, rows, "data protection",
      fmt::format("DELETE FROM central_analytics_data_protection_daily WHERE day = ? AND {}", kFleetSiblingEnrolments),
      "INSERT INTO central_analytics_data_protection_daily (instance_id, day, checked, detected, "
      "protected, blocked, redactions, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(instance_id, day) DO UPDATE SET checked = excluded.checked, "
      "detected = excluded.detected, protected = excluded.protected, blocked = excluded.blocked, "
      "redactions = excluded.redactions, updated_at = excluded.updated_at",
      [](const domain::FleetDataProtectionDaily& row) {
        return sqlite::Args{row.Day, row.InstanceID, row.InstanceID};
      },
      [](const domain::FleetDataProtectionDaily& row, const std::string& now) {
        return sqlite::Args{row.InstanceID, row.Day,     row.Checked,    row.Detected,
                            row.Protected,  row.Blocked, row.Redactions, now};
      });
}

errs::Result<domain::CentralAnalyticsGuard> FleetGuardRollup(const SQLiteStore& s, const ctx::Context& c,
                                                            const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetRollupScopeSQL(filter);
  domain::CentralAnalyticsGuard out;
  std::map<std::string, domain::CentralAnalyticsGuardRow> byRule, byInstance;
  auto add = [](std::map<std::string, domain::CentralAnalyticsGuardRow>& rows, const std::string& key,
                int64_t blocked, int64_t wouldBe) {
    auto [it, fresh] = rows.try_emplace(key);
    it->second.Key = key;
    it->second.Blocked = fleetinternal::wrappingAdd(it->second.Blocked, blocked);
    it->second.WouldBe = fleetinternal::wrappingAdd(it->second.WouldBe, wouldBe);
  };
  auto st = (*db)->query(
      c,
      fmt::format("SELECT instance_id, rule, COALESCE(SUM(blocked), 0), COALESCE(SUM(would_be), 0) "
                  "FROM central_analytics_guard_daily{} GROUP BY instance_id, rule",
                  clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        std::string instance, rule;
        int64_t blocked = 0, wouldBe = 0;
        if (auto s1 = row.scan(instance, rule, blocked, wouldBe); !s1) return s1;
        out.Blocked = fleetinternal::wrappingAdd(out.Blocked, blocked);
        out.WouldBe = fleetinternal::wrappingAdd(out.WouldBe, wouldBe);
        add(byRule, rule, blocked, wouldBe);
        add(byInstance, instance, blocked, wouldBe);
        return {};
      });
  if (!st) return errs::fail(st.error());
  out.ByRule = sortedGuardRows(std::move(byRule));
  out.ByInstance = sortedGuardRows(std::move(byInstance));
  return out;
}

errs::Result<domain::CentralAnalyticsDataProtection> FleetDataProtectionRollup(
    const SQLiteStore& s, const ctx::Context& c, const domain::FleetUsageFilter& filter) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto [clause, args] = fleetRollupScopeSQL(filter);
  domain::CentralAnalyticsDataProtection out;
  std::map<std::string, domain::CentralAnalyticsDataProtectionRow> byInstance;
  std::map<std::string, domain::CentralAnalyticsDataProtectionDay> byDay;
  auto add = [](auto& into, const domain::FleetDataProtectionDaily& r) {
    into.Checked = saturatingAddInt64(into.Checked, r.Checked);
    into.Detected = saturatingAddInt64(into.Detected, r.Detected);
    into.Protected = saturatingAddInt64(into.Protected, r.Protected);
    into.Blocked = saturatingAddInt64(into.Blocked, r.Blocked);
    into.Redactions = saturatingAddInt64(into.Redactions, r.Redactions);
  };
  auto st = (*db)->query(
      c,
      fmt::format("SELECT instance_id, day, checked, detected, protected, blocked, redactions "
                  "FROM central_analytics_data_protection_daily{}",
                  clause),
      args, [&](sqlite::Row& row) -> errs::Status {
        domain::FleetDataProtectionDaily r;
        if (auto s1 = row.scan(r.InstanceID, r.Day, r.Checked, r.Detected, r.Protected, r.Blocked, r.Redactions); !s1)
          return s1;
        add(out, r);
        auto [inst, newInst] = byInstance.try_emplace(r.InstanceID);
        inst->second.Key = r.InstanceID;
        add(inst->second, r);
        auto [day, newDay] = byDay.try_emplace(r.Day);
        day->second.Day = r.Day;
        add(day->second, r);
        return {};
      });
  if (!st) return errs::fail(st.error());
  out.ByInstance = sortedDataProtectionRows(std::move(byInstance));
  out.Daily = sortedDataProtectionDays(std::move(byDay));
  return out;
}

}  // namespace halyx::telemetrystore
