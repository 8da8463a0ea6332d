#include "internal/searchgateway/fetch.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/http/read.h"
#include "internal/netutil/netutil.h"
#include "internal/searchgateway/request.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::searchgateway {

HALYX_JSON_CODEC_DEFINE(WebFetchResponse)

std::string FetchStatusError::Error() const { return fmt::format("the page answered with HTTP {}", Status); }

std::string user_agent() { return "Mozilla/5.0 (compatible; QuavHalyx/1.0; +https://quav.example/halyx)"; }

namespace {

struct Prefix {
  std::array<uint8_t, 16> bytes;
  int bits;
  bool v4;
};

bool in_prefix(const uint8_t* addr, const uint8_t* prefix, int bits) {
  int full = bits / 8;
  if (std::memcmp(addr, prefix, full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (addr[full] & mask) == (prefix[full] & mask);
}

bool public_v4(const uint8_t* a) {
  struct P {
    uint8_t b[4];
    int bits;
  };
  static constexpr P blocked[] = {
      {{0, 0, 0, 0}, 8},       // 0.0.0.0/8 (the unspecified address included)
      {{127, 0, 0, 0}, 8},     // loopback
      {{10, 0, 0, 0}, 8},      {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16},  // private
      {{169, 254, 0, 0}, 16},  // link-local
      {{224, 0, 0, 0}, 4},     // multicast
      {{100, 64, 0, 0}, 10},   {{192, 0, 0, 0}, 24},  {{198, 18, 0, 0}, 15}, {{240, 0, 0, 0}, 4},
  };
  for (const auto& p : blocked) {
    if (in_prefix(a, p.b, p.bits)) return false;
  }
  return true;
}

bool public_v6(const uint8_t* a, bool zoned) {
  static constexpr uint8_t zero[16] = {};
  static constexpr uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, zero, 16) == 0 || std::memcmp(a, loop, 16) == 0) return false;
  struct P {
    uint8_t b[16];
    int bits;
  };
  static constexpr P blocked[] = {
      {{0xfc}, 7},                 // unique local
      {{0xfe, 0x80}, 10},          // link-local unicast
      {{0xff}, 8},                 // multicast (link- and interface-local included)
  };
  for (const auto& p : blocked) {
    if (in_prefix(a, p.b, p.bits)) return false;
  }
  if (zoned) return true;
  static constexpr P extra[] = {
      {{0, 0x64, 0xff, 0x9b}, 96},  // 64:ff9b::/96
      {{0x20, 0x01, 0x0d, 0xb8}, 32},
  };
  for (const auto& p : extra) {
    if (in_prefix(a, p.b, p.bits)) return false;
  }
  return true;
}

}  // namespace

bool IsPublicAddress(std::string_view address) {
  std::string text(address);
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return public_v4(buf);
  bool zoned = false;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    zoned = true;
    text.resize(pct);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return false;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, mapped, 12) == 0) return public_v4(buf + 12);
  return public_v6(buf, zoned);
}

namespace {

bool is_ip_literal(const std::string& host) {
  uint8_t buf[16];
  std::string h = host.substr(0, host.find('%'));
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

errs::Result<boost::urls::url> ValidateFetchURL(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(textfmt::trim_space(raw));
  if (!parsed) return errs::fail(ErrFetchInvalidURL);
  boost::urls::url u(*parsed);
  auto scheme = textfmt::ascii_lower(u.scheme());
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty() ||
      u.has_userinfo()) {
    return errs::fail(ErrFetchInvalidURL);
  }
  std::string host;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = std::string(u.encoded_host_address());
  } else {
    host = std::string(u.host());
  }
  if (is_ip_literal(host) && !IsPublicAddress(host)) return errs::fail(ErrFetchBlockedAddress);
  auto lower = textfmt::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return errs::fail(ErrFetchBlockedAddress);
  u.remove_fragment();
  return u;
}

errs::Status public_only_dial_check(std::string_view, std::string_view address) {
  auto hp = netutil::split_host_port(address);
  if (!hp) return errs::fail(hp.error());
  if (is_ip_literal(hp->first) && IsPublicAddress(hp->first)) return {};
  return errs::fail(ErrFetchBlockedAddress);
}

std::shared_ptr<httpclient::Client> NewPublicOnlyClient() {
  httpclient::Options o;
  o.connect_timeout = std::chrono::seconds(15);
  o.dial_check = public_only_dial_check;
  return std::make_shared<httpclient::Client>(std::move(o));
}

std::string sniff_raster_image(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

std::string front_matter_title(std::string_view text) {
  if (!text.starts_with("---\n")) return "";
  auto rest = text.substr(4);
  auto end = rest.find("\n---");
  if (end == std::string_view::npos) return "";
  auto block = rest.substr(0, end);
  size_t start = 0;
  while (start <= block.size()) {
    auto nl = block.find('\n', start);
    auto line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with("title:")) {
      auto v = textfmt::trim_space(line.substr(6));
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
      return std::string(v);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

namespace {

struct MediaType {
  std::string type;
  std::string charset;
  bool ok = false;
};

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch <= ' ' || ch >= 127 || std::strchr("()<>@,;:\\\"/[]?=", ch)) return false;
  }
  return true;
}

MediaType media_type(std::string_view header) {
  MediaType m;
  auto semi = header.find(';');
  auto main = textfmt::trim_ascii_space(header.substr(0, semi));
  auto slash = main.find('/');
  if (slash == std::string_view::npos || !token(main.substr(0, slash)) || !token(main.substr(slash + 1))) return m;
  m.type = textfmt::ascii_lower(main);
  m.ok = true;
  if (semi == std::string_view::npos) return m;
  auto params = header.substr(semi + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    auto p = textfmt::trim_ascii_space(params.substr(0, next));
    auto eq = p.find('=');
    if (eq != std::string_view::npos && textfmt::ascii_lower(textfmt::trim_ascii_space(p.substr(0, eq))) == "charset") {
      auto v = textfmt::trim_ascii_space(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      m.charset = textfmt::ascii_lower(v);
    }
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  return m;
}

enum class PageKind { Unsupported, HTML, Markdown, Text };

PageKind page_kind(std::string_view type) {
  if (type == "text/html" || type == "application/xhtml+xml") return PageKind::HTML;
  if (type == "text/markdown" || type == "text/x-markdown") return PageKind::Markdown;
  for (std::string_view t : {"text/plain", "text/csv", "text/xml", "application/xml", "application/json",
                             "application/rss+xml", "application/atom+xml"}) {
    if (type == t) return PageKind::Text;
  }
  if (type.ends_with("+json")) return PageKind::Text;
  return PageKind::Unsupported;
}

// Every run of invalid UTF-8 bytes as one U+FFFD.
std::string valid_utf8_text(std::string_view s) {
  if (textfmt::valid_utf8(s)) return std::string(s);
  std::string out;
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = textfmt::decode_rune(s, i);
    bool bad = r == 0xFFFD && n == 1 && !s.substr(i).starts_with("\xEF\xBF\xBD");
    if (bad) {
      if (!in_bad) out += "\xEF\xBF\xBD";
      in_bad = true;
    } else {
      out.append(s.substr(i, n));
      in_bad = false;
    }
    i += n;
  }
  return out;
}

// Sends req and maps a blocked connection to ErrFetchBlockedAddress itself.
errs::Result<httpclient::Response> send(httpclient::Doer& client, const ctx::Context& c, httpclient::Request req) {
  auto resp = client.Do(c, std::move(req));
  if (!resp) {
    if (errs::is(resp.error(), ErrFetchBlockedAddress)) return errs::fail(ErrFetchBlockedAddress);
    return errs::fail(resp.error());
  }
  return resp;
}

struct BodyCloser {
  http::Body* body;
  ~BodyCloser() {
    if (body) (void)body->close();
  }
};

}  // namespace

errs::Result<WebFetchResponse> Fetcher::Fetch(const ctx::Context& c, std::string_view raw_url,
                                              int64_t max_characters) const {
  auto u = ValidateFetchURL(raw_url);
  if (!u) return errs::fail(u.error());
  auto [fc, cancel] = ctx::with_timeout(c, fetchTimeout);
  ctx::CancelGuard guard(cancel);
  if (max_characters <= 0) max_characters = DefaultFetchCharacters;
  if (max_characters > MaxFetchCharacters) max_characters = MaxFetchCharacters;
  httpclient::Request req;
  req.url = std::string(u->buffer());
  req.header.set("User-Agent", user_agent());
  req.header.set("Accept", "text/html,application/xhtml+xml,text/markdown;q=0.9,text/plain;q=0.8,*/*;q=0.1");
  req.header.set("Accept-Language", "en;q=0.9,*;q=0.5");
  auto resp = send(*client_, fc, std::move(req));
  if (!resp) return errs::fail(resp.error());
  BodyCloser closer{resp->body.get()};
  if (resp->status < 200 || resp->status > 299) return errs::fail(errs::typed(FetchStatusError{resp->status}));
  auto mt = media_type(resp->header.get("Content-Type"));
  std::string type = mt.ok ? mt.type : "text/html";
  auto kind = page_kind(type);
  if (kind == PageKind::Unsupported) return errs::fail(ErrFetchUnsupportedContent);
  auto body = http::read_at_most(*resp->body, maxFetchBodyBytes);
  if (!body) return errs::fail(body.error());
  if (!mt.charset.empty() && mt.charset != "utf-8" && mt.charset != "utf8") *body = valid_utf8_text(*body);
  WebFetchResponse out;
  out.URL = resp->url.empty() ? std::string(u->buffer()) : resp->url;
  out.ContentType = type;
  out.RetrievedAt = timex::now();
  if (kind == PageKind::HTML) {
    auto page = ReadHTMLPage(*body, out.URL);
    out.Title = std::move(page.Title);
    out.Content = std::move(page.Markdown);
    out.Image = std::move(page.Image);
    out.Favicon = std::move(page.Favicon);
    out.Images = std::move(page.Images);
  } else {
    out.Content = textfmt::trimmed(valid_utf8_text(*body));
    if (kind == PageKind::Markdown) out.Title = front_matter_title(out.Content);
  }
  if (rune_count(out.Content) > static_cast<size_t>(max_characters)) {
    out.Content = textfmt::trimmed(first_runes(out.Content, static_cast<size_t>(max_characters)));
    out.Truncated = true;
  }
  return out;
}

errs::Result<FetchedImage> Fetcher::Image(const ctx::Context& c, std::string_view raw_url) const {
  auto u = ValidateFetchURL(raw_url);
  if (!u) return errs::fail(u.error());
  auto [fc, cancel] = ctx::with_timeout(c, fetchTimeout);
  ctx::CancelGuard guard(cancel);
  httpclient::Request req;
  req.url = std::string(u->buffer());
  req.header.set("User-Agent", user_agent());
  req.header.set("Accept", "image/webp,image/png,image/jpeg,image/gif;q=0.9,*/*;q=0.1");
  auto resp = send(*client_, fc, std::move(req));
  if (!resp) return errs::fail(resp.error());
  BodyCloser closer{resp->body.get()};
  if (resp->status < 200 || resp->status > 299) return errs::fail(errs::typed(FetchStatusError{resp->status}));
  if (resp->content_length > static_cast<int64_t>(MaxImageBytes)) return errs::fail(ErrImageTooLarge);
  auto body = http::read_at_most(*resp->body, MaxImageBytes + 1);
  if (!body) return errs::fail(body.error());
  if (body->size() > MaxImageBytes) return errs::fail(ErrImageTooLarge);
  auto type = sniff_raster_image(*body);
  if (type.empty()) return errs::fail(ErrImageUnsupported);
  return FetchedImage{std::move(*body), std::move(type)};
}

}  // namespace halyx::searchgateway
