#include "internal/providers/multipart.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/http/url.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxLine = 16 * 1024;
constexpr size_t kMaxPartHeader = 64 * 1024;

const errs::Error& errUploadEnded = errs::sentinel("multipart: upload ended before its closing boundary");

bool is_tspecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !is_tspecial(c);
}

void skip_ws(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string token(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && is_token_char(s[i])) ++i;
  return std::string(s.substr(start, i - start));
}

// An RFC 2231 extended value "charset'language'percent-encoded" of a UTF-8 or
// US-ASCII charset; nullopt for any other charset or a bad escape.
std::optional<std::string> decode_extended_value(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = textfmt::ascii_lower(v.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  auto decoded = http::path_unescape(v.substr(second + 1));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Folds the RFC 2231 parameters ("name*", "name*0", "name*1*", ...) into their
// plain names, as the form writer encodes names and file names that are not
// plain ASCII: the extended value wins over a plain one of the same name.
void fold_extended_params(std::map<std::string, std::string>& params) {
  std::map<std::string, std::map<std::string, std::string>> pieces;
  for (auto it = params.begin(); it != params.end();) {
    auto star = it->first.find('*');
    if (star == std::string::npos) {
      ++it;
      continue;
    }
    pieces[it->first.substr(0, star)].emplace(it->first, std::move(it->second));
    it = params.erase(it);
  }
  for (auto& [name, parts] : pieces) {
    if (auto single = parts.find(name + "*"); single != parts.end()) {
      if (auto v = decode_extended_value(single->second)) params[name] = std::move(*v);
      continue;
    }
    std::string joined;
    bool any = false;
    for (size_t n = 0;; ++n) {
      std::string plain = name + "*" + std::to_string(n);
      if (auto p = parts.find(plain); p != parts.end()) {
        joined += p->second;
        any = true;
        continue;
      }
      auto encoded = parts.find(plain + "*");
      if (encoded == parts.end()) break;
      any = true;
      auto v = n == 0 ? decode_extended_value(encoded->second) : [&]() -> std::optional<std::string> {
        auto d = http::path_unescape(encoded->second);
        if (!d) return std::nullopt;
        return std::move(*d);
      }();
      if (v) joined += *v;
    }
    if (any) params[name] = std::move(joined);
  }
}

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace

errs::Result<MediaType> parse_media_type(std::string_view value) {
  const errs::Error invalid = errs::New("mime: invalid media parameter");
  MediaType out;
  auto semi = value.find(';');
  std::string_view base = textfmt::trim_space(value.substr(0, semi));
  out.type = textfmt::ascii_lower(base);
  {
    auto slash = out.type.find('/');
    std::string_view major = std::string_view(out.type).substr(0, slash);
    if (major.empty() || !std::all_of(major.begin(), major.end(), is_token_char))
      return errs::fail("mime: no media type");
    if (slash != std::string::npos) {
      std::string_view minor = std::string_view(out.type).substr(slash + 1);
      if (minor.empty() || !std::all_of(minor.begin(), minor.end(), is_token_char))
        return errs::fail("mime: expected token after slash");
    }
  }
  if (semi == std::string_view::npos) return out;
  std::string_view rest = value.substr(semi);
  size_t i = 0;
  while (true) {
    skip_ws(rest, i);
    if (i >= rest.size()) break;
    if (rest[i] != ';') return errs::fail(invalid);
    ++i;
    skip_ws(rest, i);
    if (i >= rest.size()) break;  // a trailing ";" is tolerated
    std::string name = textfmt::ascii_lower(token(rest, i));
    if (name.empty()) return errs::fail(invalid);
    skip_ws(rest, i);
    if (i >= rest.size() || rest[i] != '=') return errs::fail(invalid);
    ++i;
    skip_ws(rest, i);
    std::string v;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      bool closed = false;
      while (i < rest.size()) {
        char c = rest[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < rest.size()) c = rest[i++];
        v.push_back(c);
      }
      if (!closed) return errs::fail(invalid);
    } else {
      v = token(rest, i);
      if (v.empty()) return errs::fail(invalid);
    }
    if (out.params.contains(name)) return errs::fail("mime: duplicate parameter name");
    out.params.emplace(std::move(name), std::move(v));
  }
  fold_extended_params(out.params);
  return out;
}

MultipartReader::MultipartReader(std::shared_ptr<http::Body> body, std::string boundary)
    : body_(std::move(body)), dash_boundary_("--" + boundary), nl_dash_boundary_("\n--" + boundary) {}

errs::Status MultipartReader::fill() {
  if (eof_) return {};
  if (pos_ > 0 && (pos_ >= buf_.size() / 2 || pos_ >= kChunk)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = body_->read(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return errs::fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return {};
}

errs::Result<std::string> MultipartReader::read_line() {
  size_t searched = pos_;
  while (true) {
    auto nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > kMaxLine) return errs::fail("multipart: line too long");
    if (eof_) return errs::fail(errUploadEnded);
    size_t offset = buf_.size() - pos_;
    if (auto st = fill(); !st) return errs::fail(st.error());
    searched = pos_ + offset;
  }
}

errs::Result<bool> MultipartReader::after_delimiter() {
  while (buf_.size() - pos_ < 2 && !eof_)
    if (auto st = fill(); !st) return errs::fail(st.error());
  if (buf_.compare(pos_, 2, "--") == 0) {
    pos_ += 2;
    return true;
  }
  auto line = read_line();
  if (!line) return errs::fail(line.error());
  if (!textfmt::trim_space(*line).empty()) return errs::fail("multipart: expecting a new part");
  return false;
}

errs::Result<std::optional<MultipartPart>> MultipartReader::next_part() {
  if (done_) return std::optional<MultipartPart>();
  if (!started_) {
    started_ = true;
    while (true) {
      auto line = read_line();
      if (!line) return errs::fail(line.error());
      std::string_view l = *line;
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
      if (l == dash_boundary_) break;
      if (l.size() == dash_boundary_.size() + 2 && l.starts_with(dash_boundary_) && l.ends_with("--")) {
        done_ = true;
        return std::optional<MultipartPart>();
      }
    }
  } else {
    if (in_part_) {
      char scratch[16 * 1024];
      while (true) {
        auto n = read(scratch, sizeof scratch);
        if (!n) return errs::fail(n.error());
        if (*n == 0) break;
      }
    }
    auto last = after_delimiter();
    if (!last) return errs::fail(last.error());
    if (*last) {
      done_ = true;
      return std::optional<MultipartPart>();
    }
  }

  MultipartPart part;
  size_t header_bytes = 0;
  std::string last_name;
  while (true) {
    auto line = read_line();
    if (!line) return errs::fail(line.error());
    if (line->empty()) break;
    header_bytes += line->size();
    if (header_bytes > kMaxPartHeader) return errs::fail("multipart: part header too large");
    if ((line->front() == ' ' || line->front() == '\t') && !last_name.empty()) {
      auto values = part.header.values(last_name);
      std::string joined = (values.empty() ? std::string() : values.back()) + " " +
                           std::string(textfmt::trim_space(*line));
      part.header.set(last_name, joined);
      continue;
    }
    auto colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return errs::fail("multipart: malformed part header");
    last_name = std::string(textfmt::trim_space(std::string_view(*line).substr(0, colon)));
    part.header.add(last_name, textfmt::trim_space(std::string_view(*line).substr(colon + 1)));
  }
  if (auto disposition = parse_media_type(part.header.get("Content-Disposition"))) {
    if (disposition->type == "form-data")
      if (auto it = disposition->params.find("name"); it != disposition->params.end()) part.form_name = it->second;
    if (auto it = disposition->params.find("filename"); it != disposition->params.end() && !it->second.empty())
      part.file_name = base_name(it->second);
  }
  in_part_ = true;
  return std::optional<MultipartPart>(std::move(part));
}

errs::Result<size_t> MultipartReader::read(char* buf, size_t n) {
  if (!in_part_ || n == 0) return size_t{0};
  const size_t dl = nl_dash_boundary_.size();
  // Hands out the buffered bytes from pos_ up to end, as many as fit.
  auto hand_out = [&](size_t end) {
    size_t take = std::min(n, end - pos_);
    std::memcpy(buf, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  };
  while (true) {
    std::string_view view(buf_);
    size_t found = view.find(nl_dash_boundary_, pos_);
    if (found != std::string_view::npos) {
      // A delimiter only when "--" or the end of its line follows.
      size_t after = found + dl;
      size_t k = after;
      while (k < buf_.size() && (buf_[k] == ' ' || buf_[k] == '\t')) ++k;
      bool decided = k + 1 < buf_.size() || eof_;
      size_t content_end = found > pos_ && buf_[found - 1] == '\r' ? found - 1 : found;
      if (!decided) {
        if (content_end > pos_) return hand_out(content_end);
        if (auto st = fill(); !st) return errs::fail(st.error());
        continue;
      }
      bool delimiter = (after + 1 < buf_.size() && buf_[after] == '-' && buf_[after + 1] == '-') ||
                       (k < buf_.size() && (buf_[k] == '\r' || buf_[k] == '\n'));
      if (delimiter) {
        if (content_end > pos_) return hand_out(content_end);
        pos_ = after;
        in_part_ = false;
        return size_t{0};
      }
      return hand_out(found + 1);
    }
    // Everything but a tail that could begin a delimiter can go.
    size_t keep = dl + 1;
    size_t safe = buf_.size() > keep ? buf_.size() - keep : 0;
    if (safe > pos_) return hand_out(safe);
    if (eof_) return errs::fail(errUploadEnded);
    if (auto st = fill(); !st) return errs::fail(st.error());
  }
}

errs::Result<std::string> MultipartReader::read_part(size_t limit) {
  std::string out;
  while (true) {
    size_t want = std::min(kChunk, limit + 1 - out.size());
    size_t old = out.size();
    out.resize(old + want);
    auto n = read(out.data() + old, want);
    if (!n) return errs::fail(n.error());
    out.resize(old + *n);
    if (*n == 0) return out;
    if (out.size() > limit) return errs::fail(http::ErrBodyTooLarge);
  }
}

}  // namespace halyx::providers
