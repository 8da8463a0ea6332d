#include "internal/http/serve_file.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "internal/http/sniff.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::http {

namespace serve_file_detail {

constexpr size_t serveBlockBytes = size_t{256} << 10;

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::optional<int64_t> parse_count(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The entity tags of an If-Match / If-None-Match list; "*" stays "*".
std::vector<std::string_view> tag_list(std::string_view value) {
  std::vector<std::string_view> out;
  for (auto part : split_commas(value)) {
    auto t = textfmt::trim_space(part);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

bool weak_match(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

bool strong_match(std::string_view a, std::string_view b) { return !a.starts_with("W/") && a == b; }

// Whole seconds, as HTTP dates carry them.
bool modified_after(timex::Time mod_time, std::string_view date) {
  auto t = parse_http_date(date);
  if (!t) return true;
  return mod_time.unix() > t->unix();
}

errs::Status write_range(ResponseWriter& w, const Request& r, int fd, int64_t start, int64_t length) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, serveBlockBytes)), '\0');
  while (length > 0) {
    if (r.context.done()) return errs::fail(r.context.err());
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())), start);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::fail(errs::from_errno(errno, "read"));
    // The file shrank under us: stop short rather than pad.
    if (n == 0) return errs::fail(errs::New("file ended early"));
    if (auto st = w.write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
    start += n;
    length -= n;
  }
  return {};
}

}  // namespace serve_file_detail

using namespace serve_file_detail;

std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, int64_t size) {
  value = textfmt::trim_space(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  std::vector<ByteRange> out;
  bool any = false;
  for (auto part : split_commas(value.substr(6))) {
    auto spec = textfmt::trim_space(part);
    if (spec.empty()) continue;
    any = true;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = textfmt::trim_space(spec.substr(0, dash));
    auto last = textfmt::trim_space(spec.substr(dash + 1));
    if (first.empty()) {
      // A suffix: the last n bytes.
      auto n = parse_count(last);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      int64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto s = parse_count(first);
    if (!s) return std::nullopt;
    int64_t e = size - 1;
    if (!last.empty()) {
      auto le = parse_count(last);
      if (!le || *le < *s) return std::nullopt;
      e = std::min(*le, size - 1);
    }
    if (*s >= size) continue;
    out.push_back({*s, e - *s + 1});
  }
  if (!any) return std::nullopt;
  return out;
}

void serve_file(ResponseWriter& w, const Request& r, int fd, int64_t size, timex::Time mod_time,
                std::string_view etag) {
  Header& h = w.header();
  if (!etag.empty()) h.set("ETag", etag);
  h.set("Last-Modified", format_http_date(mod_time));
  h.set("Accept-Ranges", "bytes");
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";

  // Preconditions in the order RFC 9110 section 13.2.2 gives.
  if (auto im = r.header.get("If-Match"); !im.empty()) {
    bool ok = false;
    for (auto t : tag_list(im)) ok = ok || t == "*" || strong_match(t, etag);
    if (!ok) {
      w.write_header(412);
      return;
    }
  } else if (auto ius = r.header.get("If-Unmodified-Since"); !ius.empty()) {
    if (parse_http_date(ius) && modified_after(mod_time, ius)) {
      w.write_header(412);
      return;
    }
  }
  if (auto inm = r.header.get("If-None-Match"); !inm.empty()) {
    bool match = false;
    for (auto t : tag_list(inm)) match = match || t == "*" || weak_match(t, etag);
    if (match) {
      w.write_header(get_or_head ? 304 : 412);
      return;
    }
  } else if (auto ims = r.header.get("If-Modified-Since"); !ims.empty() && get_or_head) {
    if (parse_http_date(ims) && !modified_after(mod_time, ims)) {
      w.write_header(304);
      return;
    }
  }

  std::optional<std::vector<ByteRange>> ranges;
  if (auto rv = r.header.get("Range"); !rv.empty() && r.method == "GET") {
    bool honour = true;
    if (auto ir = r.header.get("If-Range"); !ir.empty()) {
      auto v = textfmt::trim_space(ir);
      if (v.starts_with("\"") || v.starts_with("W/")) {
        honour = strong_match(v, etag);
      } else {
        auto t = parse_http_date(v);
        honour = t && t->unix() == mod_time.unix();
      }
    }
    if (honour) ranges = parse_byte_ranges(rv, size);
  }
  if (ranges && ranges->empty()) {
    h.set("Content-Range", fmt::format("bytes */{}", size));
    w.write_header(416);
    return;
  }
  if (!ranges) {
    h.set("Content-Length", std::to_string(size));
    w.write_header(200);
    if (r.method != "HEAD") (void)write_range(w, r, fd, 0, size);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    h.set("Content-Length", std::to_string(br.length));
    w.write_header(206);
    (void)write_range(w, r, fd, br.start, br.length);
    return;
  }
  // Several ranges: one multipart/byteranges body, its length known up front.
  const std::string content_type = h.get("Content-Type");
  std::random_device rd;
  const std::string boundary = fmt::format("halyx{:08x}{:08x}{:08x}", rd(), rd(), rd());
  std::vector<std::string> heads;
  int64_t total = 0;
  for (const auto& br : *ranges) {
    std::string head = fmt::format("\r\n--{}\r\n", boundary);
    if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n\r\n", br.start, br.start + br.length - 1, size);
    total += static_cast<int64_t>(head.size()) + br.length;
    heads.push_back(std::move(head));
  }
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  total += static_cast<int64_t>(tail.size());
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(total));
  w.write_header(206);
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (!w.write(heads[i])) return;
    if (!write_range(w, r, fd, (*ranges)[i].start, (*ranges)[i].length)) return;
  }
  (void)w.write(tail);
}

}  // namespace halyx::http
