#include "internal/telemetrystore/usage_overview.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "internal/telemetrystore/usage_performance.h"
#include "internal/telemetrystore/usage_queries.h"

namespace halyx::telemetrystore {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct CacheEntry {
  std::shared_ptr<const UsageOverviewSections> sections;
  uint64_t sequence = 0;
  uint64_t revision = 0;
  timex::Time storedAt;
  SteadyClock::time_point storedSteady;
};

// The cache's own state, beside the revision and closed flag that the store
// keeps; guarded by the store's overview mutex.
struct CacheData {
  uint64_t sequence = 0;
  int64_t commitsPending = 0;
  std::optional<std::unordered_map<std::string, CacheEntry>> entries;
  std::shared_ptr<timex::Clock> clock;
};

// Reaches the store's shared core, to tie the cache's state to its lifetime.
struct CoreAccess : SQLiteStore {
  static std::weak_ptr<SQLiteStore::Core> of(const SQLiteStore& s) { return s.*(&CoreAccess::core_); }
};

// Cache state per open store, keyed by the store's core.
class Registry {
 public:
  std::shared_ptr<CacheData> get(const SQLiteStore& s) {
    auto core = CoreAccess::of(s);
    auto locked = core.lock();
    if (!locked) return nullptr;
    std::lock_guard lock(mu_);
    for (auto it = stores_.begin(); it != stores_.end();) {
      if (it->second.core.expired()) it = stores_.erase(it);
      else ++it;
    }
    auto& slot = stores_[locked.get()];
    if (!slot.data || slot.core.lock() != locked) slot = Slot{core, std::make_shared<CacheData>()};
    return slot.data;
  }

 private:
  struct Slot {
    std::weak_ptr<SQLiteStore::Core> core;
    std::shared_ptr<CacheData> data;
  };
  std::mutex mu_;
  std::unordered_map<const void*, Slot> stores_;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// "Now" of the cache and the age of an entry at that moment.
struct Clock {
  const CacheData& data;
  timex::Time now() const { return data.clock ? data.clock->now() : timex::now(); }
  timex::Duration age(const CacheEntry& e, timex::Time now, SteadyClock::time_point steady) const {
    if (data.clock) return now - e.storedAt;
    return std::chrono::duration_cast<timex::Duration>(steady - e.storedSteady);
  }
};

void drop_stale_locked(CacheData& data) {
  if (!data.entries) return;
  Clock clock{data};
  auto now = clock.now();
  auto steady = SteadyClock::now();
  for (auto it = data.entries->begin(); it != data.entries->end();) {
    if (clock.age(it->second, now, steady) >= usageOverviewCacheStaleWindow) it = data.entries->erase(it);
    else ++it;
  }
}

errs::Error section_error(std::string section, errs::Error cause) {
  UsageOverviewSectionError detail{std::move(section), cause};
  std::string message = detail.Error();
  return errs::typed(std::move(message), std::move(detail), {cause});
}

void append_field(std::string& key, std::string_view value) {
  key += std::to_string(value.size());
  key += ':';
  key += value;
  key += '|';
}

// Adds text lengths and fails once the sum would pass the budget.
class Budget {
 public:
  bool add(std::string_view s) {
    if (s.size() > usageOverviewCacheMaxStringBytes - used_) return false;
    used_ += s.size();
    return true;
  }

 private:
  size_t used_ = 0;
};

bool breakdown_within(Budget& b, const std::vector<domain::UsageBreakdownRow>& rows) {
  for (const auto& r : rows)
    for (const std::string* s : {&r.ProviderID, &r.ModelID, &r.TokenID, &r.ProviderName, &r.ModelName})
      if (!b.add(*s)) return false;
  return true;
}

bool limit_ok(int64_t limit) { return limit >= 1 && limit <= usageOverviewCacheMaxSectionRows; }

template <class T>
bool within(const std::vector<T>& list, int64_t limit) {
  return list.size() <= static_cast<size_t>(limit);
}

}  // namespace

std::string UsageOverviewSectionError::Error() const {
  return fmt::format("load usage overview {}: {}", Section, Err ? Err.message() : std::string("<nil>"));
}

void setUsageOverviewClock(const SQLiteStore& s, std::shared_ptr<timex::Clock> clock) {
  auto data = registry().get(s);
  if (!data) return;
  std::lock_guard lock(s.usage_overview_cache().mu);
  data->clock = std::move(clock);
}

void beginUsageOverviewCommit(const SQLiteStore& s) {
  auto data = registry().get(s);
  if (!data) return;
  std::lock_guard lock(s.usage_overview_cache().mu);
  data->commitsPending++;
}

void finishUsageOverviewCommit(const SQLiteStore& s, bool invalidate) {
  auto data = registry().get(s);
  if (!data) return;
  std::lock_guard lock(s.usage_overview_cache().mu);
  if (invalidate) {
    const_cast<SQLiteStore&>(s).invalidateUsageOverviewCacheLocked();
    drop_stale_locked(*data);
  }
  data->commitsPending--;
}

std::string usageOverviewKey(const UsageOverviewQuery& q) {
  const auto& f = q.Filter;
  std::string key;
  for (std::string_view v : {std::string_view(f.FromDay), std::string_view(f.ToDay)}) append_field(key, v);
  append_field(key, sqliteTime(f.FromTime));
  append_field(key, sqliteTime(f.ToTime));
  for (const std::string* v : {&f.ProviderID, &f.ModelID, &f.PresetSlug, &f.RoutePackSlug, &f.RouteTargetID,
                               &f.TokenID, &f.EndUser})
    append_field(key, *v);
  if (!f.TokenIDSet) {
    key += "absent|";
  } else {
    key += fmt::format("set{}|", f.TokenIDSet->size());
    for (const auto& id : *f.TokenIDSet) append_field(key, id);
  }
  append_field(key, f.Locality);
  key += fmt::format("{}|{}|", f.Limit, f.UsageRecordedOnly ? 1 : 0);
  append_field(key, q.Granularity);
  key += fmt::format("{}|", q.OffsetSeconds);
  append_field(key, q.GroupBy);
  key += fmt::format("{}|{}|{}|{}|{}|{}|{}", q.BreakdownLimit, q.TopProvidersLimit, q.TopModelsLimit, q.ToolsLimit,
                     q.RoutesLimit, q.AccelerationLimit, q.PerformanceLimit);
  return key;
}

bool usageOverviewStringsWithinBudget(const UsageOverviewQuery& q, const UsageOverviewSections& s) {
  Budget b;
  const auto& f = q.Filter;
  for (std::string_view v : {std::string_view(f.FromDay), std::string_view(f.ToDay)})
    if (!b.add(v)) return false;
  if (!b.add(sqliteTime(f.FromTime)) || !b.add(sqliteTime(f.ToTime))) return false;
  for (const std::string* v : {&f.ProviderID, &f.ModelID, &f.PresetSlug, &f.TokenID, &f.Locality, &q.GroupBy})
    if (!b.add(*v)) return false;
  for (const auto& d : s.Daily)
    if (!b.add(d.Day)) return false;
  for (const auto* rows : {&s.Breakdown, &s.TopProviders, &s.TopModels, &s.PriceRows})
    if (!breakdown_within(b, *rows)) return false;
  for (const auto& t : s.Tools)
    if (!b.add(t.ToolName)) return false;
  for (const auto& r : s.Routes)
    for (const std::string* v : {&r.RoutePackSlug, &r.RouteSelectedRouteID, &r.ResolvedModelID, &r.ProviderID,
                                 &r.ProviderName, &r.ModelName, &r.RouteFallbackReason})
      if (!b.add(*v)) return false;
  for (const auto& r : s.Acceleration.Rows)
    for (const std::string* v : {&r.ProviderID, &r.ModelID, &r.PresetSlug, &r.ProviderName, &r.ModelName,
                                 &r.DraftModelName, &r.Mode, &r.DraftModelID})
      if (!b.add(*v)) return false;
  if (s.Performance) {
    if (s.Performance->Buckets)
      for (const auto& bucket : *s.Performance->Buckets)
        if (!b.add(bucket.Bucket)) return false;
    if (s.Performance->Rows)
      for (const auto& r : *s.Performance->Rows)
        for (const std::string* v : {&r.ProviderID, &r.ModelID, &r.ProviderName, &r.ModelName})
          if (!b.add(*v)) return false;
  }
  return true;
}

bool usageOverviewCacheable(const UsageOverviewQuery& q, const UsageOverviewSections& s) {
  for (int64_t limit : {q.BreakdownLimit, q.TopProvidersLimit, q.TopModelsLimit, q.ToolsLimit, q.RoutesLimit,
                        q.AccelerationLimit, q.PerformanceLimit})
    if (!limit_ok(limit)) return false;
  if (s.Daily.size() > usageOverviewCacheMaxDailyBuckets || s.PriceRows.size() > usageOverviewCacheMaxPriceRows)
    return false;
  if (!within(s.Breakdown, q.BreakdownLimit) || !within(s.TopProviders, q.TopProvidersLimit) ||
      !within(s.TopModels, q.TopModelsLimit) || !within(s.Tools, q.ToolsLimit) || !within(s.Routes, q.RoutesLimit) ||
      !within(s.Acceleration.Rows, q.AccelerationLimit))
    return false;
  size_t rows = s.Daily.size() + s.Breakdown.size() + s.TopProviders.size() + s.TopModels.size() + s.Tools.size() +
                s.Routes.size() + s.Acceleration.Rows.size();
  if (s.Performance) {
    size_t buckets = s.Performance->Buckets ? s.Performance->Buckets->size() : 0;
    size_t models = s.Performance->Rows ? s.Performance->Rows->size() : 0;
    if (buckets > usageOverviewCacheMaxDailyBuckets || models > static_cast<size_t>(q.PerformanceLimit)) return false;
    rows += buckets + models;
  }
  if (rows > usageOverviewCacheMaxTotalRows) return false;
  return usageOverviewStringsWithinBudget(q, s);
}

errs::Result<UsageOverviewSections> readUsageOverview(const SQLiteStore& s, const ctx::Context& c,
                                                      const UsageOverviewQuery& q) {
  UsageOverviewSections out;
  auto limited = [&](int64_t limit) {
    domain::UsageEventFilter f = q.Filter;
    f.Limit = limit;
    return f;
  };
  auto aggregates = usageEntityAggregates(s, c, q.Filter);
  if (!aggregates) return errs::fail(section_error("summary", aggregates.error()));
  out.Summary = usageSummaryFromAggregates(*aggregates);

  auto daily = q.Granularity == "hour" ? ListUsageHourly(s, c, limited(0), q.OffsetSeconds)
                                       : ListUsageDaily(s, c, limited(0));
  if (!daily) return errs::fail(section_error("daily", daily.error()));
  out.Daily = std::move(*daily);

  const bool recorded = q.Filter.UsageRecordedOnly;
  if (q.GroupBy == "provider" || q.GroupBy == "model" || q.GroupBy == "providerModel") {
    out.Breakdown = usageBreakdownFromAggregates(*aggregates, q.GroupBy, recorded, q.BreakdownLimit);
  } else {
    auto breakdown = UsageBreakdown(s, c, limited(q.BreakdownLimit), q.GroupBy);
    if (!breakdown) return errs::fail(section_error("breakdown", breakdown.error()));
    out.Breakdown = std::move(*breakdown);
  }
  out.TopProviders = usageBreakdownFromAggregates(*aggregates, "provider", recorded, q.TopProvidersLimit);
  out.TopModels = usageBreakdownFromAggregates(*aggregates, "model", recorded, q.TopModelsLimit);

  auto tools = UsageTopTools(s, c, limited(q.ToolsLimit));
  if (!tools) return errs::fail(section_error("tools", tools.error()));
  out.Tools = std::move(*tools);

  auto routes = UsageRoutes(s, c, limited(q.RoutesLimit));
  if (!routes) return errs::fail(section_error("routes", routes.error()));
  out.Routes = std::move(*routes);

  out.PriceRows = usageBreakdownFromAggregates(*aggregates, "providerModel", true, 0);

  auto acceleration = UsageAcceleration(s, c, limited(q.AccelerationLimit));
  if (!acceleration) return errs::fail(section_error("acceleration", acceleration.error()));
  out.Acceleration = std::move(*acceleration);

  auto performance = UsagePerformance(s, c, limited(q.PerformanceLimit), q.Granularity, q.OffsetSeconds);
  if (!performance) return errs::fail(section_error("performance", performance.error()));
  out.Performance = std::move(*performance);
  return out;
}

errs::Result<UsageOverviewSections> UsageOverview(const SQLiteStore& s, const ctx::Context& c,
                                                  const UsageOverviewQuery& q) {
  if (c.done()) return errs::fail(c.err());
  auto data = registry().get(s);
  if (!data) return errs::fail(section_error("summary", ErrStoreClosed));
  const std::string key = usageOverviewKey(q);
  auto& state = s.usage_overview_cache();

  uint64_t revision = 0;
  {
    std::unique_lock lock(state.mu);
    if (state.closed) return errs::fail(section_error("summary", errSQLiteUsageOverviewClosed));
    Clock clock{*data};
    if (data->entries) {
      auto it = data->entries->find(key);
      if (it != data->entries->end()) {
        const auto& e = it->second;
        bool current = e.revision == state.revision && data->commitsPending == 0;
        if (current || clock.age(e, clock.now(), SteadyClock::now()) < usageOverviewCacheStaleWindow) {
          if (c.done()) return errs::fail(c.err());
          auto sections = e.sections;
          lock.unlock();
          return UsageOverviewSections(*sections);
        }
      }
    }
    revision = state.revision;
  }

  auto read = readUsageOverview(s, c, q);
  if (!read) return errs::fail(read.error());
  if (c.done()) return errs::fail(c.err());
  if (usageOverviewCacheable(q, *read)) {
    auto copy = std::make_shared<const UsageOverviewSections>(*read);
    std::lock_guard lock(state.mu);
    if (!state.closed && data->commitsPending == 0 && state.revision == revision) {
      if (!data->entries) data->entries.emplace();
      auto& entries = *data->entries;
      if (entries.size() >= usageOverviewCacheMaxKeys) {
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it)
          if (it->second.sequence < oldest->second.sequence) oldest = it;
        entries.erase(oldest);
      }
      data->sequence++;
      Clock clock{*data};
      entries[key] = CacheEntry{std::move(copy), data->sequence, revision, clock.now(), SteadyClock::now()};
    }
  }
  return std::move(*read);
}

}  // namespace halyx::telemetrystore
