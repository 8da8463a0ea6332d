// The router's memory of the store's answers to single-record lookups:
// models, providers, presets, Smart Routes, pools and services by id or slug,
// unknown keys included, and an index of model aliases.
//
// One table set per catalogue version: a lookup that sees another version
// than its set's replaces the whole set with an empty one. Hits take no
// exclusive lock (the set is an atomic reference, each table a few
// shared-locked shards) and make no store query; every caller gets its own
// copy, except Smart Routes, which are shared as immutable values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/store/interfaces.h"

namespace halyx::gateway {

// Most not-found entries per table and catalogue version.
inline constexpr int64_t maxCatalogCacheEntries = 4096;
// Longer keys are never cached.
inline constexpr size_t maxCatalogCacheKeyBytes = 512;

class CatalogCache {
 public:
  CatalogCache(std::shared_ptr<store::Reader> store, std::shared_ptr<store::CatalogVersioner> versioner);

  errs::Result<std::optional<domain::Model>> findModel(const ctx::Context& c, std::string_view id);
  errs::Result<std::optional<domain::Provider>> findProvider(const ctx::Context& c, std::string_view id);
  errs::Result<std::optional<domain::Preset>> findPresetBySlug(const ctx::Context& c, std::string_view slug);
  // Null when there is no Smart Route of that slug.
  errs::Result<std::shared_ptr<const domain::RoutePack>> findRoutePackBySlug(const ctx::Context& c,
                                                                             std::string_view slug);
  errs::Result<std::optional<domain::Service>> findService(const ctx::Context& c, std::string_view id);
  // Not found (no error) when the store offers no pool reader.
  errs::Result<std::optional<domain::InferencePool>> findInferencePoolBySlug(const ctx::Context& c,
                                                                             std::string_view slug);

  struct AliasAnswer {
    std::optional<domain::Model> model;
    // Some hidden model carries the alias.
    bool blocked = false;
  };
  // The first visible model in id order that carries the alias, unless a
  // hidden model carries it too.
  errs::Result<AliasAnswer> resolveAlias(const ctx::Context& c, std::string_view alias);

  // The catalogue version of the current table set (for tests).
  std::optional<uint64_t> version() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // One table: a few shards, each a shared-locked map from key to the cached
  // record (null marks a key known to be unknown).
  template <class T>
  struct Table {
    static constexpr size_t kShards = 16;
    struct Shard {
      mutable std::shared_mutex mu;
      std::unordered_map<std::string, std::shared_ptr<const T>, StringHash, std::equal_to<>> entries;
    };
    std::array<Shard, kShards> shards;
    std::atomic<int64_t> misses{0};

    Shard& shard(std::string_view key) { return shards[StringHash{}(key) % kShards]; }
    // (present, value)
    std::pair<bool, std::shared_ptr<const T>> get(std::string_view key);
    void memoize(std::string_view key, std::shared_ptr<const T> value);
  };

  struct AliasTarget {
    std::optional<domain::Model> model;
    bool blocked = false;
  };
  using AliasIndex = std::unordered_map<std::string, AliasTarget, StringHash, std::equal_to<>>;

  struct Tables {
    explicit Tables(uint64_t v) : version(v) {}
    const uint64_t version;
    Table<domain::Model> models;
    Table<domain::Provider> provs;
    Table<domain::Preset> presets;
    Table<domain::RoutePack> packs;
    Table<domain::InferencePool> pools;
    Table<domain::Service> services;
    std::atomic<std::shared_ptr<const AliasIndex>> aliases;
  };

  std::shared_ptr<Tables> current();
  std::shared_ptr<Tables> swap(uint64_t version);

  template <class T>
  using StoreRead = std::function<errs::Result<std::optional<T>>(const ctx::Context&, std::string_view)>;
  template <class T>
  errs::Result<std::shared_ptr<const T>> lookup(const ctx::Context& c, Table<T> Tables::*table, std::string_view key,
                                                const StoreRead<T>& read, T (*copy)(const T&));

  static std::shared_ptr<const AliasIndex> buildAliasIndex(const std::vector<domain::Model>& models);

  // This cache's number, for the sets its threads remember.
  const uint64_t instance_;
  const std::shared_ptr<store::Reader> store_;
  const std::shared_ptr<store::CatalogVersioner> versioner_;
  const std::shared_ptr<store::InferencePoolReader> pools_;
  std::mutex swapMu_;
  std::atomic<std::shared_ptr<Tables>> tables_;
};

}  // namespace halyx::gateway
