// The detection model's status and actions, the statistics over a range of
// days, and the route table entries of the family.
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "internal/dataprotectionapi/data_protection_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::dataprotectionapi {

namespace json = boost::json;
namespace chr = std::chrono;

namespace {

inline constexpr int maxStatsRangeDays = 365;

struct actionInput {
  std::string Action;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("action", &actionInput::Action)); }
};

struct actionResult {
  std::string Action;
  bool Accepted = false;
  domain::DataProtectionStatus Status;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("action", &actionResult::Action),
                           jsonx::field("accepted", &actionResult::Accepted),
                           jsonx::field("status", &actionResult::Status));
  }
};

// "YYYY-MM-DD" exactly (two-digit month and day), a real calendar day.
std::optional<chr::sys_days> parse_day(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto number = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  chr::year_month_day ymd{chr::year(*y), chr::month(static_cast<unsigned>(*m)), chr::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

std::string format_day(chr::sys_days day) {
  chr::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void unavailable(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 503, "DATA_PROTECTION_UNAVAILABLE", "Data Protection is unavailable.");
}

}  // namespace

errs::Result<std::pair<std::string, std::string>> dataProtectionStatsRange(std::string_view from,
                                                                           std::string_view to, timex::Time now) {
  const errs::Error invalid = errs::New("invalid date range");
  std::string to_text(textfmt::trim_space(to));
  if (to_text.empty()) to_text = timex::utc_date(now);
  auto to_day = parse_day(to_text);
  if (!to_day) return errs::fail(invalid);
  std::string from_text(textfmt::trim_space(from));
  if (from_text.empty()) from_text = format_day(*to_day - chr::days(29));
  auto from_day = parse_day(from_text);
  if (!from_day || *from_day > *to_day || (*to_day - *from_day).count() > maxStatsRangeDays) {
    return errs::fail(invalid);
  }
  return std::pair{std::move(from_text), std::move(to_text)};
}

std::vector<domain::DataProtectionDailyStat> denseDataProtectionDaily(
    const std::vector<domain::DataProtectionDailyStat>& rows, std::string_view from, std::string_view to) {
  std::map<std::string, const domain::DataProtectionDailyStat*, std::less<>> by_day;
  for (const auto& row : rows) by_day.emplace(row.Day, &row);
  std::vector<domain::DataProtectionDailyStat> out;
  auto first = parse_day(from), last = parse_day(to);
  if (!first || !last) return out;
  for (auto day = *first; day <= *last; day += chr::days(1)) {
    std::string text = format_day(day);
    if (auto it = by_day.find(text); it != by_day.end()) {
      out.push_back(*it->second);
    } else {
      domain::DataProtectionDailyStat zero;
      zero.Day = std::move(text);
      out.push_back(std::move(zero));
    }
  }
  return out;
}

void DataProtectionAPI::getDataProtectionStatus(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.Controller) return unavailable(w, r);
  httpapi::writeJSON(w, 200, deps_.Controller->Status());
}

void DataProtectionAPI::getDataProtectionStats(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.Stats) {
    httpapi::writeAPIError(w, &r, 503, "DATA_PROTECTION_UNAVAILABLE", "Data Protection statistics are unavailable.");
    return;
  }
  auto range = dataProtectionStatsRange(r.query_value("from"), r.query_value("to"), deps_.Clock->now());
  if (!range) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Data Protection statistics dates must be valid YYYY-MM-DD values.");
    return;
  }
  auto stats = deps_.Stats(r.context, range->first, range->second);
  if (!stats) {
    logging::warn("read data protection statistics failed", {{"error", stats.error().message()}});
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Data Protection statistics could not be read.");
    return;
  }
  stats->Daily = denseDataProtectionDaily(stats->Daily, range->first, range->second);
  httpapi::writeJSON(w, 200, *stats);
}

void DataProtectionAPI::requestDataProtectionAction(http::ResponseWriter& w, http::Request& r) {
  actionInput in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid Data Protection action object.");
    return;
  }
  using Action = std::pair<domain::DataProtectionStatus, bool> (protectionmanager::Controller::*)();
  static const std::map<std::string, std::pair<Action, std::string_view>, std::less<>> actions = {
      {"prepare", {&protectionmanager::Controller::Prepare, "data_protection.prepare_requested"}},
      {"cancel", {&protectionmanager::Controller::Cancel, "data_protection.cancel_requested"}},
      {"remove", {&protectionmanager::Controller::Remove, "data_protection.remove_requested"}},
  };
  auto it = actions.find(in.Action);
  if (it == actions.end()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Data Protection action is not supported.",
                           json::object{{"action", in.Action}});
    return;
  }
  if (!deps_.Controller) return unavailable(w, r);
  auto [status, accepted] = ((*deps_.Controller).*(it->second.first))();
  actionResult out{in.Action, accepted, status};
  if (!accepted) {
    httpapi::writeJSON(w, 200, out);
    return;
  }
  server_.recordAuditEvent(r, it->second.second, domain::AuditResourceDataProtection, "default",
                           json::object{{"accepted", true}, {"modelId", status.ModelID}, {"revision", status.Revision}});
  httpapi::writeJSON(w, 202, out);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<DataProtectionAPI> api) {
  auto h = [&api](void (DataProtectionAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/data-protection/status", "", h(&DataProtectionAPI::getDataProtectionStatus)},
      {"GET", "/v1/data-protection/stats", "", h(&DataProtectionAPI::getDataProtectionStats)},
      {"POST", "/v1/data-protection/actions", "", h(&DataProtectionAPI::requestDataProtectionAction)},
      {"GET", "/v1/data-protection/policy", "", h(&DataProtectionAPI::getDataProtectionPolicy)},
      {"PUT", "/v1/data-protection/policy", "", h(&DataProtectionAPI::putDataProtectionPolicy)},
  };
}

}  // namespace halyx::dataprotectionapi
