#include "internal/gateway/catalog_cache.h"

#include "internal/store/clone.h"

namespace halyx::gateway {

namespace {
// Told apart by number, not address: a new cache may reuse a freed one's.
std::atomic<uint64_t> next_instance{0};
}  // namespace

template <class T>
std::pair<bool, std::shared_ptr<const T>> CatalogCache::Table<T>::get(std::string_view key) {
  Shard& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return {false, nullptr};
  return {true, it->second};
}

template <class T>
void CatalogCache::Table<T>::memoize(std::string_view key, std::shared_ptr<const T> value) {
  if (key.size() > maxCatalogCacheKeyBytes) return;
  if (!value) {
    // Unknown keys are bounded per table and version; found records are at
    // most one per catalogue record.
    if (misses.load(std::memory_order_relaxed) >= maxCatalogCacheEntries) return;
    misses.fetch_add(1, std::memory_order_relaxed);
  }
  Shard& s = shard(key);
  std::unique_lock lock(s.mu);
  s.entries.insert_or_assign(std::string(key), std::move(value));
}

CatalogCache::CatalogCache(std::shared_ptr<store::Reader> store, std::shared_ptr<store::CatalogVersioner> versioner)
    : instance_(next_instance.fetch_add(1, std::memory_order_relaxed) + 1),
      store_(std::move(store)),
      versioner_(std::move(versioner)),
      pools_(store::as<store::InferencePoolReader>(store_)) {}

std::shared_ptr<CatalogCache::Tables> CatalogCache::current() {
  const uint64_t v = versioner_->CatalogVersion();
  // Each thread remembers the set it last used: loading the shared pointer
  // takes a lock inside the library, which every request thread met several
  // times per request. The set of a version never changes, so a remembered
  // set of this cache and the current version is the current set.
  thread_local uint64_t remembered_cache = 0;
  thread_local std::shared_ptr<Tables> remembered;
  if (remembered_cache == instance_ && remembered && remembered->version == v) return remembered;
  auto t = tables_.load(std::memory_order_acquire);
  if (!t || t->version != v) t = swap(v);
  remembered_cache = instance_;
  remembered = t;
  return t;
}

std::shared_ptr<CatalogCache::Tables> CatalogCache::swap(uint64_t version) {
  std::lock_guard lock(swapMu_);
  auto t = tables_.load(std::memory_order_acquire);
  if (t && t->version == version) return t;
  auto fresh = std::make_shared<Tables>(version);
  tables_.store(fresh, std::memory_order_release);
  return fresh;
}

std::optional<uint64_t> CatalogCache::version() const {
  auto t = tables_.load(std::memory_order_acquire);
  if (!t) return std::nullopt;
  return t->version;
}

template <class T>
errs::Result<std::shared_ptr<const T>> CatalogCache::lookup(const ctx::Context& c, Table<T> Tables::*table,
                                                            std::string_view key, const StoreRead<T>& read,
                                                            T (*copy)(const T&)) {
  auto set = current();
  auto [present, value] = ((*set).*table).get(key);
  if (present) return value;
  auto rec = read(c, key);
  if (!rec) return errs::fail(rec.error());
  std::shared_ptr<const T> answer = *rec ? std::make_shared<const T>(copy(**rec)) : nullptr;
  // Answers read while the catalogue moved stay out of the new set.
  if (current() == set) ((*set).*table).memoize(key, answer);
  return answer;
}

namespace {

template <class T>
errs::Result<std::optional<T>> copied(errs::Result<std::shared_ptr<const T>> r, T (*copy)(const T&)) {
  if (!r) return errs::fail(r.error());
  if (!*r) return std::optional<T>();
  return std::optional<T>(copy(**r));
}

}  // namespace

errs::Result<std::optional<domain::Model>> CatalogCache::findModel(const ctx::Context& c, std::string_view id) {
  return copied(lookup<domain::Model>(
                    c, &Tables::models, id,
                    [this](const ctx::Context& cc, std::string_view k) { return store_->FindModel(cc, k); },
                    &store::CloneModel),
                &store::CloneModel);
}

errs::Result<std::optional<domain::Provider>> CatalogCache::findProvider(const ctx::Context& c, std::string_view id) {
  return copied(lookup<domain::Provider>(
                    c, &Tables::provs, id,
                    [this](const ctx::Context& cc, std::string_view k) { return store_->FindProvider(cc, k); },
                    &store::CloneProvider),
                &store::CloneProvider);
}

errs::Result<std::optional<domain::Preset>> CatalogCache::findPresetBySlug(const ctx::Context& c,
                                                                           std::string_view slug) {
  return copied(lookup<domain::Preset>(
                    c, &Tables::presets, slug,
                    [this](const ctx::Context& cc, std::string_view k) { return store_->FindPresetBySlug(cc, k); },
                    &store::ClonePreset),
                &store::ClonePreset);
}

errs::Result<std::shared_ptr<const domain::RoutePack>> CatalogCache::findRoutePackBySlug(const ctx::Context& c,
                                                                                         std::string_view slug) {
  return lookup<domain::RoutePack>(
      c, &Tables::packs, slug,
      [this](const ctx::Context& cc, std::string_view k) { return store_->FindRoutePackBySlug(cc, k); },
      &store::cloneRoutePack);
}

errs::Result<std::optional<domain::Service>> CatalogCache::findService(const ctx::Context& c, std::string_view id) {
  return copied(lookup<domain::Service>(
                    c, &Tables::services, id,
                    [this](const ctx::Context& cc, std::string_view k) { return store_->FindService(cc, k); },
                    &store::CloneService),
                &store::CloneService);
}

errs::Result<std::optional<domain::InferencePool>> CatalogCache::findInferencePoolBySlug(const ctx::Context& c,
                                                                                         std::string_view slug) {
  if (!pools_) return std::optional<domain::InferencePool>();
  return copied(lookup<domain::InferencePool>(
                    c, &Tables::pools, slug,
                    [this](const ctx::Context& cc, std::string_view k) { return pools_->FindInferencePoolBySlug(cc, k); },
                    &store::CloneInferencePool),
                &store::CloneInferencePool);
}

std::shared_ptr<const CatalogCache::AliasIndex> CatalogCache::buildAliasIndex(const std::vector<domain::Model>& models) {
  auto index = std::make_shared<AliasIndex>();
  for (const auto& m : models) {
    for (const auto& alias : m.Aliases) {
      AliasTarget& target = (*index)[alias];
      if (m.Hidden) {
        target.blocked = true;
      } else if (!target.model) {
        target.model = m;
      }
    }
  }
  return index;
}

errs::Result<CatalogCache::AliasAnswer> CatalogCache::resolveAlias(const ctx::Context& c, std::string_view alias) {
  auto set = current();
  auto index = set->aliases.load(std::memory_order_acquire);
  if (!index) {
    auto models = store_->ListModels(c);
    if (!models) return errs::fail(models.error());
    index = buildAliasIndex(*models);
    if (current() == set) {
      std::shared_ptr<const AliasIndex> none;
      set->aliases.compare_exchange_strong(none, index);
    }
  }
  auto it = index->find(alias);
  if (it == index->end()) return AliasAnswer{};
  if (it->second.blocked) return AliasAnswer{std::nullopt, true};
  return AliasAnswer{store::CloneModel(*it->second.model), false};
}

}  // namespace halyx::gateway
