// The price catalogue: the published table, its refresh from the catalogue
// host and the user's overrides.
#include <algorithm>
#include <cmath>

#include "internal/catalogfetch/catalogfetch.h"
#include "internal/modelpricing/pricing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelpricing {

namespace {

using namespace std::chrono_literals;

constexpr auto retryAfterFailure = 1h;
constexpr auto backgroundRefreshTimeout = 60s;

std::string overrideKey(std::string_view provider, std::string_view model) {
  std::string key = normalize(provider);
  key += '\0';
  key += normalize(model);
  return key;
}

}  // namespace

errs::Status Validate(const Override& o) {
  if (textfmt::trim_space(o.ModelID).empty()) return errs::fail(errs::errorf("{}: model is required", ErrInvalidOverride));
  // The provider and model are joined by a NUL byte into the override's key,
  // so an id holding one could stand for another pair.
  if (o.ModelID.find('\0') != std::string::npos || o.ProviderID.find('\0') != std::string::npos)
    return errs::fail(errs::errorf("{}: ids must not contain NUL", ErrInvalidOverride));
  auto ok = [](double v) { return std::isfinite(v) && v >= 0 && v <= MaxRate; };
  if (!ok(o.Input) || !ok(o.Output))
    return errs::fail(
        errs::errorf("{}: rates must be between 0 and {} per million tokens", ErrInvalidOverride, int(MaxRate)));
  return {};
}

Catalog::Catalog(Options o)
    : url_(textfmt::trim_space(o.URL)),
      freshness_(o.Freshness > 0ns ? o.Freshness : std::chrono::nanoseconds(DefaultFreshness)),
      store_(std::move(o.Store)),
      client_(std::move(o.Client)),
      clock_(o.Now ? std::move(o.Now) : timex::system_clock()) {
  if (url_.empty()) url_ = DefaultURL;
  if (!client_) client_ = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = 30s});
}

Catalog::~Catalog() { Close(); }

void Catalog::Close() { background_.close(); }

std::shared_ptr<const Snapshot> Catalog::load(const ctx::Context& c) {
  std::unique_lock lock(mu_);
  if (snapshot_) return snapshot_;
  if (loadFailed_) return nullptr;
  if (store_) {
    if (auto stored = store_->LoadModelPriceCatalog(c); stored && !stored->Artifact.empty()) {
      if (auto s = parse(stored->Artifact, "stored"); s) {
        s->ETag = stored->ETag;
        snapshot_ = std::make_shared<const Snapshot>(std::move(*s));
        return snapshot_;
      }
    }
  }
  if (auto seed = seedDocument(); seed) {
    if (auto s = parse(*seed, "seed"); s) {
      snapshot_ = std::make_shared<const Snapshot>(std::move(*s));
      return snapshot_;
    }
  }
  loadFailed_ = true;
  return nullptr;
}

std::shared_ptr<const Snapshot> Catalog::snapshot(const ctx::Context& c) {
  {
    std::shared_lock lock(mu_);
    if (snapshot_) return snapshot_;
  }
  return load(c);
}

void Catalog::maybeRefresh() {
  std::unique_lock lock(mu_);
  if (!snapshot_ || refresh_.running()) return;
  timex::Time now = clock_->now();
  if (now - snapshot_->FetchedAt < freshness_) return;
  if (!attemptedAt_.is_zero() && now - attemptedAt_ < retryAfterFailure) return;
  lock.unlock();
  // The refresh belongs to the catalogue, not to the lookup that noticed the
  // table was old: the caller's cancellation does not end it, Close does.
  background_.go([this](const ctx::Context& group) {
    auto [c, cancel] = ctx::with_timeout(group, backgroundRefreshTimeout);
    ctx::CancelGuard guard(cancel);
    (void)Refresh(c);
  });
}

void Catalog::loadOverrides(const ctx::Context& c) {
  uint64_t generation;
  {
    std::shared_lock lock(mu_);
    if (overridesLoaded_) return;
    generation = overrideGeneration_;
  }
  auto map = std::make_shared<OverrideMap>();
  if (store_) {
    auto listed = store_->ListModelPriceOverrides(c);
    // A failed listing is tried again by the next lookup rather than hiding
    // the stored overrides until a restart.
    if (!listed) return;
    for (auto o : *listed) {
      o.ProviderID = normalize(o.ProviderID);
      o.ModelID = normalize(o.ModelID);
      std::string key = overrideKey(o.ProviderID, o.ModelID);
      (*map)[key] = std::move(o);
    }
  }
  std::unique_lock lock(mu_);
  if (overridesLoaded_ || generation != overrideGeneration_) return;
  overrides_ = std::move(map);
  overridesLoaded_ = true;
}

std::pair<Rates, PriceSource> Catalog::PriceWithSource(const ctx::Context& c, std::string_view providerID,
                                                        std::string_view modelID) {
  loadOverrides(c);
  std::shared_ptr<const OverrideMap> overrides;
  {
    std::shared_lock lock(mu_);
    overrides = overrides_;
  }
  if (overrides) {
    auto it = overrides->find(overrideKey(providerID, modelID));
    if (it == overrides->end()) it = overrides->find(overrideKey("", modelID));
    if (it != overrides->end()) {
      Rates r;
      r.Input = it->second.Input;
      r.Output = it->second.Output;
      return {r, std::string(SourceOverride)};
    }
  }
  auto snap = snapshot(c);
  if (!snap) return {};
  maybeRefresh();
  if (const Rates* r = resolve(*snap, providerID, modelID)) return {*r, std::string(SourcePublished)};
  return {};
}

std::optional<Rates> Catalog::Price(const ctx::Context& c, std::string_view providerID, std::string_view modelID) {
  auto [rates, source] = PriceWithSource(c, providerID, modelID);
  if (source.empty()) return std::nullopt;
  return rates;
}

std::optional<int64_t> Catalog::MaxOutputTokens(const ctx::Context& c, std::string_view providerID,
                                                 std::string_view modelID) {
  auto snap = snapshot(c);
  if (!snap) return std::nullopt;
  maybeRefresh();
  const Rates* r = resolve(*snap, providerID, modelID);
  if (!r || r->MaxOutput <= 0) return std::nullopt;
  return r->MaxOutput;
}

std::optional<double> Catalog::Estimate(const ctx::Context& c, std::string_view providerID, std::string_view modelID,
                                        const Usage& usage) {
  auto rates = Price(c, providerID, modelID);
  if (!rates) return std::nullopt;
  return EstimateUSD(usage, *rates);
}

errs::Result<std::shared_ptr<const Snapshot>> Catalog::Refresh(const ctx::Context& c) {
  auto running = refresh_.try_begin();
  if (!running) return errs::fail(ErrRefreshInProgress);
  std::shared_ptr<const Snapshot> current;
  {
    std::unique_lock lock(mu_);
    current = snapshot_;
    attemptedAt_ = clock_->now();
  }

  bool revalidating = current && !current->ETag.empty() && current->Origin != "seed";
  auto doc = catalogfetch::get(*client_, c, url_, revalidating ? current->ETag : "", MaxCatalogBytes);
  if (!doc) return errs::fail(doc.error());
  if (doc->NotModified) {
    auto copy = std::make_shared<Snapshot>(*current);
    copy->FetchedAt = clock_->now();
    std::shared_ptr<const Snapshot> published = std::move(copy);
    std::unique_lock lock(mu_);
    snapshot_ = published;
    return published;
  }
  if (doc->Status != 200) return errs::fail(errs::errorf("modelpricing: catalog responded {}", doc->Status));
  const std::string& body = doc->Body;
  auto parsed = parse(body, "remote");
  if (!parsed) return errs::fail(parsed.error());
  parsed->ETag = doc->ETag;
  parsed->FetchedAt = clock_->now();
  std::shared_ptr<const Snapshot> published = std::make_shared<const Snapshot>(std::move(*parsed));
  {
    std::unique_lock lock(mu_);
    snapshot_ = published;
  }
  // A failed save keeps the new table in use; the stored copy stays old.
  if (store_) (void)store_->SaveModelPriceCatalog(c, body, published->ETag);
  return published;
}

std::vector<Override> Catalog::Overrides(const ctx::Context& c) {
  loadOverrides(c);
  std::shared_ptr<const OverrideMap> overrides;
  {
    std::shared_lock lock(mu_);
    overrides = overrides_;
  }
  std::vector<Override> out;
  if (overrides)
    for (const auto& [_, o] : *overrides) out.push_back(o);
  std::sort(out.begin(), out.end(), [](const Override& a, const Override& b) {
    return std::tie(a.ProviderID, a.ModelID) < std::tie(b.ProviderID, b.ModelID);
  });
  return out;
}

errs::Status Catalog::ReplaceOverrides(const ctx::Context& c, const std::vector<Override>& list) {
  for (const auto& o : list)
    if (auto st = Validate(o); !st) return st;
  auto map = std::make_shared<OverrideMap>();
  for (auto o : list) {
    o.ProviderID = normalize(o.ProviderID);
    o.ModelID = normalize(o.ModelID);
    std::string key = overrideKey(o.ProviderID, o.ModelID);
    (*map)[key] = std::move(o);
  }
  if (store_) {
    std::vector<Override> rows;
    for (const auto& [_, o] : *map) rows.push_back(o);
    if (auto st = store_->ReplaceModelPriceOverrides(c, rows); !st) return st;
  }
  std::unique_lock lock(mu_);
  overrides_ = std::move(map);
  overridesLoaded_ = true;
  ++overrideGeneration_;
  return {};
}

}  // namespace halyx::modelpricing
