#include "internal/featuredmodels/featured.h"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/catalogfetch/catalogfetch.h"
#include "internal/concurrency/bounded.h"
#include "internal/http/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::featuredmodels {

namespace {

using namespace std::chrono_literals;

constexpr auto retryAfterFailure = 15min;
constexpr size_t maxCatalogBytes = 4194304;
constexpr auto fetchTimeout = 5s;
constexpr auto enrichTimeout = 15s;
constexpr auto backgroundRefreshTimeout = 60s;
constexpr size_t maxHubBytes = 65536;
constexpr int maxHubRequests = 8;

struct wireInstall {
  std::string runtime, model, repository, file, revision, quantization, projector;
  int64_t size_bytes = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using W = wireInstall;
    return std::make_tuple(field("runtime", &W::runtime), field("model", &W::model),
                           field("repository", &W::repository), field("file", &W::file),
                           field("revision", &W::revision), field("quantization", &W::quantization),
                           field("size_bytes", &W::size_bytes), field("projector", &W::projector));
  }
};

struct wireModel {
  std::string id, name, publisher, summary, parameters, tier;
  int64_t context = 0, downloads = 0, likes = 0;
  std::vector<std::string> capabilities, tags;
  std::vector<wireInstall> installs;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using W = wireModel;
    return std::make_tuple(field("id", &W::id), field("name", &W::name), field("publisher", &W::publisher),
                           field("summary", &W::summary), field("parameters", &W::parameters),
                           field("context", &W::context), field("capabilities", &W::capabilities),
                           field("tags", &W::tags), field("downloads", &W::downloads), field("likes", &W::likes),
                           field("installs", &W::installs), field("tier", &W::tier));
  }
};

struct wireCollection {
  std::string id, title, description;
  std::vector<std::string> models;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using W = wireCollection;
    return std::make_tuple(field("id", &W::id), field("title", &W::title), field("description", &W::description),
                           field("models", &W::models));
  }
};

struct wireArtifact {
  int64_t schema_version = 0;
  std::string generated_at;
  std::vector<wireCollection> collections;
  std::vector<wireModel> models;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using W = wireArtifact;
    return std::make_tuple(field("schema_version", &W::schema_version), field("generated_at", &W::generated_at),
                           field("collections", &W::collections), field("models", &W::models));
  }
};

struct hubPopularity {
  std::optional<int64_t> downloads, likes;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("downloads", &hubPopularity::downloads), field("likes", &hubPopularity::likes));
  }
};

std::string trim(std::string_view s) { return std::string(textfmt::trim_space(s)); }

std::vector<std::string> compact(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string t = trim(e);
    if (t.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const std::string& o) { return textfmt::equal_fold(o, t); })) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<Install> parseInstall(const wireInstall& w) {
  Install in;
  in.Runtime = textfmt::ascii_lower(textfmt::trim_space(w.runtime));
  in.Model = trim(w.model);
  in.Repository = trim(w.repository);
  in.File = trim(w.file);
  in.Revision = trim(w.revision);
  in.Quantization = trim(w.quantization);
  in.SizeBytes = std::max<int64_t>(w.size_bytes, 0);
  if (in.Runtime == "ollama") {
    if (in.Model.empty()) return std::nullopt;
  } else if (in.Runtime == "llamacpp" || in.Runtime == "mlx") {
    if (in.Repository.empty()) return std::nullopt;
    if (in.Revision.empty()) in.Revision = "main";
    if (in.Runtime == "llamacpp" && !in.File.empty()) in.ProjectorFile = trim(w.projector);
  } else {
    return std::nullopt;
  }
  return in;
}

std::optional<Model> parseModel(const wireModel& w) {
  Model m;
  m.ID = trim(w.id);
  m.Name = trim(w.name);
  m.Publisher = trim(w.publisher);
  m.Summary = trim(w.summary);
  m.Parameters = trim(w.parameters);
  m.Capabilities = compact(w.capabilities);
  m.Tags = compact(w.tags);
  m.Tier = textfmt::ascii_lower(textfmt::trim_space(w.tier));
  if (m.ID.empty() || m.Name.empty()) return std::nullopt;
  m.ContextTokens = std::max<int64_t>(w.context, 0);
  m.Downloads = std::max<int64_t>(w.downloads, 0);
  m.Likes = std::max<int64_t>(w.likes, 0);
  for (const auto& in : w.installs)
    if (auto parsed = parseInstall(in)) m.Installs.push_back(std::move(*parsed));
  if (m.Installs.empty()) return std::nullopt;
  return m;
}

bool plainRepositoryPart(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.';
  });
}

}  // namespace

bool validHubRepository(std::string_view repository) {
  auto slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  return plainRepositoryPart(repository.substr(0, slash)) && plainRepositoryPart(repository.substr(slash + 1));
}

errs::Result<Snapshot> parse(std::string_view body) {
  auto doc = jsonx::decode<wireArtifact>(body);
  if (!doc) return errs::fail(doc.error());
  if (doc->schema_version != SchemaVersion)
    return errs::fail(errs::errorf("{}: {}", ErrSchemaVersion, doc->schema_version));
  std::map<std::string, Model, std::less<>> byID;
  for (const auto& w : doc->models)
    if (auto m = parseModel(w)) byID.insert_or_assign(m->ID, std::move(*m));
  Snapshot s;
  for (const auto& wc : doc->collections) {
    Collection col{trim(wc.id), trim(wc.title), trim(wc.description), {}};
    if (col.ID.empty() || col.Title.empty()) continue;
    for (const auto& id : wc.models)
      if (auto it = byID.find(trim(id)); it != byID.end()) col.Models.push_back(it->second);
    if (!col.Models.empty()) s.Collections.push_back(std::move(col));
  }
  if (s.Collections.empty()) return errs::fail("featuredmodels: catalog has no usable collections");
  if (auto t = timex::parse_rfc3339(doc->generated_at); t) s.GeneratedAt = *t;
  return s;
}

Catalog::Catalog(Options o)
    : client_(std::move(o.Client)),
      url_(trim(o.URL)),
      hubBaseURL_(trim(o.HubBaseURL)),
      freshness_(o.Freshness > 0ns ? o.Freshness : std::chrono::nanoseconds(DefaultFreshness)),
      clock_(o.Now ? std::move(o.Now) : timex::system_clock()) {
  if (!client_) client_ = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = 30s});
  if (url_.empty()) url_ = DefaultURL;
  if (hubBaseURL_.empty()) hubBaseURL_ = DefaultHubBaseURL;
  if (hubBaseURL_.ends_with('/')) hubBaseURL_.pop_back();
}

Catalog::~Catalog() { Close(); }

void Catalog::Close() { background_.close(); }

bool Catalog::recentAttemptLocked(timex::Time now) const {
  return !attemptedAt_.is_zero() && now - attemptedAt_ < retryAfterFailure;
}

std::shared_ptr<const Snapshot> Catalog::Loaded() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::shared_ptr<const Snapshot> Catalog::snapshot(const ctx::Context& c) {
  std::shared_ptr<const Snapshot> held;
  bool recent;
  {
    std::lock_guard lock(mu_);
    held = snapshot_;
    recent = recentAttemptLocked(clock_->now());
  }
  if (held) {
    maybeRefresh();
    return held;
  }
  if (recent) return nullptr;
  auto [fc, cancel] = ctx::with_timeout(c, fetchTimeout);
  ctx::CancelGuard guard(cancel);
  auto fresh = Refresh(fc);
  return fresh ? *fresh : nullptr;
}

void Catalog::maybeRefresh() {
  std::lock_guard lock(mu_);
  timex::Time now = clock_->now();
  if (!snapshot_ || refresh_.running() || recentAttemptLocked(now) || now - snapshot_->FetchedAt < freshness_) return;
  // The refresh belongs to the catalogue, not to the caller that noticed the
  // snapshot was old: its cancellation does not end it, Close does.
  background_.go([this](const ctx::Context& group) {
    auto [c, cancel] = ctx::with_timeout(group, backgroundRefreshTimeout);
    ctx::CancelGuard guard(cancel);
    (void)Refresh(c);
  });
}

errs::Result<std::shared_ptr<const Snapshot>> Catalog::Refresh(const ctx::Context& c) {
  auto running = refresh_.try_begin();
  if (!running) return errs::fail("featuredmodels: refresh already in progress");
  std::shared_ptr<const Snapshot> current;
  {
    std::lock_guard lock(mu_);
    current = snapshot_;
    attemptedAt_ = clock_->now();
  }

  bool validating = current && !current->ETag.empty();
  auto doc = catalogfetch::get(*client_, c, url_, validating ? current->ETag : "", maxCatalogBytes);
  if (!doc) return errs::fail(doc.error());
  if (doc->NotModified) {
    Snapshot copy = *current;
    copy.FetchedAt = clock_->now();
    auto [ec, cancel] = ctx::with_timeout(c, enrichTimeout);
    ctx::CancelGuard guard(cancel);
    enrich(ec, copy);
    auto published = std::make_shared<const Snapshot>(std::move(copy));
    std::lock_guard lock(mu_);
    snapshot_ = published;
    return published;
  }
  if (doc->Status != 200) return errs::fail(errs::errorf("featuredmodels: catalog responded {}", doc->Status));
  auto parsed = parse(doc->Body);
  if (!parsed) return errs::fail(parsed.error());
  parsed->ETag = doc->ETag;
  parsed->FetchedAt = clock_->now();
  {
    auto [ec, cancel] = ctx::with_timeout(c, enrichTimeout);
    ctx::CancelGuard guard(cancel);
    enrich(ec, *parsed);
  }
  auto published = std::make_shared<const Snapshot>(std::move(*parsed));
  std::lock_guard lock(mu_);
  snapshot_ = published;
  attemptedAt_ = timex::Time();
  return published;
}

void Catalog::enrich(const ctx::Context& c, Snapshot& s) {
  struct Call {
    Model* model;
    std::string repository;
  };
  std::vector<Call> calls;
  for (auto& col : s.Collections)
    for (auto& m : col.Models) {
      std::vector<std::string> seen;
      for (const auto& in : m.Installs) {
        // Only plain "owner/name" repositories are put into a Hub address.
        if (!validHubRepository(in.Repository)) continue;
        if (std::find(seen.begin(), seen.end(), in.Repository) != seen.end()) continue;
        seen.push_back(in.Repository);
        calls.push_back({&m, in.Repository});
      }
    }
  if (calls.empty()) return;
  std::mutex mu;
  std::map<Model*, std::pair<int64_t, int64_t>> best;
  concurrency::runBounded(c, static_cast<int>(calls.size()), maxHubRequests, [&](int i) {
    const Call& call = calls[static_cast<size_t>(i)];
    auto slash = call.repository.find('/');
    httpclient::Request req;
    req.url = hubBaseURL_ + "/" + http::path_escape(call.repository.substr(0, slash)) + "/" +
              http::path_escape(call.repository.substr(slash + 1));
    req.header.set("Accept", "application/json");
    req.header.set("User-Agent", "quav-halyx-featured/1.0");
    auto resp = client_->Do(c, std::move(req));
    if (!resp) return;
    auto body = httpclient::read_body(*resp, maxHubBytes);
    if (resp->status != 200 || !body) return;
    auto answer = jsonx::decode<hubPopularity>(*body);
    if (!answer || (!answer->downloads && !answer->likes)) return;
    int64_t downloads = std::max<int64_t>(answer->downloads.value_or(0), 0);
    int64_t likes = std::max<int64_t>(answer->likes.value_or(0), 0);
    std::lock_guard lock(mu);
    auto& [d, l] = best[call.model];
    d = std::max(d, downloads);
    l = std::max(l, likes);
  });
  // An enrichment that ran out of time leaves the catalogue's own counts.
  if (c.done()) return;
  for (auto& [model, counts] : best) {
    model->Downloads = std::max(model->Downloads, counts.first);
    model->Likes = std::max(model->Likes, counts.second);
  }
}

}  // namespace halyx::featuredmodels
