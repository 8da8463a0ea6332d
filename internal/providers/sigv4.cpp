#include "internal/providers/sigv4.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/hashing/hashing.h"

namespace halyx::providers {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a space and every "%" must start a valid escape.
bool query_unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space collapsed to one space, ends trimmed.
std::string canonical_header_value(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string sigV4Encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

std::string sigV4CanonicalURI(std::string_view decoded_path) {
  if (decoded_path.empty()) return "/";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = decoded_path.find('/', start);
    std::string_view seg = decoded_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += sigV4Encode(seg);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string sigV4CanonicalQuery(std::string_view raw_query) {
  std::vector<std::string> pairs;
  std::string key, value;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos || part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (!query_unescape(k, key) || !query_unescape(v, value)) continue;
    pairs.push_back(sigV4Encode(key) + "=" + sigV4Encode(value));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    out += pairs[i];
  }
  return out;
}

std::string sigv4_amz_date(timex::Time t) {
  using namespace std::chrono;
  auto tp = floor<seconds>(t.tp());
  auto day = floor<days>(tp);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(tp - day);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

SigV4Headers sigv4_sign(const SigV4Input& in) {
  SigV4Headers h;
  h.amz_date = sigv4_amz_date(in.now);
  std::string scope_date = h.amz_date.substr(0, 8);

  std::string canonical_headers = "host:" + canonical_header_value(in.host) + "\n";
  canonical_headers += "x-amz-date:" + h.amz_date + "\n";
  h.signed_headers = "host;x-amz-date";
  if (!in.session_token.empty()) {
    canonical_headers += "x-amz-security-token:" + canonical_header_value(in.session_token) + "\n";
    h.signed_headers += ";x-amz-security-token";
  }

  h.canonical_request = in.method + "\n" + sigV4CanonicalURI(in.decoded_path) + "\n" +
                        sigV4CanonicalQuery(in.raw_query) + "\n" + canonical_headers + "\n" + h.signed_headers +
                        "\n" + in.payload_hash;
  std::string scope = scope_date + "/" + in.region + "/" + in.service + "/aws4_request";
  h.string_to_sign =
      "AWS4-HMAC-SHA256\n" + h.amz_date + "\n" + scope + "\n" + hashing::sha256_hex(h.canonical_request);

  auto key = hashing::hmac_sha256("AWS4" + in.secret_access_key, scope_date);
  key = hashing::hmac_sha256(hashing::bytes(key), in.region);
  key = hashing::hmac_sha256(hashing::bytes(key), in.service);
  key = hashing::hmac_sha256(hashing::bytes(key), "aws4_request");
  std::string signature = hashing::hex(hashing::hmac_sha256(hashing::bytes(key), h.string_to_sign));

  h.authorization = "AWS4-HMAC-SHA256 Credential=" + in.access_key_id + "/" + scope +
                    ", SignedHeaders=" + h.signed_headers + ", Signature=" + signature;
  return h;
}

}  // namespace halyx::providers
