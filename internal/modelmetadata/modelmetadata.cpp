#include "internal/modelmetadata/modelmetadata.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/fitmeta/fitmeta.h"
#include "internal/ggufmeta/ggufmeta.h"
#include "internal/http/body.h"
#include "internal/mlxmeta/mlxmeta.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelmetadata {

namespace json = boost::json;

namespace {

constexpr std::string_view indexFile = "model.safetensors.index.json";

// Marks a failure the HTTP client reported for an exchange (connection,
// name lookup, TLS, time-out), keeping its text.
struct requestError {};

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A revision of exactly 40 lower-case hexadecimal characters.
bool isCommitID(std::string_view revision) {
  if (revision.size() != 40) return false;
  return std::all_of(revision.begin(), revision.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::string escapePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out += escapePathSegment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string resolveURL(const std::string& base, std::string_view repo, std::string_view revision,
                       std::string_view file) {
  return base + "/" + escapePath(repo) + "/resolve/" + escapePathSegment(revision) + "/" + escapePath(file);
}

std::string resolveModelInfoURL(const std::string& base, std::string_view repo, std::string_view revision) {
  std::string url = base + "/api/models/" + escapePath(repo);
  if (!revision.empty() && revision != "main") url += "/revision/" + escapePathSegment(revision);
  return url;
}

bool okStatus(int status) { return status >= 200 && status <= 299; }

errs::Error statusError(int status) { return errs::typed(RegistryStatusError{status}); }

// Reads at most max bytes; the caller closes the body without draining it.
errs::Result<std::string> readAtMost(http::Body& body, uint64_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, max - out.size()));
    auto n = body.read(buf, want);
    if (!n) return errs::fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct Exchange {
  int status = 0;
  int64_t contentLength = -1;
  std::string contentRange;
  std::string body;
};

// Sends one request without a body; reads at most max bytes of an accepted
// answer and closes the response on every path.
errs::Result<Exchange> send(httpclient::Doer& client, const ctx::Context& c, std::string method, std::string url,
                            http::Header header, uint64_t max, bool (*accept)(int)) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header = std::move(header);
  auto resp = client.Do(c, std::move(req));
  if (!resp) return errs::fail(errs::typed(resp.error().message(), requestError{}, {resp.error()}));
  struct Closer {
    http::Body* body;
    ~Closer() { (void)body->close(); }
  } closer{resp->body.get()};
  Exchange out;
  out.status = resp->status;
  out.contentLength = resp->content_length;
  out.contentRange = resp->header.get("Content-Range");
  if (!accept(resp->status)) return out;
  auto body = readAtMost(*resp->body, max);
  if (!body) return errs::fail(errs::typed(body.error().message(), requestError{}, {body.error()}));
  out.body = std::move(*body);
  return out;
}

bool acceptRanged(int status) { return status == 200 || status == 206; }
bool acceptOK(int status) { return okStatus(status); }
bool acceptNone(int) { return false; }

struct Ranged {
  std::string bytes;
  uint64_t fileBytes = 0;
};

// The first max bytes of a file.
errs::Result<Ranged> rangedGet(httpclient::Doer& client, const ctx::Context& c, std::string url, uint64_t max) {
  http::Header h;
  h.set("Range", fmt::format("bytes=0-{}", max - 1));
  h.set("Accept-Encoding", "identity");
  auto ex = send(client, c, "GET", std::move(url), std::move(h), max, acceptRanged);
  if (!ex) return errs::fail(ex.error());
  if (!acceptRanged(ex->status)) return errs::fail(statusError(ex->status));
  Ranged out;
  if (ex->status == 206) {
    out.fileBytes = contentRangeTotal(ex->contentRange);
  } else if (ex->contentLength > 0) {
    out.fileBytes = static_cast<uint64_t>(ex->contentLength);
  } else if (ex->body.size() < max) {
    out.fileBytes = ex->body.size();
  }
  out.bytes = std::move(ex->body);
  return out;
}

errs::Result<std::string> fullGet(httpclient::Doer& client, const ctx::Context& c, std::string url) {
  auto ex = send(client, c, "GET", std::move(url), {}, maxFullGetBytes + 1, acceptOK);
  if (!ex) return errs::fail(ex.error());
  if (!okStatus(ex->status)) return errs::fail(statusError(ex->status));
  if (ex->body.size() > maxFullGetBytes)
    return errs::fail(errs::New(fmt::format("registry config exceeded {} bytes", maxFullGetBytes)));
  return std::move(ex->body);
}

// A HEAD request; the status, its body discarded.
errs::Result<int> head(httpclient::Doer& client, const ctx::Context& c, std::string url) {
  auto ex = send(client, c, "HEAD", std::move(url), {}, 0, acceptNone);
  if (!ex) return errs::fail(ex.error());
  return ex->status;
}

errs::Result<json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return errs::fail(errs::New(ec.message()));
  return v;
}

struct Sibling {
  std::string name;
  uint64_t size = 0;
};

struct ModelInfo {
  std::string sha;
  uint64_t usedStorage = 0;
  std::vector<Sibling> siblings;
};

bool asUint(const json::value& v, uint64_t& out) {
  if (v.is_uint64()) out = v.get_uint64();
  else if (v.is_int64() && v.get_int64() >= 0) out = static_cast<uint64_t>(v.get_int64());
  else if (v.is_int64()) out = 0;
  else return false;
  return true;
}

// The fields of the Hub's model information this package reads.
errs::Result<ModelInfo> decodeModelInfo(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return errs::fail(v.error());
  if (!v->is_object()) return errs::fail("model info is not an object");
  const auto& o = v->get_object();
  ModelInfo info;
  if (auto* sha = o.if_contains("sha"); sha && !sha->is_null()) {
    if (!sha->is_string()) return errs::fail("model info \"sha\" is not a string");
    info.sha = std::string(sha->get_string());
  }
  if (auto* used = o.if_contains("usedStorage"); used && !used->is_null()) {
    if (!asUint(*used, info.usedStorage)) return errs::fail("model info \"usedStorage\" is not an integer");
  }
  if (auto* siblings = o.if_contains("siblings"); siblings && !siblings->is_null()) {
    if (!siblings->is_array()) return errs::fail("model info \"siblings\" is not a list");
    for (const auto& s : siblings->get_array()) {
      if (!s.is_object()) return errs::fail("model info sibling is not an object");
      Sibling out;
      if (auto* name = s.get_object().if_contains("rfilename"); name && !name->is_null()) {
        if (!name->is_string()) return errs::fail("model info \"rfilename\" is not a string");
        out.name = std::string(name->get_string());
      }
      if (auto* size = s.get_object().if_contains("size"); size && !size->is_null()) {
        if (!asUint(*size, out.size)) return errs::fail("model info \"size\" is not an integer");
      }
      info.siblings.push_back(std::move(out));
    }
  }
  return info;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

errs::Result<uint64_t> parseUint64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return errs::fail("not a decimal number");
  return v;
}

// The safetensors header of a file: tensor name to its raw entry.
errs::Result<json::object> safetensorsHeader(httpclient::Doer& client, const ctx::Context& c, const std::string& url) {
  auto first = rangedGet(client, c, url, safetensorsFirstRangeBytes);
  if (!first) return errs::fail(first.error());
  std::string bytes = std::move(first->bytes);
  if (bytes.size() < 8) return errs::fail("safetensors file is too short");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  if (n == 0 || n > maxSafetensorsHeaderBytes)
    return errs::fail(errs::New(fmt::format("safetensors header length {} is out of range", n)));
  if (bytes.size() < n + 8) {
    auto second = rangedGet(client, c, url, n + 8);
    if (!second) return errs::fail(second.error());
    bytes = std::move(second->bytes);
    if (bytes.size() < n + 8) return errs::fail("safetensors header was cut short");
  }
  auto v = parseJSON(std::string_view(bytes).substr(8, n));
  if (!v) return errs::fail(errs::wrap(v.error(), "decode safetensors header"));
  if (!v->is_object()) return errs::fail(errs::New("decode safetensors header: header is not an object"));
  return std::move(v->get_object());
}

errs::Result<std::pair<uint64_t, uint64_t>> dataOffsets(const json::value& entry) {
  const json::value* offsets = entry.is_object() ? entry.get_object().if_contains("data_offsets") : nullptr;
  if (!offsets || !offsets->is_array() || offsets->get_array().size() != 2)
    return errs::fail("\"data_offsets\" is not two unsigned integers");
  uint64_t start = 0, end = 0;
  const auto& a = offsets->get_array();
  if (!(a[0].is_uint64() || (a[0].is_int64() && a[0].get_int64() >= 0)) ||
      !(a[1].is_uint64() || (a[1].is_int64() && a[1].get_int64() >= 0)))
    return errs::fail("\"data_offsets\" is not two unsigned integers");
  asUint(a[0], start);
  asUint(a[1], end);
  return std::pair{start, end};
}

}  // namespace

std::string RegistryStatusError::Error() const { return fmt::format("registry returned HTTP {}", status); }

std::string cacheKey(std::string_view base_url, std::string_view repo, std::string_view revision,
                     std::string_view file, std::string_view kind) {
  const std::string base = trimTrailingSlashes(base_url);
  std::string key;
  for (std::string_view part : {std::string_view(base), repo, revision, file, kind}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

std::string escapePathSegment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  static constexpr std::string_view kept = "-_.~:@&=+$";
  std::string out;
  for (unsigned char ch : segment) {
    if (std::isalnum(ch) && ch < 0x80) {
      out += static_cast<char>(ch);
    } else if (kept.find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

uint64_t contentRangeTotal(std::string_view header) {
  std::string_view v = textfmt::trim_space(header);
  if (v.size() <= 6 || v.substr(0, 6) != "bytes ") return 0;
  std::string_view rest = textfmt::trim_space(v.substr(6));
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view range = textfmt::trim_space(rest.substr(0, slash));
  std::string_view total = textfmt::trim_space(rest.substr(slash + 1));
  if (total.empty() || total == "*") return 0;
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash == range.size() - 1) return 0;
  auto start = parseUint64(textfmt::trim_space(range.substr(0, dash)));
  auto end = parseUint64(textfmt::trim_space(range.substr(dash + 1)));
  if (!start || !end || *end < *start) return 0;
  auto size = parseUint64(total);
  if (!size || *end >= *size) return 0;
  return *size;
}

bool isMLXBitVariantDir(std::string_view name) {
  std::string lower = textfmt::ascii_lower(name);
  std::string_view rest = lower;
  bool found = false;
  for (std::string_view suffix : {"-bit", "_bit", "bit"}) {
    if (endsWith(rest, suffix)) {
      rest.remove_suffix(suffix.size());
      found = true;
      break;
    }
  }
  if (!found) return false;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return false;
  }
  auto v = parseUint64(rest);
  return v && *v > 0;
}

bool isUnreachableError(const errs::Error& err) {
  if (const auto* status = errs::as<RegistryStatusError>(err))
    return status->status == 429 || status->status == 408 || status->status >= 500;
  if (errs::is(err, ctx::ErrDeadlineExceeded) || errs::is(err, ctx::ErrCanceled)) return true;
  if (errs::as<errs::SysErrno>(err)) return true;
  return errs::as<requestError>(err) != nullptr;
}

Extractor::Extractor(std::shared_ptr<httpclient::Doer> client, std::shared_ptr<timex::Clock> clock)
    : client_(std::move(client)), clock_(clock ? std::move(clock) : timex::system_clock()) {}

bool Extractor::expired(timex::Time retry_after) const {
  return !retry_after.is_zero() && !clock_->now().before(retry_after);
}

timex::Time Extractor::failureRetryAfter(const errs::Error& err, std::string_view revision) const {
  if (!err) return {};
  if (isUnreachableError(err)) return clock_->now() + unreachableRetryAfter;
  if (isCommitID(revision)) return {};
  return clock_->now() + branchFailureRetryAfter;
}

namespace {

// False only for a failure that the caller's own cancellation or deadline caused.
bool isCacheableResult(const ctx::Context& c, const errs::Error& err) {
  if (!err || !c.done()) return true;
  return !errs::is(err, c.err());
}

}  // namespace

errs::Result<fitcalc::ModelDims> Extractor::Extract(const ctx::Context& c, std::string_view base_url,
                                                    std::string_view repo, std::string_view revision,
                                                    std::string_view file, std::string_view kind,
                                                    uint64_t file_bytes) {
  auto dims = load(c, Source{trimTrailingSlashes(base_url), std::string(repo), std::string(revision)}, file, kind);
  if (dims && file_bytes != 0) dims->WeightSource = fitcalc::WeightSource{.FileBytes = file_bytes};
  return dims;
}

std::optional<fitcalc::ModelDims> Extractor::ExtractCached(std::string_view base_url, std::string_view repo,
                                                           std::string_view revision, std::string_view file,
                                                           std::string_view kind, uint64_t file_bytes) {
  const std::string key = cacheKey(base_url, repo, revision, file, kind);
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.err) return std::nullopt;
  fitcalc::ModelDims out = it->second.dims;
  if (file_bytes != 0) out.WeightSource = fitcalc::WeightSource{.FileBytes = file_bytes};
  return out;
}

errs::Result<fitcalc::ModelDims> Extractor::load(const ctx::Context& c, const Source& s, std::string_view file,
                                                 std::string_view kind) {
  const std::string key = cacheKey(s.base, s.repo, s.revision, file, kind);
  while (true) {
    std::shared_ptr<inFlightDims> running;
    {
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(key); it != cache_.end()) {
        if (!expired(it->second.retryAfter)) {
          if (it->second.err) return errs::fail(it->second.err);
          return it->second.dims;
        }
        cache_.erase(it);
      }
      if (auto it = inFlight_.find(key); it != inFlight_.end()) {
        running = it->second;
      } else {
        inFlight_.emplace(key, std::make_shared<inFlightDims>());
      }
    }
    if (!running) break;
    // Wait for the running extraction or for this caller's end, whichever comes first.
    inFlightDims seen;
    bool finished = false;
    {
      auto wake = c.on_done([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
      });
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return running->done || c.done(); });
      finished = running->done;
      if (finished) seen = *running;
    }
    if (!finished) return errs::fail(c.err());
    if (seen.cacheable || c.done()) {
      if (seen.err) return errs::fail(seen.err);
      return seen.dims;
    }
    // The first caller gave up before its result could be kept: try again.
  }

  auto result = extractUncached(c, s, file, kind);
  fitcalc::ModelDims dims = result ? *result : fitcalc::ModelDims{};
  errs::Error err = result ? errs::Error{} : result.error();
  std::lock_guard lock(mu_);
  const bool cacheable = isCacheableResult(c, err);
  if (cacheable) cache_[key] = cachedDims{dims, err, failureRetryAfter(err, s.revision)};
  if (auto it = inFlight_.find(key); it != inFlight_.end()) {
    it->second->dims = dims;
    it->second->err = err;
    it->second->cacheable = cacheable;
    it->second->done = true;
    inFlight_.erase(it);
  }
  changed_.notify_all();
  if (err) return errs::fail(err);
  return dims;
}

errs::Result<fitcalc::ModelDims> Extractor::extractUncached(const ctx::Context& c, const Source& s,
                                                            std::string_view file, std::string_view kind) {
  if (kind == "mlx") return extractMLX(c, s, file);
  if (kind == "gguf") return extractGGUF(c, s, file);
  return errs::fail(errs::New(fmt::format("unsupported metadata kind {}", textfmt::quote(kind))));
}

errs::Result<fitcalc::ModelDims> Extractor::extractGGUF(const ctx::Context& c, const Source& s, std::string_view file) {
  auto got = rangedGet(*client_, c, resolveURL(s.base, s.repo, s.revision, file), ggufHeaderRangeBytes);
  if (!got) return errs::fail(errs::wrap(got.error(), "fetch gguf header"));
  auto reader = http::string_body(std::move(got->bytes));
  auto parsed = ggufmeta::ParseFitScalars(*reader);
  if (parsed.err) return errs::fail(errs::wrap(parsed.err, "parse gguf scalars"));
  return fitmeta::FromGGUF(parsed.scalars, "", got->fileBytes);
}

errs::Result<fitcalc::ModelDims> Extractor::extractMLX(const ctx::Context& c, const Source& s, std::string_view file) {
  auto body = fullGet(*client_, c, resolveURL(s.base, s.repo, s.revision, file.empty() ? "config.json" : file));
  if (!body) return errs::fail(errs::wrap(body.error(), "fetch mlx config"));
  auto v = parseJSON(*body);
  if (v && !v->is_object()) v = errs::fail(errs::New("config is not a JSON object"));
  if (!v) return errs::fail(errs::wrap(v.error(), "decode mlx config"));
  auto dims = fitmeta::FromMLXConfig(v->get_object(), 0);
  if (!dims) return errs::fail(errs::wrap(dims.error(), "parse mlx config"));
  if (!dims->WeightSource.empty()) return dims;

  // The configuration gives no weight size: the root variant's, the index's
  // total, then the repository's stored bytes.
  auto [variant, variant_err] = MLXRootVariant(c, s.base, s.repo, s.revision);
  if (variant.Scoped) {
    if (variant_err) return errs::fail(errs::wrap(variant_err, "verify MLX root weights"));
    if (variant.WeightBytes > 0) {
      dims->WeightSource = fitcalc::WeightSource{.FileBytes = variant.WeightBytes};
      return dims;
    }
  }
  if (uint64_t total = indexWeightBytes(c, s); total > 0) {
    dims->WeightSource = fitcalc::WeightSource{.FileBytes = total};
  } else if (!variant_err && variant.UsedStorage > 0) {
    dims->WeightSource = fitcalc::WeightSource{.FileBytes = variant.UsedStorage};
  }
  return dims;
}

uint64_t Extractor::indexWeightBytes(const ctx::Context& c, const Source& s) {
  static const RE2 indexTotalSize(R"re("total_size"\s*:\s*([0-9]+))re");
  auto got = rangedGet(*client_, c, resolveURL(s.base, s.repo, s.revision, indexFile), indexPrefixRangeBytes);
  if (!got) return 0;
  std::string digits;
  if (!RE2::PartialMatch(got->bytes, indexTotalSize, &digits)) return 0;
  auto v = parseUint64(digits);
  return v ? *v : 0;
}

std::pair<MLXRootVariant, errs::Error> Extractor::MLXRootVariant(const ctx::Context& c, std::string_view base_url,
                                                                 std::string_view repo, std::string_view revision) {
  const std::string base = trimTrailingSlashes(base_url);
  modelmetadata::MLXRootVariant variant;
  auto body = fullGet(*client_, c, resolveModelInfoURL(base, repo, revision) + "?blobs=true");
  if (!body) return {variant, body.error()};
  auto info = decodeModelInfo(*body);
  if (!info) return {variant, info.error()};
  variant.UsedStorage = info->usedStorage;

  std::set<std::string> with_config, with_weights;
  std::map<std::string, uint64_t> root_shards;
  for (const auto& sibling : info->siblings) {
    const size_t slash = sibling.name.find('/');
    const bool in_folder = slash != std::string::npos;
    const std::string folder = in_folder ? sibling.name.substr(0, slash) : "";
    const std::string rest = in_folder ? sibling.name.substr(slash + 1) : sibling.name;
    if (in_folder && rest == "config.json") with_config.insert(folder);
    if (endsWith(sibling.name, ".safetensors")) {
      if (in_folder) with_weights.insert(folder);
      else root_shards[sibling.name] = sibling.size;
    }
  }
  if (root_shards.empty() || with_weights.empty()) return {variant, {}};
  for (const auto& folder : with_weights) {
    if (!with_config.contains(folder) || !isMLXBitVariantDir(folder)) return {variant, {}};
  }
  variant.Scoped = true;
  auto index = WeightIndex(c, base, repo, revision);
  if (!index) return {variant, index.error()};
  std::set<std::string> referenced;
  for (const auto& [tensor, shard] : **index) {
    const bool bad_char = shard.find_first_of(std::string_view("/\\\0?#", 5)) != std::string::npos;
    if (bad_char || textfmt::trim_space(shard) != shard || !endsWith(shard, ".safetensors"))
      return {variant, errs::New("root weight index references a non-root shard")};
    auto it = root_shards.find(shard);
    if (it == root_shards.end() || it->second == 0)
      return {variant, errs::New("root weight index references a missing or unsized shard")};
    referenced.insert(shard);
  }
  if (referenced.size() != root_shards.size()) return {variant, errs::New("root weight index omits a shard")};
  uint64_t total = 0;
  for (const auto& shard : referenced) {
    const uint64_t size = root_shards[shard];
    if (total > UINT64_MAX - size) return {variant, errs::New("root weight size overflow")};
    total += size;
  }
  variant.Files.assign(referenced.begin(), referenced.end());
  variant.WeightBytes = total;
  return {variant, {}};
}

errs::Result<bool> Extractor::SupportsPipeline(const ctx::Context& c, std::string_view base_url,
                                               std::string_view repo, std::string_view revision) {
  const std::string base = trimTrailingSlashes(base_url);
  const std::string key = cacheKey(base, repo, revision, indexFile, "pipeline");
  {
    std::lock_guard lock(mu_);
    if (auto it = pipeline_.find(key); it != pipeline_.end()) {
      if (!expired(it->second.retryAfter)) {
        if (it->second.err) return errs::fail(it->second.err);
        return it->second.supported;
      }
      pipeline_.erase(it);
    }
  }
  errs::Result<bool> answer = false;
  auto status = head(*client_, c, resolveURL(base, repo, revision, indexFile));
  if (!status) answer = errs::fail(status.error());
  else if (okStatus(*status)) answer = true;
  else if (*status != 404) answer = errs::fail(statusError(*status));
  const errs::Error err = answer ? errs::Error{} : answer.error();
  if (isCacheableResult(c, err)) {
    std::lock_guard lock(mu_);
    pipeline_[key] = pipelineSupport{answer.value_or(false), err, failureRetryAfter(err, revision)};
  }
  return answer;
}

errs::Result<bool> Extractor::RepoExists(const ctx::Context& c, std::string_view base_url, std::string_view repo,
                                         std::string_view revision) {
  const std::string base = trimTrailingSlashes(base_url);
  const std::string key = cacheKey(base, repo, revision, "", "repo-exists");
  {
    std::lock_guard lock(mu_);
    if (repoOK_.contains(key)) return true;
  }
  auto status = head(*client_, c, resolveModelInfoURL(base, repo, revision));
  if (!status) return errs::fail(status.error());
  if (okStatus(*status)) {
    std::lock_guard lock(mu_);
    repoOK_.insert(key);
    return true;
  }
  if (*status == 401 || *status == 403 || *status == 404) return false;
  return errs::fail(statusError(*status));
}

errs::Result<WeightMap> Extractor::fetchWeightIndex(const ctx::Context& c, const Source& s) {
  auto ex = send(*client_, c, "GET", resolveURL(s.base, s.repo, s.revision, indexFile), {}, maxWeightIndexBytes + 1,
                 acceptOK);
  if (!ex) return errs::fail(ex.error());
  if (!okStatus(ex->status)) return errs::fail(statusError(ex->status));
  if (ex->body.size() > maxWeightIndexBytes)
    return errs::fail(errs::New(fmt::format("weight index exceeded {} bytes", maxWeightIndexBytes)));
  auto v = parseJSON(ex->body);
  if (v && !v->is_object()) v = errs::fail(errs::New("index is not a JSON object"));
  if (!v) return errs::fail(errs::wrap(v.error(), "decode weight index"));
  WeightMap out;
  if (const json::value* map = v->get_object().if_contains("weight_map"); map && !map->is_null()) {
    if (!map->is_object()) return errs::fail(errs::New("decode weight index: \"weight_map\" is not an object"));
    for (const auto& [tensor, shard] : map->get_object()) {
      if (!shard.is_string()) return errs::fail(errs::New("decode weight index: a shard name is not a string"));
      out.emplace(std::string(tensor), std::string(shard.get_string()));
    }
  }
  if (out.empty()) return errs::fail("weight index has no weight map");
  return out;
}

errs::Result<std::shared_ptr<const WeightMap>> Extractor::WeightIndex(const ctx::Context& c, std::string_view base_url,
                                                                      std::string_view repo,
                                                                      std::string_view revision) {
  const Source s{trimTrailingSlashes(base_url), std::string(repo), std::string(revision)};
  const std::string key = cacheKey(s.base, repo, revision, indexFile, "weight-index");
  {
    std::lock_guard lock(mu_);
    if (auto it = weightIndex_.find(key); it != weightIndex_.end()) {
      if (!expired(it->second.retryAfter)) {
        if (it->second.err) return errs::fail(it->second.err);
        return it->second.weightMap;
      }
      weightIndex_.erase(it);
    }
  }
  auto fetched = fetchWeightIndex(c, s);
  std::shared_ptr<const WeightMap> map = fetched ? std::make_shared<const WeightMap>(std::move(*fetched)) : nullptr;
  const errs::Error err = fetched ? errs::Error{} : fetched.error();
  if (isCacheableResult(c, err)) {
    std::lock_guard lock(mu_);
    weightIndex_[key] = weightIndexResult{map, err, failureRetryAfter(err, revision)};
  }
  if (err) return errs::fail(err);
  return map;
}

errs::Result<uint64_t> Extractor::measureMTPHead(const ctx::Context& c, const Source& s) {
  auto index = WeightIndex(c, s.base, s.repo, s.revision);
  if (!index) return errs::fail(index.error());
  std::set<std::string> files;
  for (const auto& [tensor, shard] : **index) {
    if (mlxmeta::IsMTPWeight(tensor)) files.insert(shard);
  }
  uint64_t total = 0;
  for (const auto& file : files) {
    auto header = safetensorsHeader(*client_, c, resolveURL(s.base, s.repo, s.revision, file));
    if (!header) return errs::fail(errs::wrap(header.error(), fmt::format("read {} header", file)));
    for (const auto& [name, entry] : *header) {
      if (!mlxmeta::IsMTPWeight(name)) continue;
      auto shard = (*index)->find(std::string(name));
      if (shard == (*index)->end() || shard->second != file) continue;
      auto offsets = dataOffsets(entry);
      if (!offsets) return errs::fail(errs::wrap(offsets.error(), fmt::format("decode {} header", file)));
      if (offsets->second < offsets->first)
        return errs::fail(errs::New(fmt::format("{} header has inverted offsets for {}", file, std::string_view(name))));
      total += offsets->second - offsets->first;
    }
  }
  return total;
}

errs::Result<uint64_t> Extractor::MTPHeadBytes(const ctx::Context& c, std::string_view base_url,
                                               std::string_view repo, std::string_view revision) {
  const Source s{trimTrailingSlashes(base_url), std::string(repo), std::string(revision)};
  const std::string key = cacheKey(s.base, repo, revision, indexFile, "mtp-head");
  {
    std::lock_guard lock(mu_);
    if (auto it = mtpHead_.find(key); it != mtpHead_.end()) {
      if (!expired(it->second.retryAfter)) {
        if (it->second.err) return errs::fail(it->second.err);
        return it->second.bytes;
      }
      mtpHead_.erase(it);
    }
  }
  auto measured = measureMTPHead(c, s);
  const errs::Error err = measured ? errs::Error{} : measured.error();
  if (isCacheableResult(c, err)) {
    std::lock_guard lock(mu_);
    mtpHead_[key] = mtpHeadResult{measured.value_or(0), err, failureRetryAfter(err, revision)};
  }
  return measured;
}

errs::Result<std::string> Extractor::RevisionSHA(const ctx::Context& c, std::string_view base_url,
                                                 std::string_view repo, std::string_view revision) {
  auto body = fullGet(*client_, c, resolveModelInfoURL(trimTrailingSlashes(base_url), repo, revision));
  if (!body) return errs::fail(body.error());
  auto info = decodeModelInfo(*body);
  if (!info) return errs::fail(errs::wrap(info.error(), "decode model info"));
  if (textfmt::is_blank(info->sha)) return errs::fail("model info has no commit sha");
  return info->sha;
}

errs::Result<std::vector<std::string>> Extractor::WeightFiles(const ctx::Context& c, std::string_view base_url,
                                                              std::string_view repo, std::string_view revision) {
  auto body = fullGet(*client_, c, resolveModelInfoURL(trimTrailingSlashes(base_url), repo, revision));
  if (!body) return errs::fail(body.error());
  auto info = decodeModelInfo(*body);
  if (!info) return errs::fail(info.error());
  std::vector<std::string> out;
  for (const auto& sibling : info->siblings) {
    if (endsWith(sibling.name, ".safetensors")) out.push_back(sibling.name);
  }
  if (out.empty()) return errs::fail("model has no safetensors files");
  return out;
}

}  // namespace halyx::modelmetadata
