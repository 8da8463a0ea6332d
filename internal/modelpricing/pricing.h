// Cloud model prices in US dollars per million tokens, and cost estimates.
//
// The table comes from one price document: the copy kept in the state store,
// else the seed built into the program; once a day the document published on
// the vendor's catalogue host replaces it (revalidated with its entity tag).
// User overrides (input and output rate per provider and model) win over the
// published prices. Lookups resolve loose model names: provider aliases,
// vendor prefixes ("anthropic/..."), date-stamped snapshots.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/catalogfetch/catalogfetch.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/feature_records.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/store/feature_interfaces.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::modelpricing {

inline constexpr int SchemaVersion = 1;
inline constexpr std::string_view CostUnit = "usd_per_million_tokens";
inline constexpr std::chrono::hours DefaultFreshness{24};
inline constexpr double MaxRate = 10000;
inline constexpr size_t MaxCatalogBytes = 10485760;
inline constexpr std::string_view DefaultURL = "https://catalog.quavhalyx.com/v1/prices.json";

inline const errs::Error& ErrRefreshInProgress = errs::sentinel("modelpricing: refresh already in progress");
inline const errs::Error& ErrSchemaVersion = errs::sentinel("modelpricing: unsupported schema version");
inline const errs::Error& ErrCostUnit = errs::sentinel("modelpricing: unsupported cost unit");
inline const errs::Error& ErrInvalidOverride = errs::sentinel("modelpricing: invalid price override");

// A long-context price tier: above AboveContext tokens of context these rates apply.
struct Tier {
  int64_t AboveContext = 0;
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheRead;
  std::optional<double> CacheWrite;
};

// The rates of one model; an absent optional rate falls back as documented.
struct Rates {
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheRead;
  std::optional<double> CacheWrite;
  std::optional<double> Reasoning;
  std::optional<double> InputAudio;
  std::optional<double> OutputAudio;
  int64_t Context = 0;
  int64_t MaxOutput = 0;
  std::vector<Tier> Tiers;
};

// Token counts of one request or bucket.
struct Usage {
  int64_t InputTokens = 0;  // all prompt tokens, cached and cache-write ones included
  int64_t CachedInputTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t OutputTokens = 0;  // all completion tokens, reasoning ones included
  int64_t ReasoningTokens = 0;
  int64_t ContextTokens = 0;  // selects a price tier; 0 or less selects none
};

// "override", "published", or "" for no price.
using PriceSource = std::string;
inline constexpr std::string_view SourceOverride = "override";
inline constexpr std::string_view SourcePublished = "published";

using Override = domain::ModelPriceOverride;

using ModelTable = std::unordered_map<std::string, Rates>;

// One price table, never changed once published.
struct Snapshot {
  std::string Origin;  // "seed", "stored" or "remote"
  timex::Time GeneratedAt;
  timex::Time FetchedAt;
  std::string ETag;
  std::unordered_map<std::string, ModelTable> Providers;
  int64_t Models = 0;
};

// Trimmed, then lower-cased.
std::string normalize(std::string_view id);
// A price document read with its origin.
errs::Result<Snapshot> parse(std::string_view document, std::string_view origin);
// The rates of a model in one table, through aliases, vendor prefixes and
// date suffixes, else the single provider that lists it.
const Rates* resolve(const Snapshot& snapshot, std::string_view providerID, std::string_view modelID);
// The dollar cost of usage at these rates.
double EstimateUSD(const Usage& usage, const Rates& rates);
// The built-in document, decompressed.
errs::Result<std::string> seedDocument();

struct Options {
  std::string URL;
  std::chrono::nanoseconds Freshness{0};
  // Absent: overrides are kept in memory only.
  std::shared_ptr<store::ModelPriceStore> Store;
  std::shared_ptr<httpclient::Doer> Client;
  std::shared_ptr<timex::Clock> Now;
};

class Catalog {
 public:
  explicit Catalog(Options options);
  // Stops a background refresh under way.
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The current table, loaded on first use; never starts a refresh.
  std::shared_ptr<const Snapshot> snapshot(const ctx::Context& c);
  std::pair<Rates, PriceSource> PriceWithSource(const ctx::Context& c, std::string_view providerID,
                                                std::string_view modelID);
  std::optional<Rates> Price(const ctx::Context& c, std::string_view providerID, std::string_view modelID);
  std::optional<int64_t> MaxOutputTokens(const ctx::Context& c, std::string_view providerID, std::string_view modelID);
  std::optional<double> Estimate(const ctx::Context& c, std::string_view providerID, std::string_view modelID,
                                 const Usage& usage);
  // One fetch of the remote document now.
  errs::Result<std::shared_ptr<const Snapshot>> Refresh(const ctx::Context& c);
  std::vector<Override> Overrides(const ctx::Context& c);
  errs::Status ReplaceOverrides(const ctx::Context& c, const std::vector<Override>& overrides);
  // Ends and joins a background refresh; later ones are not started.
  void Close();

 private:
  using OverrideMap = std::unordered_map<std::string, Override>;
  std::shared_ptr<const Snapshot> load(const ctx::Context& c);
  void loadOverrides(const ctx::Context& c);
  void maybeRefresh();

  std::string url_;
  std::chrono::nanoseconds freshness_;
  std::shared_ptr<store::ModelPriceStore> store_;
  std::shared_ptr<httpclient::Doer> client_;
  std::shared_ptr<timex::Clock> clock_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  timex::Time attemptedAt_;
  bool loadFailed_ = false;
  std::shared_ptr<const OverrideMap> overrides_;
  bool overridesLoaded_ = false;
  uint64_t overrideGeneration_ = 0;

  catalogfetch::SingleRefresh refresh_;
  taskgroup::Group background_;
};

// Refuses an override without model or with rates outside 0..10000.
errs::Status Validate(const Override& o);

}  // namespace halyx::modelpricing
