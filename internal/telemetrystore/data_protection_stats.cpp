#include "internal/telemetrystore/data_protection_stats.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/telemetrystore/telemetry_write_guard.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::telemetrystore {

namespace {

bool findings(std::string_view outcome) {
  return outcome == "blocked" || outcome == "original_forwarded" || outcome == "redacted_forwarded";
}

bool valid_outcome(std::string_view outcome) {
  return outcome == "clean" || outcome == "incomplete" || findings(outcome);
}

// A calendar date written exactly "YYYY-MM-DD".
bool valid_day(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (day[i] < '0' || day[i] > '9') return false;
  int year = std::stoi(std::string(day.substr(0, 4)));
  int month = std::stoi(std::string(day.substr(5, 2)));
  int dom = std::stoi(std::string(day.substr(8, 2)));
  if (month < 1 || month > 12 || dom < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) max = 29;
  return dom <= max;
}

constexpr std::string_view kUpsertDaily =
    "INSERT INTO data_protection_daily_stats (day, requests_checked, requests_detected, requests_protected, "
    "requests_blocked, original_requests_forwarded, clean_requests, redactions, tool_calls, incomplete_requests, "
    "last_checked_at, last_protected_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(day) DO UPDATE SET "
    "requests_checked = requests_checked + excluded.requests_checked, "
    "requests_detected = requests_detected + excluded.requests_detected, "
    "requests_protected = requests_protected + excluded.requests_protected, "
    "requests_blocked = requests_blocked + excluded.requests_blocked, "
    "original_requests_forwarded = original_requests_forwarded + excluded.original_requests_forwarded, "
    "clean_requests = clean_requests + excluded.clean_requests, "
    "redactions = redactions + excluded.redactions, "
    "tool_calls = tool_calls + excluded.tool_calls, "
    "incomplete_requests = incomplete_requests + excluded.incomplete_requests, "
    "last_checked_at = CASE WHEN excluded.last_checked_at IS NOT NULL AND (last_checked_at IS NULL OR "
    "julianday(excluded.last_checked_at) > julianday(last_checked_at)) THEN excluded.last_checked_at "
    "ELSE last_checked_at END, "
    "last_protected_at = CASE WHEN excluded.last_protected_at IS NOT NULL AND (last_protected_at IS NULL OR "
    "julianday(excluded.last_protected_at) > julianday(last_protected_at)) THEN excluded.last_protected_at "
    "ELSE last_protected_at END";

constexpr std::string_view kUpsertCategory =
    "INSERT INTO data_protection_category_daily_stats (day, category, requests) VALUES (?, ?, 1) "
    "ON CONFLICT(day, category) DO UPDATE SET requests = requests + 1";

constexpr std::string_view kCounterColumns =
    "requests_checked, tool_calls, incomplete_requests, requests_detected, requests_protected, requests_blocked, "
    "original_requests_forwarded, clean_requests, redactions";

errs::Status recordSQLiteDataProtectionStat(const ctx::Context& c, sqlite::Execer& tx,
                                            const domain::DataProtectionStatEvent& e) {
  const std::string day = timex::utc_date(e.CreatedAt);
  const std::string time = sqliteTime(e.CreatedAt);
  const std::string_view o = e.Outcome;
  const bool complete = o != "incomplete";
  const int64_t tool = complete && e.ToolCall ? 1 : 0;
  sqlite::Args args{day,
                    complete ? 1 : 0,
                    findings(o) ? 1 : 0,
                    o == "redacted_forwarded" ? 1 : 0,
                    o == "blocked" ? 1 : 0,
                    o == "original_forwarded" ? 1 : 0,
                    o == "clean" ? 1 : 0,
                    o == "redacted_forwarded" ? e.Redactions : 0,
                    tool,
                    complete ? 0 : 1,
                    complete ? sqlite::Value(time) : sqlite::Value(),
                    findings(o) ? sqlite::Value(time) : sqlite::Value()};
  if (auto r = tx.exec(c, kUpsertDaily, args); !r)
    return errs::fail(errs::wrap(r.error(), "upsert data protection daily stats"));
  if (!findings(o)) return {};
  for (const auto& category : e.Categories)
    if (auto r = tx.exec(c, kUpsertCategory, {day, category}); !r)
      return errs::fail(errs::wrap(r.error(), "upsert data protection category stats"));
  return {};
}

errs::Result<std::optional<timex::Time>> parseNullableStatsTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<timex::Time>();
  auto t = parseSQLiteTime(*text);
  if (!t) return errs::fail(errs::wrap(t.error(), "parse data protection stats timestamp"));
  return std::optional<timex::Time>(*t);
}

}  // namespace

const std::vector<std::string>& dataProtectionStatCategories() {
  static const std::vector<std::string> categories = {
      "address", "age",   "credentials",  "date-of-birth", "email", "government-id", "health",   "ip",      "name",
      "organization", "other", "payment", "phone",         "place", "time",          "username", "vehicle", "web"};
  return categories;
}

errs::Result<domain::DataProtectionStatEvent> normalizeDataProtectionStatEvent(domain::DataProtectionStatEvent e) {
  if (e.CreatedAt.is_zero()) return errs::fail("data protection stat event timestamp is required");
  if (e.Redactions < 0) return errs::fail("data protection stat event redactions cannot be negative");
  if (!valid_outcome(e.Outcome)) return errs::fail("data protection stat event outcome is invalid");
  if (e.Redactions != 0 && e.Outcome != "redacted_forwarded")
    return errs::fail("only redacted forwarded events can report removals");
  const auto& known = dataProtectionStatCategories();
  std::set<std::string> categories;
  for (const auto& raw : e.Categories) {
    std::string category(textfmt::trim_space(raw));
    std::replace(category.begin(), category.end(), '_', '-');
    category = textfmt::lower_for_match(category);
    if (std::find(known.begin(), known.end(), category) == known.end())
      return errs::fail("data protection stat event category is invalid");
    categories.insert(std::move(category));
  }
  e.Categories.assign(categories.begin(), categories.end());
  return e;
}

errs::Result<std::vector<domain::DataProtectionStatEvent>> normalizeDataProtectionStatEvents(
    std::span<const domain::DataProtectionStatEvent> events) {
  std::vector<domain::DataProtectionStatEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    auto n = normalizeDataProtectionStatEvent(e);
    if (!n) return errs::fail(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

errs::Status RecordDataProtectionStat(SQLiteStore& s, const ctx::Context& c,
                                      const domain::DataProtectionStatEvent& event) {
  return RecordDataProtectionStats(s, c, std::span<const domain::DataProtectionStatEvent>(&event, 1));
}

errs::Status RecordDataProtectionStats(SQLiteStore& s, const ctx::Context& c,
                                       std::span<const domain::DataProtectionStatEvent> events) {
  auto normalized = normalizeDataProtectionStatEvents(events);
  if (!normalized) return errs::fail(normalized.error());
  if (normalized->empty()) return {};
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  if (auto st = s.acquireTelemetryWrite(c); !st) return st;
  TelemetryWriteGuard slot(s);
  auto tx = (*db)->begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin data protection telemetry transaction"));
  for (const auto& e : *normalized)
    if (auto st = recordSQLiteDataProtectionStat(c, *tx, e); !st) return st;
  if (auto st = tx->commit(c); !st)
    return errs::fail(errs::wrap(st.error(), "commit data protection telemetry transaction"));
  return {};
}

errs::Status validateDataProtectionStatsRange(std::string_view fromDay, std::string_view toDay) {
  if (!valid_day(fromDay)) return errs::fail("data protection stats from day must be YYYY-MM-DD");
  if (!valid_day(toDay)) return errs::fail("data protection stats to day must be YYYY-MM-DD");
  if (fromDay > toDay) return errs::fail("data protection stats from day must not be after to day");
  return {};
}

errs::Result<domain::DataProtectionStats> DataProtectionStats(const SQLiteStore& s, const ctx::Context& c,
                                                              std::string_view fromDay, std::string_view toDay) {
  if (auto st = validateDataProtectionStatsRange(fromDay, toDay); !st) return errs::fail(st.error());
  auto db = s.database();
  if (!db) return errs::fail(db.error());
  domain::DataProtectionStats out;
  out.Object = "quav.halyx.data_protection_stats";
  out.From = std::string(fromDay);
  out.To = std::string(toDay);
  sqlite::Args range{std::string(fromDay), std::string(toDay)};

  std::optional<std::string> last_checked, last_protected;
  auto found = (*db)->query_row(
      c,
      "SELECT COALESCE(SUM(requests_checked), 0), COALESCE(SUM(tool_calls), 0), COALESCE(SUM(incomplete_requests), 0), "
      "COALESCE(SUM(requests_detected), 0), COALESCE(SUM(requests_protected), 0), COALESCE(SUM(requests_blocked), 0), "
      "COALESCE(SUM(original_requests_forwarded), 0), COALESCE(SUM(clean_requests), 0), COALESCE(SUM(redactions), 0), "
      "MAX(last_checked_at), MAX(last_protected_at) FROM data_protection_daily_stats WHERE day >= ? AND day <= ?",
      range, [&](sqlite::Row& row) {
        return row.scan(out.RequestsChecked, out.ToolCalls, out.IncompleteRequests, out.RequestsDetected,
                        out.RequestsProtected, out.RequestsBlocked, out.OriginalRequestsForwarded, out.CleanRequests,
                        out.Redactions, last_checked, last_protected);
      });
  if (!found) return errs::fail(errs::wrap(found.error(), "read data protection stats summary"));
  auto checked = parseNullableStatsTime(last_checked);
  if (!checked) return errs::fail(checked.error());
  out.LastCheckedAt = *checked;
  auto protected_at = parseNullableStatsTime(last_protected);
  if (!protected_at) return errs::fail(protected_at.error());
  out.LastProtectedAt = *protected_at;

  bool scan_failed = false;
  size_t rows_seen = 0;
  auto st = (*db)->query(
      c,
      fmt::format("SELECT day, {} FROM data_protection_daily_stats WHERE day >= ? AND day <= ? ORDER BY day ASC",
                  kCounterColumns),
      range, [&](sqlite::Row& row) -> errs::Status {
        domain::DataProtectionDailyStat d;
        auto s1 = row.scan(d.Day, d.RequestsChecked, d.ToolCalls, d.IncompleteRequests, d.RequestsDetected,
                           d.RequestsProtected, d.RequestsBlocked, d.OriginalRequestsForwarded, d.CleanRequests,
                           d.Redactions);
        if (!s1) {
          scan_failed = true;
          return errs::fail(errs::wrap(s1.error(), "scan data protection daily stats"));
        }
        ++rows_seen;
        out.Daily.push_back(std::move(d));
        return {};
      });
  if (!st) {
    if (scan_failed) return errs::fail(st.error());
    return errs::fail(errs::wrap(st.error(), rows_seen > 0 ? "iterate data protection daily stats"
                                                           : "list data protection daily stats"));
  }
  rows_seen = 0;

  std::map<std::string, int64_t> by_category;
  const auto& known = dataProtectionStatCategories();
  st = (*db)->query(
      c,
      "SELECT category, COALESCE(SUM(requests), 0) FROM data_protection_category_daily_stats "
      "WHERE day >= ? AND day <= ? GROUP BY category",
      range, [&](sqlite::Row& row) -> errs::Status {
        std::string category;
        int64_t requests = 0;
        if (auto s1 = row.scan(category, requests); !s1) {
          scan_failed = true;
          return errs::fail(errs::wrap(s1.error(), "scan data protection category"));
        }
        ++rows_seen;
        if (std::find(known.begin(), known.end(), category) == known.end()) category = "other";
        by_category[category] += requests;
        return {};
      });
  if (!st) {
    if (scan_failed) return errs::fail(st.error());
    return errs::fail(
        errs::wrap(st.error(), rows_seen > 0 ? "iterate data protection categories" : "list data protection categories"));
  }
  for (auto& [category, requests] : by_category) {
    domain::DataProtectionCategoryStat stat;
    stat.Category = category;
    stat.Requests = requests;
    out.Categories.push_back(std::move(stat));
  }
  std::stable_sort(out.Categories.begin(), out.Categories.end(),
                   [](const auto& a, const auto& b) { return a.Requests > b.Requests; });
  return out;
}

}  // namespace halyx::telemetrystore
