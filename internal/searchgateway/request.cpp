#include "internal/searchgateway/request.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "internal/textfmt/textfmt.h"

namespace halyx::searchgateway {

HALYX_JSON_CODEC_DEFINE(WebSearchOptions)
HALYX_JSON_CODEC_DEFINE(WebSearchRequest)
HALYX_JSON_CODEC_DEFINE(WebSearchItem)
HALYX_JSON_CODEC_DEFINE(WebSearchMetadata)
HALYX_JSON_CODEC_DEFINE(WebSearchResponse)
HALYX_JSON_CODEC_DEFINE(Attempt)

std::string ProviderError::Error() const {
  if (Status <= 0) return Code;
  return fmt::format("{} (HTTP {})", Code, Status);
}

errs::Error provider_error(std::string code, int status) {
  return errs::typed(ProviderError{std::move(code), status});
}

std::string provider_error_code(const errs::Error& err) {
  if (const auto* pe = errs::as<ProviderError>(err)) return pe->Code;
  return "SEARCH_PROVIDER_UNAVAILABLE";
}

int provider_error_status(const errs::Error& err) {
  if (const auto* pe = errs::as<ProviderError>(err)) return pe->Status;
  return 0;
}

bool AllFailedError::NotReady() const {
  if (Attempts.empty()) return false;
  for (const auto& a : Attempts) {
    if (a.Code != "SEARCH_PROVIDER_NOT_READY") return false;
  }
  return true;
}

size_t rune_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += textfmt::decode_rune(text, i).second;
  return n;
}

std::string_view first_runes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += textfmt::decode_rune(text, i).second;
  return text.substr(0, i);
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (auto piece : textfmt::fields(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

namespace {

bool two_letters(std::string_view s) {
  return s.size() == 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] >= 'a' && s[1] <= 'z';
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  if (v.empty()) return true;
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

}  // namespace

errs::Result<std::vector<std::string>> normalize_domains(const std::vector<std::string>& values) {
  if (values.size() > maxSearchDomainFilter) return errs::fail("domain filters accept at most 32 domains");
  std::vector<std::string> out;
  for (const auto& raw : values) {
    std::string d = textfmt::ascii_lower(textfmt::trim_space(raw));
    std::string_view v = d;
    if (v.starts_with("https://")) v.remove_prefix(8);
    if (v.starts_with("http://")) v.remove_prefix(7);
    if (v.starts_with("www.")) v.remove_prefix(4);
    if (v.ends_with('/')) v.remove_suffix(1);
    if (v.empty() || v.find_first_of(" /?#@:") != std::string_view::npos || v.find('.') == std::string_view::npos ||
        v.size() > 253) {
      return errs::fail("domain filters must be domain names such as example.com");
    }
    if (std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
  }
  return out;
}

errs::Result<WebSearchRequest> NormalizeRequest(const WebSearchRequest& request) {
  WebSearchRequest out;
  out.Query = textfmt::trimmed(request.Query);
  if (out.Query.empty()) return errs::fail("query is required");
  if (rune_count(out.Query) > maxSearchQueryRunes) return errs::fail("query must be 1024 characters or fewer");
  out.Provider = textfmt::trimmed(request.Provider);
  out.Limit = request.Limit == 0 ? DefaultLimit : request.Limit;
  if (out.Limit < 1 || out.Limit > MaxLimit) return errs::fail("limit must be between 1 and 20");
  if (!request.Options) return out;
  WebSearchOptions o = *request.Options;
  auto inc = normalize_domains(o.IncludeDomains);
  if (!inc) return errs::fail(inc.error());
  auto exc = normalize_domains(o.ExcludeDomains);
  if (!exc) return errs::fail(exc.error());
  o.IncludeDomains = std::move(*inc);
  o.ExcludeDomains = std::move(*exc);
  if (!one_of(o.Freshness, {"day", "week", "month", "year"})) {
    return errs::fail("options.freshness must be day, week, month, or year");
  }
  if (!one_of(o.SafeSearch, {"off", "moderate", "strict"})) {
    return errs::fail("options.safeSearch must be off, moderate, or strict");
  }
  if (!one_of(o.Content, {"none", "markdown"})) return errs::fail("options.content must be none or markdown");
  o.Country = textfmt::ascii_lower(textfmt::trim_space(o.Country));
  if (!o.Country.empty() && !two_letters(o.Country)) {
    return errs::fail("options.country must be a two-letter country code");
  }
  o.Language = textfmt::ascii_lower(textfmt::trim_space(o.Language));
  if (!o.Language.empty() && !two_letters(o.Language)) {
    return errs::fail("options.language must be a two-letter language code");
  }
  out.Options = std::move(o);
  return out;
}

// ---- dates

namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at s[i].
bool digits(std::string_view s, size_t& i, size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char ch = s[i + k];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  i += n;
  out = v;
  return true;
}

// One or two digits.
bool day_digits(std::string_view s, size_t& i, int& out) {
  if (!digits(s, i, 1, out)) return false;
  int more = 0;
  size_t j = i;
  if (digits(s, j, 1, more)) {
    out = out * 10 + more;
    i = j;
  }
  return true;
}

bool lit(std::string_view s, size_t& i, std::string_view text) {
  if (s.substr(i, text.size()) != text) return false;
  i += text.size();
  return true;
}

bool month_abbrev(std::string_view s, size_t& i, int& month) {
  static constexpr std::string_view names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (i + 3 > s.size()) return false;
  std::string m = textfmt::ascii_lower(s.substr(i, 3));
  for (int k = 0; k < 12; ++k) {
    if (m == names[k]) {
      month = k + 1;
      i += 3;
      return true;
    }
  }
  return false;
}

std::optional<sys_seconds> civil(int y, int mo, int d, int h = 0, int mi = 0, int sec = 0) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
}

std::optional<sys_seconds> date_time(std::string_view s, char sep) {
  size_t i = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, i, 4, y) || !lit(s, i, "-") || !digits(s, i, 2, mo) || !lit(s, i, "-") || !digits(s, i, 2, d) ||
      !lit(s, i, std::string_view(&sep, 1)) || !digits(s, i, 2, h) || !lit(s, i, ":") || !digits(s, i, 2, mi) ||
      !lit(s, i, ":") || !digits(s, i, 2, sec) || i != s.size()) {
    return std::nullopt;
  }
  return civil(y, mo, d, h, mi, sec);
}

std::string rfc3339(sys_seconds t) {
  return timex::format_rfc3339(timex::Time(time_point_cast<nanoseconds>(t)));
}

}  // namespace

std::string normalize_date(std::string_view value) {
  auto v = textfmt::trim_space(value);
  if (v.empty()) return "";
  if (v.size() > 10 && (v[10] == 'T' || v[10] == 't')) {
    if (auto t = timex::parse_rfc3339(v)) return timex::format_rfc3339(t->truncate(seconds(1)));
  }
  if (auto t = date_time(v, 'T')) return rfc3339(*t);
  if (auto t = date_time(v, ' ')) return rfc3339(*t);
  int y, mo, d;
  {
    size_t i = 0;
    if (digits(v, i, 4, y) && lit(v, i, "-") && digits(v, i, 2, mo) && lit(v, i, "-") && digits(v, i, 2, d) &&
        i == v.size()) {
      if (auto t = civil(y, mo, d)) return rfc3339(*t);
    }
  }
  {
    size_t i = 0;
    if (digits(v, i, 2, mo) && lit(v, i, "/") && digits(v, i, 2, d) && lit(v, i, "/") && digits(v, i, 4, y) &&
        i == v.size()) {
      if (auto t = civil(y, mo, d)) return rfc3339(*t);
    }
  }
  {
    size_t i = 0;
    if (month_abbrev(v, i, mo) && lit(v, i, " ") && day_digits(v, i, d) && lit(v, i, ", ") && digits(v, i, 4, y) &&
        i == v.size()) {
      if (auto t = civil(y, mo, d)) return rfc3339(*t);
    }
  }
  {
    size_t i = 0;
    if (day_digits(v, i, d) && lit(v, i, " ") && month_abbrev(v, i, mo) && lit(v, i, " ") && digits(v, i, 4, y) &&
        i == v.size()) {
      if (auto t = civil(y, mo, d)) return rfc3339(*t);
    }
  }
  return "";
}

std::string freshness_start(std::string_view freshness, bool date_only, timex::Time now) {
  auto t = time_point_cast<seconds>(now.tp());
  auto day_start = floor<days>(t);
  auto time_of_day = t - day_start;
  year_month_day ymd{day_start};
  sys_seconds start;
  if (freshness == "day") {
    start = t - days(1);
  } else if (freshness == "week") {
    start = t - days(7);
  } else if (freshness == "month" || freshness == "year") {
    year_month_day back = freshness == "month" ? ymd - months(1) : ymd - years(1);
    // An overflowing day carries into the next month (31 March less a month is 3 March).
    sys_days base = sys_days(back.year() / back.month() / 1) + (days(static_cast<unsigned>(back.day())) - days(1));
    start = base + time_of_day;
  } else {
    return "";
  }
  if (date_only) return timex::utc_date(timex::Time(time_point_cast<nanoseconds>(start)));
  return rfc3339(start);
}

std::string snippet_of(std::string_view text) {
  std::string s = collapse_spaces(text);
  if (rune_count(s) <= snippetCharacters) return s;
  std::string_view head = first_runes(s, snippetCharacters);
  auto space = head.rfind(' ');
  if (space != std::string_view::npos && space > 150) head = head.substr(0, space);
  return std::string(head) + "\u2026";
}

}  // namespace halyx::searchgateway
