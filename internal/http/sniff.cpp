#include "internal/http/sniff.h"

#include <array>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace halyx::http {

namespace {

bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never appear in text.
bool is_binary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool html_match(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  char end = data[sig.size()];
  return end == ' ' || end == '>';
}

bool masked_match(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool prefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

using namespace std::string_view_literals;

constexpr std::string_view kHtmlSigs[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",    "<P",     "<!--"};

struct Exact {
  std::string_view sig;
  std::string_view type;
};
constexpr Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};
constexpr Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string detect_content_type(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t first = 0;
  while (first < data.size() && is_ws(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view trimmed = data.substr(first);
  for (auto sig : kHtmlSigs) {
    if (html_match(trimmed, sig)) return "text/html; charset=utf-8";
  }
  if (prefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  for (const auto& e : kExact) {
    if (prefix(data, e.sig)) return std::string(e.type);
  }
  for (const auto& m : kMasked) {
    if (masked_match(data, m.mask, m.pattern)) return std::string(m.type);
  }
  for (unsigned char c : trimmed) {
    if (is_binary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string format_http_date(timex::Time t) {
  using namespace std::chrono;
  auto tp = floor<seconds>(t.tp());
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  weekday wd{day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()], unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

namespace {

// A small cursor over the date text.
struct Scan {
  std::string_view s;
  bool ok = true;

  bool lit(std::string_view l) {
    if (!ok || s.substr(0, l.size()) != l) return ok = false;
    s.remove_prefix(l.size());
    return true;
  }
  int num(size_t min_digits, size_t max_digits) {
    size_t n = 0;
    int v = 0;
    while (n < max_digits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < min_digits) ok = false;
    s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  int name(const std::array<const char*, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s.substr(0, n.size()) == n) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

errs::Result<timex::Time> make_time(int y, int mon, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon + 1)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return errs::fail("invalid HTTP date");
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  return timex::Time(time_point_cast<nanoseconds>(tp));
}

}  // namespace

errs::Result<timex::Time> parse_http_date(std::string_view text) {
  auto bad = [&] { return errs::fail(fmt::format("parsing time \"{}\": not an HTTP date", text)); };
  {
    // Mon, 02 Jan 2006 15:04:05 GMT
    Scan sc{text};
    sc.name(kDays);
    sc.lit(", ");
    int d = sc.num(2, 2);
    sc.lit(" ");
    int mon = sc.name(kMonths);
    sc.lit(" ");
    int y = sc.num(4, 4);
    sc.lit(" ");
    int h = sc.num(2, 2);
    sc.lit(":");
    int mi = sc.num(2, 2);
    sc.lit(":");
    int sec = sc.num(2, 2);
    sc.lit(" GMT");
    if (sc.ok && sc.s.empty()) {
      auto t = make_time(y, mon, d, h, mi, sec);
      return t ? t : bad();
    }
  }
  {
    // Monday, 02-Jan-06 15:04:05 GMT
    Scan sc{text};
    sc.name(kLongDays);
    sc.lit(", ");
    int d = sc.num(2, 2);
    sc.lit("-");
    int mon = sc.name(kMonths);
    sc.lit("-");
    int y = sc.num(2, 2);
    sc.lit(" ");
    int h = sc.num(2, 2);
    sc.lit(":");
    int mi = sc.num(2, 2);
    sc.lit(":");
    int sec = sc.num(2, 2);
    sc.lit(" GMT");
    if (sc.ok && sc.s.empty()) {
      auto t = make_time(y < 69 ? 2000 + y : 1900 + y, mon, d, h, mi, sec);
      return t ? t : bad();
    }
  }
  {
    // Mon Jan  2 15:04:05 2006
    Scan sc{text};
    sc.name(kDays);
    sc.lit(" ");
    int mon = sc.name(kMonths);
    sc.lit(" ");
    if (!sc.s.empty() && sc.s.front() == ' ') sc.s.remove_prefix(1);
    int d = sc.num(1, 2);
    sc.lit(" ");
    int h = sc.num(2, 2);
    sc.lit(":");
    int mi = sc.num(2, 2);
    sc.lit(":");
    int sec = sc.num(2, 2);
    sc.lit(" ");
    int y = sc.num(4, 4);
    if (sc.ok && sc.s.empty()) {
      auto t = make_time(y, mon, d, h, mi, sec);
      return t ? t : bad();
    }
  }
  return bad();
}

}  // namespace halyx::http
