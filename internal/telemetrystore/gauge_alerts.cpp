#include "internal/telemetrystore/gauge_alerts.h"

#include "internal/telemetrystore/gauge_sources.h"
#include "internal/store/sql_conditions.h"

namespace halyx::telemetrystore {

namespace {

constexpr std::string_view kGaugeAlertRuleColumns =
    "id, scope, scope_id, trigger_type, threshold, window_seconds, cooldown_seconds, enabled, created_at, updated_at";

constexpr std::string_view kGaugeAlertEventColumns =
    "id, rule_id, account_id, provider_id, trigger_type, scope, scope_id, subject_id, event_state, dedupe_key, "
    "message_key, value, threshold, observed_at, created_at, delivery_state, delivered_at";

sqlite::Value gaugeAlertNumber(const std::optional<double>& v) { return v ? sqlite::Value(*v) : sqlite::Value(); }

errs::Status scanGaugeAlertRule(sqlite::Row& row, domain::GaugeAlertRule& r) {
  std::string created, updated;
  if (auto st = row.scan(r.ID, r.Scope, r.ScopeID, r.Trigger, r.Threshold, r.WindowSeconds, r.CooldownSeconds,
                         r.Enabled, created, updated);
      !st)
    return st;
  auto c = parseSQLiteTime(created);
  if (!c) return errs::fail(errs::wrap(c.error(), "parse Gauge alert rule creation"));
  r.CreatedAt = *c;
  auto u = parseSQLiteTime(updated);
  if (!u) return errs::fail(errs::wrap(u.error(), "parse Gauge alert rule update"));
  r.UpdatedAt = *u;
  return {};
}

errs::Status scanGaugeAlertEvent(sqlite::Row& row, domain::GaugeAlertEvent& e) {
  std::string observed, created;
  std::optional<std::string> delivered;
  if (auto st = row.scan(e.ID, e.RuleID, e.AccountID, e.ProviderID, e.Trigger, e.Scope, e.ScopeID, e.SubjectID,
                         e.State, e.DedupeKey, e.MessageKey, e.Value, e.Threshold, observed, created, e.Delivery,
                         delivered);
      !st)
    return st;
  auto o = parseSQLiteTime(observed);
  if (!o) return errs::fail(errs::wrap(o.error(), "parse Gauge alert observation"));
  e.ObservedAt = *o;
  auto c = parseSQLiteTime(created);
  if (!c) return errs::fail(errs::wrap(c.error(), "parse Gauge alert creation"));
  e.CreatedAt = *c;
  auto d = parseGaugeOptionalTime(delivered);
  if (!d) return errs::fail(errs::wrap(d.error(), "parse Gauge alert delivery"));
  e.DeliveredAt = *d;
  return {};
}

}  // namespace

errs::Result<std::vector<domain::GaugeAlertRule>> ListGaugeAlertRules(const SQLiteStore& s, const ctx::Context& c) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  std::vector<domain::GaugeAlertRule> out;
  auto st = (*db)->query(c, fmt::format("SELECT {} FROM gauge_alert_rules ORDER BY created_at ASC, id ASC", kGaugeAlertRuleColumns),
                         sqlite::Args{}, [&](sqlite::Row& row) -> errs::Status {
                           domain::GaugeAlertRule r;
                           if (auto s1 = scanGaugeAlertRule(row, r); !s1) return s1;
                           out.push_back(std::move(r));
                           return {};
                         });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Result<std::optional<domain::GaugeAlertRule>> FindGaugeAlertRule(const SQLiteStore& s, const ctx::Context& c,
                                                                       std::string_view id) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::GaugeAlertRule r;
  auto found = (*db)->query_row(c, fmt::format("SELECT {} FROM gauge_alert_rules WHERE id = ?", kGaugeAlertRuleColumns), {id},
                                [&](sqlite::Row& row) { return scanGaugeAlertRule(row, r); });
  if (!found) return errs::fail(found.error());
  if (!*found) return std::optional<domain::GaugeAlertRule>();
  return std::optional<domain::GaugeAlertRule>(std::move(r));
}

errs::Status PutGaugeAlertRule(SQLiteStore& s, const ctx::Context& c, const domain::GaugeAlertRule& r) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto res = (*db)->exec(
      c,
      "INSERT INTO gauge_alert_rules (id, scope, scope_id, trigger_type, threshold, window_seconds, cooldown_seconds, "
      "enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET scope = excluded.scope, scope_id = excluded.scope_id, "
      "trigger_type = excluded.trigger_type, threshold = excluded.threshold, window_seconds = excluded.window_seconds, "
      "cooldown_seconds = excluded.cooldown_seconds, enabled = excluded.enabled, updated_at = excluded.updated_at",
      {r.ID, r.Scope, r.ScopeID, r.Trigger, gaugeAlertNumber(r.Threshold), r.WindowSeconds, r.CooldownSeconds,
       r.Enabled, sqliteTime(r.CreatedAt), sqliteTime(r.UpdatedAt)});
  if (!res) return errs::fail(res.error());
  return {};
}

errs::Result<bool> DeleteGaugeAlertRule(SQLiteStore& s, const ctx::Context& c, std::string_view id) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, "DELETE FROM gauge_alert_rules WHERE id = ?", {id});
  if (!r) return errs::fail(r.error());
  return r->rows_affected > 0;
}

errs::Result<std::vector<domain::GaugeAlertEvent>> ListGaugeAlertEvents(const SQLiteStore& s, const ctx::Context& c,
                                                                        const domain::GaugeAlertEventFilter& f) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  SQLConditions where;
  where.equal("id", f.EventID);
  where.equal("rule_id", f.RuleID);
  where.equal("account_id", f.AccountID);
  where.equal("provider_id", f.ProviderID);
  where.equal("event_state", f.State);
  where.equal("delivery_state", f.Delivery);
  where.equal("dedupe_key", f.DedupeKey);
  if (!f.After.is_zero()) where.add("created_at >= ?", {sqliteTime(f.After)});
  if (!f.Before.is_zero()) where.add("created_at <= ?", {sqliteTime(f.Before)});
  std::string sql = fmt::format("SELECT {} FROM gauge_alert_events{} ORDER BY created_at DESC, id ASC",
                                kGaugeAlertEventColumns, where.where());
  sqlite::Args args = std::move(where.args);
  appendSQLPage(sql, args, f.Limit, f.Offset);
  std::vector<domain::GaugeAlertEvent> out;
  auto st = (*db)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    domain::GaugeAlertEvent e;
    if (auto s1 = scanGaugeAlertEvent(row, e); !s1) return s1;
    out.push_back(std::move(e));
    return {};
  });
  if (!st) return errs::fail(st.error());
  return out;
}

errs::Status PutGaugeAlertEvent(SQLiteStore& s, const ctx::Context& c, const domain::GaugeAlertEvent& e) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(
      c,
      fmt::format("INSERT INTO gauge_alert_events ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  kGaugeAlertEventColumns),
      {e.ID, e.RuleID, e.AccountID, e.ProviderID, e.Trigger, e.Scope, e.ScopeID, e.SubjectID, e.State, e.DedupeKey,
       e.MessageKey, gaugeAlertNumber(e.Value), gaugeAlertNumber(e.Threshold), sqliteTime(e.ObservedAt),
       sqliteTime(e.CreatedAt), e.Delivery, sqliteOptionalTime(e.DeliveredAt)});
  if (!r) return errs::fail(r.error());
  return {};
}

errs::Result<bool> UpdateGaugeAlertDelivery(SQLiteStore& s, const ctx::Context& c, std::string_view id,
                                            std::string_view delivery, const std::optional<timex::Time>& deliveredAt) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, "UPDATE gauge_alert_events SET delivery_state = ?, delivered_at = ? WHERE id = ?",
                       {delivery, sqliteOptionalTime(deliveredAt), id});
  if (!r) return errs::fail(r.error());
  return r->rows_affected > 0;
}

errs::Result<int64_t> PruneGaugeAlertEvents(SQLiteStore& s, const ctx::Context& c, timex::Time before) {
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  auto r = (*db)->exec(c, "DELETE FROM gauge_alert_events WHERE created_at < ?", {sqliteTime(before)});
  if (!r) return errs::fail(r.error());
  return r->rows_affected;
}

}  // namespace halyx::telemetrystore
