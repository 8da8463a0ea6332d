// The usage a connected app caused: the usage events whose token id belongs
// to one of the app's credentials, retired ones included, so usage stays
// visible across rotations and after revocation. An app without credentials
// has a present, empty token set and so sees nothing, never everyone's usage.
#include <charconv>

#include "internal/accessapi/access_api.h"
#include "internal/accessapi/connected_app_internal.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::accessapi {

namespace json = boost::json;

namespace {

constexpr int64_t appUsageDefaultLimit = 50;
constexpr size_t maxUsageRequestIDBytes = 128;

void invalid(http::ResponseWriter& w, const http::Request& r, std::string_view message,
             std::optional<std::string_view> field = std::nullopt) {
  std::optional<json::value> details;
  if (field) details = json::value(json::object{{"field", *field}});
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(details));
}

bool calendar_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto num = [&](size_t at, size_t n, int& out) {
    return std::from_chars(s.data() + at, s.data() + at + n, out).ptr == s.data() + at + n;
  };
  int y = 0, m = 0, d = 0;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  return ymd.ok();
}

std::string days_before(std::string_view day, int days) {
  int y = 0, m = 0, d = 0;
  std::from_chars(day.data(), day.data() + 4, y);
  std::from_chars(day.data() + 5, day.data() + 7, m);
  std::from_chars(day.data() + 8, day.data() + 10, d);
  std::chrono::sys_days t = std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  std::chrono::year_month_day back{t - std::chrono::days(days)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(back.year()), static_cast<unsigned>(back.month()),
                     static_cast<unsigned>(back.day()));
}

}  // namespace

errs::Result<domain::UsageEventFilter> usageFilterFromQuery(const http::Request& r, timex::Time now) {
  domain::UsageEventFilter f;
  auto q = [&r](std::string_view key) { return textfmt::trimmed(r.query_value(key)); };
  f.ProviderID = q("providerId");
  f.ModelID = q("modelId");
  f.PresetSlug = q("presetSlug");
  f.RoutePackSlug = q("routePackSlug");
  f.TokenID = q("tokenId");
  f.EndUser = q("endUser");
  f.Locality = q("locality");
  if (!f.Locality.empty() && f.Locality != domain::UsageLocalityLocal && f.Locality != domain::UsageLocalityOnline) {
    return errs::fail("Usage locality must be local or online.");
  }
  std::string from = q("from");
  std::string to = q("to");
  if ((!from.empty() && !calendar_date(from)) || (!to.empty() && !calendar_date(to))) {
    return errs::fail("Usage date filters must be YYYY-MM-DD dates.");
  }
  if (to.empty()) to = timex::local_date(now);
  if (from.empty()) from = days_before(to, 364);
  if (from > to) return errs::fail("Usage from date must be before or equal to the to date.");
  f.FromDay = std::move(from);
  f.ToDay = std::move(to);
  return f;
}

errs::Result<int64_t> usageLimitFromQuery(const http::Request& r, int64_t fallback) {
  std::string text = textfmt::trimmed(r.query_value("limit"));
  if (text.empty()) return fallback;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 1 || n > 500) {
    return errs::fail("Usage limit must be between 1 and 500.");
  }
  return n;
}

bool AccessAPI::applyAppUsageFilter(http::ResponseWriter& w, const http::Request& r,
                                    domain::UsageEventFilter& filter) {
  std::string app_id = textfmt::trimmed(r.query_value("appId"));
  if (app_id.empty()) return true;
  if (!deps_.Apps || !validAppID(app_id)) {
    invalid(w, r, "App ID is invalid.", "appId");
    return false;
  }
  auto ids = appTokenIDs(r.context, app_id);
  if (!ids) {
    writeInternal(w, r, "Unable to load usage.");
    return false;
  }
  filter.TokenIDSet = std::move(*ids);
  return true;
}

void AccessAPI::getConnectedAppUsage(http::ResponseWriter& w, http::Request& r) {
  std::optional<json::object> cred;
  domain::ConnectedApp app;
  if (!connectedAppForActor(w, r, cred, app)) return;
  if (!deps_.Usage.Breakdown) return writeInternal(w, r, "Usage storage is unavailable.");
  auto filter = usageFilterFromQuery(r, server_.clock()->now());
  if (!filter) return invalid(w, r, filter.error().message());
  // The app sees the usage of its own credentials only.
  filter->TokenID.clear();
  std::string group_by = textfmt::trimmed(r.query_value("groupBy"));
  if (group_by.empty()) group_by = "endUser";
  if (group_by != "endUser" && group_by != "model" && group_by != "providerModel") {
    return invalid(w, r, "Usage groupBy must be endUser, model, or providerModel.", "groupBy");
  }
  auto limit = usageLimitFromQuery(r, appUsageDefaultLimit);
  if (!limit) return invalid(w, r, limit.error().message());
  filter->Limit = *limit;
  auto ids = appTokenIDs(r.context, app.ID);
  if (!ids) return writeInternal(w, r, "Unable to load usage.");
  filter->TokenIDSet = std::move(*ids);
  auto rows = deps_.Usage.Breakdown(r.context, *filter, group_by);
  if (!rows) return writeInternal(w, r, "Unable to load usage.");
  httpapi::writeJSONInOrder(w, 200,
                            json::object{{"object", "quav.halyx.app_usage"},
                                         {"from", filter->FromDay},
                                         {"to", filter->ToDay},
                                         {"groupBy", group_by},
                                         {"data", jsonRecord(jsonx::encode(*rows))}});
}

void AccessAPI::getConnectedAppRequestUsage(http::ResponseWriter& w, http::Request& r) {
  std::optional<json::object> cred;
  domain::ConnectedApp app;
  if (!connectedAppForActor(w, r, cred, app)) return;
  if (!deps_.Usage.ForRequest) {
    httpapi::writeAPIError(w, &r, 501, "INTERNAL_ERROR", "Request usage needs the Runtime database.");
    return;
  }
  std::string request_id = textfmt::trimmed(r.path_value("requestId"));
  if (request_id.empty() || request_id.size() > maxUsageRequestIDBytes) {
    return invalid(w, r, "Request ID is invalid.", "requestId");
  }
  auto ids = appTokenIDs(r.context, app.ID);
  if (!ids) return writeInternal(w, r, "Unable to load usage.");
  auto found = deps_.Usage.ForRequest(r.context, request_id, *ids);
  if (!found) return writeInternal(w, r, "Unable to load usage.");
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "USAGE_REQUEST_NOT_FOUND", "No usage is recorded for this request yet.",
                           json::value(json::object{{"requestId", request_id}}));
    return;
  }
  json::object out{{"object", "quav.halyx.request_usage"}};
  json::value cost = jsonRecord(jsonx::encode(**found));
  for (const auto& kv : cost.as_object()) out[kv.key()] = kv.value();
  httpapi::writeJSONInOrder(w, 200, out);
}

}  // namespace halyx::accessapi
