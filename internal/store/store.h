// The state store: the one SQLite database of the runtime service, its
// numbered migrations and the operations over its tables.
//
// SQLiteStore is a handle: copies share one open database, its change
// counters and its telemetry write slot. Every operation blocks its caller
// (run it on a worker thread, never on an event loop) and takes a context that
// ends waiting early. One store object answers every store interface
// (interfaces.h); the managed-settings store wraps it by deriving from it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/store/feature_interfaces.h"
#include "internal/store/interfaces.h"
#include "internal/store/sqlite.h"
#include "internal/timex/timex.h"

namespace halyx::store {

// ---- migrations

struct sqliteMigration {
  int64_t version = 0;
  std::string name;
  std::vector<std::string> statements;
};

inline constexpr int64_t currentSQLiteSchemaVersion = 103;
inline constexpr int sqliteMaxOpenConnections = 16;
inline constexpr int sqliteMaxIdleConnections = 16;
// The largest number of rows one prune statement deletes.
inline constexpr int64_t sqlitePruneChunkRows = 5000;

// The 103 migrations in ascending order (built once, at first use).
const std::vector<sqliteMigration>& sqliteMigrations();

struct sqliteMigrationRelocation {
  int64_t fromVersion = 0;
  int64_t toVersion = 0;
  std::string name;
};
// Migrations that older builds recorded under other numbers.
const std::vector<sqliteMigrationRelocation>& legacySQLiteMigrationRelocations();

// The statements of the tool-activity migration: its tables, indexes and the
// triggers that fill and bound them, the caps written into the bound triggers.
std::vector<std::string> toolActivityMigrationStatements();

// Whether a path names a private in-memory database (one connection serves it).
bool sqliteInMemoryDatabase(std::string_view path);
// The connection string: the path, then "?" or "&", then the four connection settings.
std::string sqliteDSN(std::string_view path);

// Options of OpenSQLite beyond the path; the defaults are those of the service.
struct SQLiteOptions {
  // The clock of every "current time" the store writes.
  std::shared_ptr<timex::Clock> clock;
};

// ---- the telemetry write slot: a queue of capacity one holding one token

class TelemetryWriteSlot {
 public:
  // Waits for the token until the context ends (then returns its error).
  errs::Status acquire(const ctx::Context& c);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool available_ = true;
};

// ---- the usage-overview cache guard (the cache itself belongs to the usage records)

struct UsageOverviewCacheState {
  std::mutex mu;
  bool closed = false;
  uint64_t revision = 0;
  // The cache's own data, kept here by the usage records for the life of the
  // open store (set and read with mu held).
  std::shared_ptr<void> data;
  // Drops entries older than the cache's stale window; called with mu held by
  // invalidateUsageOverviewCacheLocked, also when the store closes.
  std::function<void()> drop_stale_locked;
};

// ---- JSON column codec

// Compact JSON of a value, or "encode json: %w" when it cannot be encoded (a
// number that is not finite). An absent optional, map or list gives "null".
template <class T>
errs::Result<std::string> encodeJSON(const T& value);
// Nothing at all ("no value") is written as "{}".
inline errs::Result<std::string> encodeJSON(std::nullptr_t) { return std::string("{}"); }
// Like encodeJSON but never fails: a value that cannot be encoded gives "".
template <class T>
std::string encodeJSONLenient(const T& value);
// Decodes column text: "" reads as "{}", "null" gives an absent value;
// failures are "decode json: %w".
template <class T>
errs::Status decodeJSON(std::string_view text, T& out);

// ---- partial counts

// Operations that delete in several statements (pruning) report, with their
// error, how many rows were already gone: the error keeps the cause's message
// and identity and carries this detail.
struct PartialCount {
  int64_t deleted = 0;
};
errs::Error with_partial_count(const errs::Error& err, int64_t deleted);
// The rows deleted before a failing statement (0 when the error carries none).
int64_t partial_count(const errs::Error& err);

// ---- time text

// Stored time text: UTC, RFC 3339, up to nine fractional digits, trailing zeros dropped.
std::string sqliteTime(timex::Time t);
// The value to bind for an optional time: SQL NULL, or the stored time text.
sqlite::Value sqliteOptionalTime(const std::optional<timex::Time>& t);
// Reads an optional stored time: NULL or "" give none; other text must parse.
errs::Result<std::optional<timex::Time>> parseSQLiteOptionalTime(const std::optional<std::string>& text);
// Reads a stored time; unparsable text is the parser's error.
errs::Result<timex::Time> parseSQLiteTime(std::string_view text);

// ---- record rules shared by the writers, readers and transactions

// Job states that end a job, and those of jobs still under way.
inline constexpr std::string_view JobStatesTerminal[] = {"succeeded", "failed", "cancelled"};
inline constexpr std::string_view JobStatesActive[] = {"queued", "running"};

inline const errs::Error& ErrAuditEventInvalid = errs::sentinel("invalid audit event");
inline const errs::Error& ErrInferencePoolIdentityConflict = errs::sentinel("inference pool ID or slug is already in use");
inline const errs::Error& ErrJobCursor = errs::sentinel("invalid job cursor");

inline constexpr int64_t DefaultJobPageLimit = 50;
inline constexpr int64_t MaxJobPageLimit = 200;
// Ids one terminal-job delete statement binds at most.
inline constexpr size_t terminalJobDeleteChunk = 500;

// ---- job pages

// The decoded form of a job cursor: a rowid (the store's pager) or a job id
// (the in-memory pager).
struct jobCursor {
  int64_t Row = 0;
  std::string ID;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("r", &jobCursor::Row, jsonx::omitempty),
                           jsonx::field("id", &jobCursor::ID, jsonx::omitempty));
  }
};
// Unpadded base64url of the cursor's compact JSON.
std::string encodeJobCursor(const jobCursor& cursor);
// The empty text is the zero cursor; anything unreadable, longer than 256
// characters or naming neither a row nor an id is ErrJobCursor.
errs::Result<jobCursor> decodeJobCursor(std::string_view text);
bool jobQueryMatches(const domain::Job& job, const JobQuery& query);
// Pages over jobs already held in memory, newest first.
errs::Result<JobPage> PageJobs(const std::vector<domain::Job>& newestFirst, const JobQuery& query);
// The ids of finished jobs that have aged out: beyond the keepLatest newest
// finished jobs, every one whose finish time is unknown or not after finishedAfter.
std::vector<std::string> expiredTerminalJobIDs(const std::vector<domain::Job>& newestFirst, int64_t keepLatest,
                                               timex::Time finishedAfter);
// The time under "finishedAt" in the job's metadata, when it is one.
std::optional<timex::Time> jobFinishedAt(const domain::Job& job);

// ---- the store

class SQLiteStore : public virtual Store,
                    public ActiveJobUpdater,
                    public AuditPruner,
                    public AuditReader,
                    public AuditWriter,
                    public AuditTransactionWriter,
                    public BenchmarkReader,
                    public CatalogVersioner,
                    public TokenVersioner,
                    public InferencePoolStore,
                    public InferencePoolAuditTransactionWriter,
                    public JobQuerier,
                    public PlacementReader,
                    public PlacementWriter,
                    public TokenAuthReader,
                    public TokenUpdater,
                    public ModelBenchmarkWriter,
                    public PlacementAuditTransactionWriter,
                    public StoreUpkeep,
                    public ConnectedAppStore,
                    public SearchProviderStore,
                    public ModelPriceStore,
                    public ModelRecommendationStore,
                    public RouteImportPlanStore,
                    public BenchmarkSubmitterStore,
                    public ClusterProfileStore,
                    public ClusterBenchmarkStore,
                    public SmartRoutePrivacyLockStore,
                    public ModelCapabilityCheckStore,
                    public ImageGalleryStore,
                    public InferenceNodeStore,
                    public ImportDependencyCreator,
                    public RoutePackCreator {
 public:
  // A store that is not open; every operation fails (Close succeeds).
  SQLiteStore() = default;
  ~SQLiteStore() override = default;
  SQLiteStore(const SQLiteStore&) = default;
  SQLiteStore& operator=(const SQLiteStore&) = default;

  // Opens (creating when missing) and migrates the database at path.
  static errs::Result<SQLiteStore> OpenSQLite(const ctx::Context& c, std::string_view path, SQLiteOptions opts = {});

  // Closes every connection; the store must not be used afterwards.
  errs::Status Close();

  // ---- writes (each one statement, or one transaction for a pool)

  errs::Status PutProvider(const ctx::Context& c, const domain::Provider& provider) override;
  errs::Status PutModel(const ctx::Context& c, const domain::Model& model) override;
  errs::Status PutModelPlacementProfile(const ctx::Context& c, const domain::ModelPlacementProfile& p) override;
  errs::Status PutModelPlacementState(const ctx::Context& c, const domain::ModelPlacementState& s) override;
  errs::Status PutModelBenchmark(const ctx::Context& c, const domain::ModelBenchmark& b) override;
  errs::Status PutPreset(const ctx::Context& c, const domain::Preset& preset) override;
  errs::Status PutRoutePack(const ctx::Context& c, const domain::RoutePack& pack) override;
  errs::Status PutInferencePool(const ctx::Context& c, const domain::InferencePool& pool) override;
  errs::Status PutService(const ctx::Context& c, const domain::Service& service) override;
  errs::Status PutJob(const ctx::Context& c, const domain::Job& job) override;
  errs::Result<bool> PutActiveJob(const ctx::Context& c, const domain::Job& job) override;
  errs::Result<int64_t> DeleteTerminalJob(const ctx::Context& c, std::string_view id) override;
  errs::Result<int64_t> DeleteTerminalJobs(const ctx::Context& c) override;
  // Deletes finished jobs beyond the keepLatest newest whose finish time is not
  // after finishedAfter, in statements of at most 500 ids.
  errs::Result<int64_t> PruneTerminalJobs(const ctx::Context& c, int64_t keepLatest,
                                          timex::Time finishedAfter) override;
  errs::Status PutToken(const ctx::Context& c, const domain::Token& token) override;
  errs::Status TouchTokenLastUsedAt(const ctx::Context& c, std::string_view id, timex::Time last_used_at) override;
  errs::Result<bool> UpdateTokenSettings(const ctx::Context& c, const domain::Token& token) override;
  errs::Result<bool> ReplaceTokenSecret(const ctx::Context& c, std::string_view id, std::string_view prefix,
                                        std::string_view hash) override;
  errs::Status PutAuditEvent(const ctx::Context& c, const domain::AuditEvent& event) override;
  errs::Result<int64_t> PruneAuditEventsByAction(const ctx::Context& c, std::string_view action,
                                                 timex::Time before) override;
  errs::Status PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& settings) override;
  errs::Status PutResponseRoute(const ctx::Context& c, const domain::ResponseRoute& route) override;

  // The change counters: moved after writes of catalogue records and of tokens.
  uint64_t CatalogVersion() const override;
  uint64_t TokenVersion() const override;
  uint64_t TokenCredentialVersion() const override;

  // ---- deletes

  errs::Status DeleteProvider(const ctx::Context& c, std::string_view id) override;
  errs::Status DeleteModel(const ctx::Context& c, std::string_view id) override;
  errs::Status DeleteModelPlacementProfile(const ctx::Context& c, std::string_view model_id) override;
  errs::Status DeleteModelPlacementState(const ctx::Context& c, std::string_view model_id) override;
  errs::Status DeletePresetBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Status DeleteRoutePackBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Status DeleteInferencePoolBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Status DeleteToken(const ctx::Context& c, std::string_view id) override;
  errs::Status DeleteResponseRoute(const ctx::Context& c, std::string_view id) override;

  // ---- reads

  errs::Result<std::optional<domain::Provider>> FindProvider(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::optional<domain::Model>> FindModel(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::optional<domain::ModelPlacementProfile>> FindModelPlacementProfile(
      const ctx::Context& c, std::string_view model_id) override;
  errs::Result<std::optional<domain::ModelPlacementState>> FindModelPlacementState(const ctx::Context& c,
                                                                                  std::string_view model_id) override;
  errs::Result<std::optional<domain::ModelBenchmark>> FindModelBenchmark(const ctx::Context& c,
                                                                         std::string_view id) override;
  errs::Result<std::optional<domain::Preset>> FindPresetBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Result<std::optional<domain::RoutePack>> FindRoutePackBySlug(const ctx::Context& c,
                                                                     std::string_view slug) override;
  errs::Result<std::optional<domain::InferencePool>> FindInferencePoolBySlug(const ctx::Context& c,
                                                                             std::string_view slug) override;
  errs::Result<std::optional<domain::Service>> FindService(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::optional<domain::Job>> FindJob(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::optional<domain::Token>> FindTokenByID(const ctx::Context& c, std::string_view id) override;
  errs::Result<std::optional<domain::Token>> FindTokenByHash(const ctx::Context& c, std::string_view hash) override;
  errs::Result<std::optional<TokenAuthRecord>> FindTokenAuth(const ctx::Context& c, std::string_view hash) override;
  errs::Result<std::optional<domain::ResponseRoute>> FindResponseRoute(const ctx::Context& c,
                                                                       std::string_view id) override;
  // The stored settings row (nullopt when none was saved yet).
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context& c) override;

  errs::Result<std::vector<domain::Provider>> ListProviders(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context& c) override;
  errs::Result<std::vector<domain::RoutePack>> ListRoutePacks(const ctx::Context& c) override;
  errs::Result<std::vector<domain::InferencePool>> ListInferencePools(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context& c) override;
  errs::Result<std::vector<domain::Token>> ListTokens(const ctx::Context& c) override;
  errs::Result<std::vector<domain::AuditEvent>> ListAuditEvents(const ctx::Context& c,
                                                                const domain::AuditEventFilter& filter) override;
  errs::Result<std::vector<domain::ModelBenchmark>> ListModelBenchmarks(const ctx::Context& c,
                                                                        std::string_view model_id) override;

  // ---- jobs in pages

  errs::Result<JobPage> QueryJobs(const ctx::Context& c, const JobQuery& query) override;

  // ---- audited transactions

  errs::Status WithAuditEvent(const ctx::Context& c, const domain::AuditEvent& event, WriteFunc write) override;
  errs::Status WithPlacementAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                       PlacementWriteFunc write) override;
  errs::Status WithInferencePoolAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                           InferencePoolWriteFunc write) override;

  // ---- upkeep

  // Copies the write-ahead log into the database file, then refreshes the
  // query planner's statistics.
  errs::Status Maintain(const ctx::Context& c) override;

  // Deletes, in chunks of at most 5000 rows, the rows of a table whose
  // created_at text is below the cut-off's text. The table name is one of the
  // store's own fixed names, never outside input.
  errs::Result<int64_t> pruneRowsInChunks(const ctx::Context& c, std::string_view table, timex::Time before);
  errs::Result<int64_t> PruneResponseRoutes(const ctx::Context& c, timex::Time before) override;
  errs::Result<int64_t> PruneAuditEvents(const ctx::Context& c, timex::Time before) override;

  // The telemetry writers take the slot before their transaction and give it
  // back on every way out; waiting ends with the context.
  errs::Status acquireTelemetryWrite(const ctx::Context& c);
  void releaseTelemetryWrite();

  // ---- feature records (feature_interfaces.h; one source file per family)

  // connected apps; the three writes also run outside any transaction here
  errs::Status CreateAppPairing(const ctx::Context& c, const domain::ConnectedApp& app, int64_t max_pending) override;
  errs::Result<std::optional<domain::AppCredential>> FindAppCredentialByHash(const ctx::Context& c,
                                                                             std::string_view token_hash) override;
  errs::Result<std::optional<domain::ConnectedApp>> FindConnectedApp(const ctx::Context& c,
                                                                     std::string_view app_id) override;
  errs::Result<std::vector<domain::AppCredential>> ListAppCredentials(const ctx::Context& c,
                                                                     std::string_view app_id) override;
  errs::Result<std::vector<domain::ConnectedApp>> ListConnectedApps(const ctx::Context& c) override;
  errs::Status TouchConnectedApp(const ctx::Context& c, std::string_view app_id, timex::Time seen_at,
                                 std::string_view version,
                                 const std::optional<domain::ConnectedAppReportedHealth>& health) override;
  errs::Status WithConnectedAppAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                          ConnectedAppWriteFunc write) override;
  errs::Status DeleteConnectedApp(const ctx::Context& c, std::string_view app_id);
  errs::Status PutAppCredential(const ctx::Context& c, const domain::AppCredential& credential);
  errs::Status PutConnectedApp(const ctx::Context& c, const domain::ConnectedApp& app);

  // web search providers
  errs::Status DeleteSearchProvider(const ctx::Context& c, std::string_view provider_id) override;
  errs::Result<std::optional<domain::SearchProvider>> FindSearchProvider(const ctx::Context& c,
                                                                         std::string_view provider_id) override;
  errs::Result<std::vector<domain::SearchProvider>> ListSearchProviders(const ctx::Context& c) override;
  errs::Status OrderSearchProviders(const ctx::Context& c, const std::vector<std::string>& provider_ids,
                                    timex::Time updated_at) override;
  errs::Status PutSearchProvider(const ctx::Context& c, const domain::SearchProvider& provider) override;
  errs::Status SetSearchProviderLastCheck(const ctx::Context& c, std::string_view provider_id,
                                          const domain::SearchProviderCheck& check) override;

  // model prices and recommendations
  errs::Result<std::vector<domain::ModelPriceOverride>> ListModelPriceOverrides(const ctx::Context& c) override;
  errs::Result<ModelPriceCatalogArtifact> LoadModelPriceCatalog(const ctx::Context& c) override;
  errs::Status ReplaceModelPriceOverrides(const ctx::Context& c,
                                          const std::vector<domain::ModelPriceOverride>& overrides) override;
  errs::Status SaveModelPriceCatalog(const ctx::Context& c, std::string_view artifact, std::string_view etag) override;
  errs::Result<std::vector<domain::ModelRecommendation>> ListModelRecommendations(const ctx::Context& c) override;
  errs::Status PutModelRecommendation(const ctx::Context& c,
                                      const domain::ModelRecommendation& recommendation) override;

  // route import plans and the benchmark submitter
  errs::Status DeleteRouteImportPlan(const ctx::Context& c, std::string_view slug) override;
  errs::Status PutRouteImportPlan(const ctx::Context& c, std::string_view slug, std::string_view plan) override;
  errs::Result<std::optional<std::string>> FindRouteImportPlan(const ctx::Context& c, std::string_view slug) override;
  errs::Result<std::string> BenchmarkSubmitterID(const ctx::Context& c) override;

  // cluster profiles and benchmarks
  errs::Result<domain::ClusterProfile> SaveClusterProfile(const ctx::Context& c, const domain::ClusterProfile& profile,
                                                          int64_t expected) override;
  errs::Result<std::optional<domain::ClusterProfile>> FindClusterProfile(const ctx::Context& c,
                                                                         std::string_view id) override;
  errs::Result<std::vector<domain::ClusterProfile>> ListClusterProfiles(const ctx::Context& c) override;
  errs::Status DeleteClusterProfile(const ctx::Context& c, std::string_view id, int64_t expected) override;
  errs::Status PutClusterBenchmark(const ctx::Context& c, const ClusterBenchmarkRecord& record) override;
  errs::Result<std::optional<ClusterBenchmarkRecord>> FindClusterBenchmark(const ctx::Context& c,
                                                                           std::string_view id) override;
  errs::Result<domain::ClusterBenchmarkPage> ListClusterBenchmarks(const ctx::Context& c,
                                                                   const ClusterBenchmarkQuery& query) override;
  errs::Status DeleteClusterBenchmark(const ctx::Context& c, std::string_view id) override;

  // Smart Route privacy locks
  errs::Status DeleteSmartRoutePrivacyLock(const ctx::Context& c, std::string_view key_digest) override;
  errs::Status DeleteSmartRoutePrivacyLocksForPack(const ctx::Context& c, std::string_view pack_slug) override;
  errs::Result<std::vector<SmartRoutePrivacyLock>> ListSmartRoutePrivacyLocks(const ctx::Context& c,
                                                                              timex::Time now) override;
  errs::Status PutSmartRoutePrivacyLock(const ctx::Context& c, const SmartRoutePrivacyLock& lock) override;
  errs::Result<std::string> SmartRoutePrivacyLockSecret(const ctx::Context& c) override;

  // model capability checks
  errs::Result<std::optional<domain::ModelCapabilityCheck>> ModelCapabilityCheck(const ctx::Context& c,
                                                                                 std::string_view model_id) override;
  errs::Status PutModelCapabilityCheck(const ctx::Context& c, const domain::ModelCapabilityCheck& check) override;

  // image gallery
  errs::Status InsertImageGalleryItem(const ctx::Context& c, const domain::ImageGalleryItem& item) override;
  errs::Result<std::optional<domain::ImageGalleryItem>> FindImageGalleryItem(const ctx::Context& c,
                                                                             std::string_view id) override;
  errs::Result<domain::ImageGalleryPage> ListImageGalleryItems(const ctx::Context& c,
                                                               const domain::ImageGalleryQuery& query) override;
  errs::Result<bool> DeleteImageGalleryItem(const ctx::Context& c, std::string_view id) override;

  // inference nodes
  errs::Result<std::optional<domain::InferenceNode>> FindInferenceNode(const ctx::Context& c,
                                                                       std::string_view node_id) override;
  errs::Result<std::optional<domain::InferenceNode>> FindInferenceNodeByInstallationID(
      const ctx::Context& c, std::string_view installation_id) override;
  errs::Result<std::vector<domain::InferenceNode>> ListInferenceNodes(const ctx::Context& c) override;
  errs::Status DeleteInferenceNode(const ctx::Context& c, std::string_view node_id) override;
  errs::Status PutInferenceNode(const ctx::Context& c, const domain::InferenceNode& node) override;

  // create-only writes
  errs::Result<bool> CreateInferencePool(const ctx::Context& c, const domain::InferencePool& pool) override;
  errs::Result<bool> CreatePreset(const ctx::Context& c, const domain::Preset& preset) override;
  errs::Result<bool> CreateRoutePack(const ctx::Context& c, const domain::RoutePack& pack) override;

  // ---- package internals (for the store's own files and tests)

  struct Core;
  bool is_open() const { return core_ != nullptr; }
  // The state shared by every handle of one open store.
  const std::shared_ptr<Core>& core() const { return core_; }
  sqlite::DB& db() const;
  timex::Time now() const;
  // The database handle; fails with the closed-store error when none is open.
  errs::Result<sqlite::DB*> database() const;
  void bump_catalog_version();
  // Moves both token counters.
  void bump_token_version();
  UsageOverviewCacheState& usage_overview_cache() const;
  // Raises the usage-overview cache revision and drops stale entries; the caller holds its mutex.
  void invalidateUsageOverviewCacheLocked();

 protected:
  explicit SQLiteStore(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;

 private:
  errs::Status migrate(const ctx::Context& c);
  // One record delete: the statement, then the counter (also when no row matched).
  errs::Status delete_by_key(const ctx::Context& c, std::string_view sql, std::string_view key, int counter);
};

struct SQLiteStore::Core {
  std::unique_ptr<sqlite::DB> db;
  std::shared_ptr<timex::Clock> clock;
  std::atomic<uint64_t> catalogVersion{0};
  std::atomic<uint64_t> tokenVersion{0};
  std::atomic<uint64_t> tokenCredentialVersion{0};
  TelemetryWriteSlot telemetryWriteSlot;
  UsageOverviewCacheState usageOverviewCache;
};

// The error of operations on a store that is not open.
inline const errs::Error& ErrStoreClosed = errs::sentinel("sqlite store is not open");

// Internal steps of opening, exposed for tests.
errs::Result<std::map<int64_t, std::string>> loadAppliedSQLiteMigrations(const ctx::Context& c, sqlite::Execer& tx);
errs::Result<std::map<int64_t, std::string>> relocateLegacySQLiteMigrations(const ctx::Context& c, sqlite::Execer& tx,
                                                                           std::map<int64_t, std::string> applied);
errs::Status validateAppliedSQLiteMigrations(const std::map<int64_t, std::string>& applied);

}  // namespace halyx::store

#include "internal/store/json_codec.h"
