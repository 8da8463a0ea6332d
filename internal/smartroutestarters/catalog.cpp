// The catalogue: fetching, revalidating and publishing snapshots, with one
// refresh at a time and a pause after a failed attempt.
#include "internal/smartroutestarters/catalog.h"

#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroutestarters {

namespace {

constexpr auto kRetryAfterFailure = std::chrono::minutes(15);
constexpr auto kFetchTimeout = std::chrono::seconds(5);
constexpr auto kBackgroundTimeout = std::chrono::seconds(60);
constexpr auto kDefaultClientTimeout = std::chrono::seconds(30);
constexpr size_t kMaxCatalogBytes = 4 * 1024 * 1024;

}  // namespace

Catalog::Catalog(Options options)
    : client_(std::move(options.Client)),
      url_(textfmt::trimmed(options.URL)),
      freshness_(options.Freshness.count() > 0 ? options.Freshness : DefaultFreshness),
      now_(options.Now ? std::move(options.Now) : timex::system_clock()) {
  if (!client_) {
    httpclient::Options o;
    o.timeout = kDefaultClientTimeout;
    client_ = std::make_shared<httpclient::Client>(std::move(o));
  }
  if (url_.empty()) {
    url_ = std::string(DefaultURL);
    if (auto built_in = Parse(BuiltInDocument())) {
      built_in->FetchedAt = now_->now();
      built_in->BuiltIn = true;
      snapshot_ = std::make_shared<const Snapshot>(std::move(*built_in));
    }
  }
}

Catalog::~Catalog() { tasks_.close(); }

bool Catalog::pausingLocked(timex::Time now) const {
  return !attemptedAt_.is_zero() && now - attemptedAt_ < kRetryAfterFailure;
}

bool Catalog::wantsRefreshLocked(const Snapshot* s, timex::Time now) const {
  bool stale = s->BuiltIn || now - s->FetchedAt >= freshness_;
  return stale && !pausingLocked(now) && !refreshing_;
}

void Catalog::startBackground(const ctx::Context& c) {
  (void)tasks_.go(c, [this](const ctx::Context& tc) {
    auto [limited, cancel] = ctx::with_timeout(tc, kBackgroundTimeout);
    ctx::CancelGuard guard(cancel);
    (void)Refresh(limited);
  });
}

std::shared_ptr<const Snapshot> Catalog::Current(const ctx::Context& c) {
  std::shared_ptr<const Snapshot> current;
  bool pausing = false;
  bool wants = false;
  {
    std::lock_guard lock(mu_);
    auto now = now_->now();
    current = snapshot_;
    pausing = pausingLocked(now);
    wants = current && wantsRefreshLocked(current.get(), now);
  }
  if (current) {
    // A reader does not wait for the fetch, nor does the fetch end with it.
    if (wants) startBackground(ctx::without_cancel(c));
    return current;
  }
  if (pausing) return nullptr;
  auto [limited, cancel] = ctx::with_timeout(c, kFetchTimeout);
  ctx::CancelGuard guard(cancel);
  auto fetched = Refresh(limited);
  return fetched ? *fetched : nullptr;
}

void Catalog::Warm(const ctx::Context& c) {
  bool wants = false;
  {
    std::lock_guard lock(mu_);
    wants = snapshot_ && wantsRefreshLocked(snapshot_.get(), now_->now());
  }
  if (wants) startBackground(c);
}

errs::Result<std::shared_ptr<const Snapshot>> Catalog::Refresh(const ctx::Context& c) {
  std::shared_ptr<const Snapshot> current;
  {
    std::lock_guard lock(mu_);
    if (refreshing_) return errs::fail(ErrRefreshInProgress);
    current = snapshot_;
    refreshing_ = true;
    attemptedAt_ = now_->now();
  }
  struct Done {
    Catalog* self;
    ~Done() {
      std::lock_guard lock(self->mu_);
      self->refreshing_ = false;
    }
  } done{this};

  httpclient::Request req;
  req.method = "GET";
  req.url = url_;
  req.header.set("Accept", "application/json");
  const bool revalidating = current && !current->ETag.empty();
  if (revalidating) req.header.set("If-None-Match", current->ETag);
  auto resp = client_->Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  // Whatever happens below, the rest of the body is drained and closed.
  struct Drain {
    http::Body& body;
    ~Drain() {
      (void)http::read_all(body, kMaxCatalogBytes + 1);
      (void)body.close();
    }
  } drain{*resp->body};

  auto publish = [&](Snapshot next) {
    auto shared = std::make_shared<const Snapshot>(std::move(next));
    std::lock_guard lock(mu_);
    snapshot_ = shared;
    attemptedAt_ = timex::Time();
    return shared;
  };
  if (resp->status == 304 && revalidating) {
    Snapshot renewed = *current;
    renewed.FetchedAt = now_->now();
    return publish(std::move(renewed));
  }
  if (resp->status != 200) {
    return errs::fail(errs::New(fmt::format("smartroutestarters: catalog responded {}", resp->status)));
  }
  auto body = http::read_all(*resp->body, kMaxCatalogBytes + 1);
  if (!body) {
    if (errs::is(body.error(), http::ErrBodyTooLarge)) {
      return errs::fail(errs::New("smartroutestarters: catalog is too large"));
    }
    return errs::fail(body.error());
  }
  if (body->size() > kMaxCatalogBytes) return errs::fail(errs::New("smartroutestarters: catalog is too large"));
  auto parsed = Parse(*body);
  if (!parsed) return errs::fail(parsed.error());
  parsed->ETag = textfmt::trimmed(resp->header.get("ETag"));
  parsed->FetchedAt = now_->now();
  return publish(std::move(*parsed));
}

}  // namespace halyx::smartroutestarters
