// The narrow views through which components reach the state store. One store
// object answers all of them; a component holding one view asks the same
// object for another with `as<Interface>(view)` (a null answer means the
// object does not offer it).
//
// Conventions: Find operations give nullopt for a missing record (no error);
// List operations give every matching record in a fixed order, or an error and
// no list; Put operations insert or update; deleting what does not exist is no
// error. Every operation but the change counters takes a context and blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::store {

// What request authentication needs of one client token: no scope, prefix,
// hash or creation time.
struct TokenAuthRecord {
  std::string ID;
  std::string Name;
  domain::TokenRole Role;
  domain::TokenLimits Limits;
  std::vector<std::string> AllowedModels;
  std::vector<domain::ToolAccessRule> ToolAccess;
  std::string ToolProfileID;
  std::vector<std::string> Labels;
  std::optional<timex::Time> LastUsedAt;
  std::string AppID;
  std::vector<domain::AppAccess> AppAccess;
  std::optional<timex::Time> ExpiresAt;

  friend bool operator==(const TokenAuthRecord&, const TokenAuthRecord&) = default;
};

// A query of the job list: newest first, filtered, in pages.
struct JobQuery {
  // Empty means any state.
  std::vector<std::string> States;
  // Empty means any kind.
  std::vector<std::string> Kinds;
  // Absent means every job passes.
  std::function<bool(const domain::Job&)> Match;
  // 0: 50; 1 to 200: that many; above 200: refused; below 0: no limit.
  int64_t Limit = 0;
  // Empty: start at the newest job.
  std::string Cursor;
};

struct JobPage {
  std::vector<domain::Job> Jobs;
  // Empty when there is no further page.
  std::string NextCursor;
};

// Asks the object behind a view for another view; null when it offers none.
template <class I, class From>
I* as(From* view) {
  return dynamic_cast<I*>(view);
}
template <class I, class From>
std::shared_ptr<I> as(const std::shared_ptr<From>& view) {
  return std::dynamic_pointer_cast<I>(view);
}

#define HALYX_STORE_INTERFACE(Name) \
 public:                            \
  virtual ~Name() = default;

class ActiveJobUpdater {
  HALYX_STORE_INTERFACE(ActiveJobUpdater)
  // Replaces state, progress and metadata of a queued or running job; false
  // (no error) when the job is missing or already finished.
  virtual errs::Result<bool> PutActiveJob(const ctx::Context& c, const domain::Job& job) = 0;
};

class AuditPruner {
  HALYX_STORE_INTERFACE(AuditPruner)
  virtual errs::Result<int64_t> PruneAuditEventsByAction(const ctx::Context& c, std::string_view action,
                                                         timex::Time before) = 0;
};

class AuditReader {
  HALYX_STORE_INTERFACE(AuditReader)
  virtual errs::Result<std::vector<domain::AuditEvent>> ListAuditEvents(const ctx::Context& c,
                                                                        const domain::AuditEventFilter& filter) = 0;
};

class AuditWriter {
  HALYX_STORE_INTERFACE(AuditWriter)
  virtual errs::Status PutAuditEvent(const ctx::Context& c, const domain::AuditEvent& event) = 0;
};

class BenchmarkReader {
  HALYX_STORE_INTERFACE(BenchmarkReader)
  virtual errs::Result<std::optional<domain::ModelBenchmark>> FindModelBenchmark(const ctx::Context& c,
                                                                                 std::string_view id) = 0;
  virtual errs::Result<std::vector<domain::ModelBenchmark>> ListModelBenchmarks(const ctx::Context& c,
                                                                                std::string_view model_id) = 0;
};

class CatalogVersioner {
  HALYX_STORE_INTERFACE(CatalogVersioner)
  virtual uint64_t CatalogVersion() const = 0;
};

class TokenVersioner {
  HALYX_STORE_INTERFACE(TokenVersioner)
  virtual uint64_t TokenVersion() const = 0;
  // Moves with every token change except the refresh of a last-used time:
  // what a cache of authentication records compares its view against.
  virtual uint64_t TokenCredentialVersion() const = 0;
};

// Changes of one stored token that never insert a row. Each answers false
// when no token has the id.
class TokenUpdater {
  HALYX_STORE_INTERFACE(TokenUpdater)
  // Name, role, limits, allowed models, tool access, tool profile and labels;
  // the secret (hash and display prefix), scope, app fields and times stay.
  virtual errs::Result<bool> UpdateTokenSettings(const ctx::Context& c, const domain::Token& token) = 0;
  // The hash and display prefix only.
  virtual errs::Result<bool> ReplaceTokenSecret(const ctx::Context& c, std::string_view id, std::string_view prefix,
                                                std::string_view hash) = 0;
};

class InferencePoolReader {
  HALYX_STORE_INTERFACE(InferencePoolReader)
  virtual errs::Result<std::optional<domain::InferencePool>> FindInferencePoolBySlug(const ctx::Context& c,
                                                                                     std::string_view slug) = 0;
  virtual errs::Result<std::vector<domain::InferencePool>> ListInferencePools(const ctx::Context& c) = 0;
};

class InferencePoolWriter {
  HALYX_STORE_INTERFACE(InferencePoolWriter)
  virtual errs::Status DeleteInferencePoolBySlug(const ctx::Context& c, std::string_view slug) = 0;
  virtual errs::Status PutInferencePool(const ctx::Context& c, const domain::InferencePool& pool) = 0;
};

class InferencePoolStore : public virtual InferencePoolReader, public virtual InferencePoolWriter {
  HALYX_STORE_INTERFACE(InferencePoolStore)
};

class JobQuerier {
  HALYX_STORE_INTERFACE(JobQuerier)
  virtual errs::Result<JobPage> QueryJobs(const ctx::Context& c, const JobQuery& query) = 0;
};

class PlacementReader {
  HALYX_STORE_INTERFACE(PlacementReader)
  virtual errs::Result<std::optional<domain::ModelPlacementProfile>> FindModelPlacementProfile(
      const ctx::Context& c, std::string_view model_id) = 0;
  virtual errs::Result<std::optional<domain::ModelPlacementState>> FindModelPlacementState(
      const ctx::Context& c, std::string_view model_id) = 0;
};

class PlacementWriter {
  HALYX_STORE_INTERFACE(PlacementWriter)
  virtual errs::Status DeleteModelPlacementProfile(const ctx::Context& c, std::string_view model_id) = 0;
  virtual errs::Status DeleteModelPlacementState(const ctx::Context& c, std::string_view model_id) = 0;
  virtual errs::Status PutModelPlacementProfile(const ctx::Context& c, const domain::ModelPlacementProfile& p) = 0;
  virtual errs::Status PutModelPlacementState(const ctx::Context& c, const domain::ModelPlacementState& s) = 0;
};

class SettingsReader {
  HALYX_STORE_INTERFACE(SettingsReader)
  // The settings as they apply; nullopt when none apply (no row and no policy).
  virtual errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context& c) = 0;
};

class TokenAuthReader {
  HALYX_STORE_INTERFACE(TokenAuthReader)
  virtual errs::Result<std::optional<TokenAuthRecord>> FindTokenAuth(const ctx::Context& c, std::string_view hash) = 0;
};

class Reader {
  HALYX_STORE_INTERFACE(Reader)
  virtual errs::Result<std::optional<domain::Job>> FindJob(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::Model>> FindModel(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::Preset>> FindPresetBySlug(const ctx::Context& c,
                                                                       std::string_view slug) = 0;
  virtual errs::Result<std::optional<domain::Provider>> FindProvider(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::ResponseRoute>> FindResponseRoute(const ctx::Context& c,
                                                                               std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::RoutePack>> FindRoutePackBySlug(const ctx::Context& c,
                                                                             std::string_view slug) = 0;
  virtual errs::Result<std::optional<domain::Service>> FindService(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::optional<domain::Token>> FindTokenByHash(const ctx::Context& c, std::string_view hash) = 0;
  virtual errs::Result<std::optional<domain::Token>> FindTokenByID(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::Provider>> ListProviders(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::RoutePack>> ListRoutePacks(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::Token>> ListTokens(const ctx::Context& c) = 0;
};

class Writer {
  HALYX_STORE_INTERFACE(Writer)
  virtual errs::Status DeleteModel(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status DeletePresetBySlug(const ctx::Context& c, std::string_view slug) = 0;
  virtual errs::Status DeleteProvider(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status DeleteResponseRoute(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status DeleteRoutePackBySlug(const ctx::Context& c, std::string_view slug) = 0;
  virtual errs::Result<int64_t> DeleteTerminalJob(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Result<int64_t> DeleteTerminalJobs(const ctx::Context& c) = 0;
  virtual errs::Status DeleteToken(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status PutJob(const ctx::Context& c, const domain::Job& job) = 0;
  virtual errs::Status PutModel(const ctx::Context& c, const domain::Model& model) = 0;
  virtual errs::Status PutPreset(const ctx::Context& c, const domain::Preset& preset) = 0;
  virtual errs::Status PutProvider(const ctx::Context& c, const domain::Provider& provider) = 0;
  virtual errs::Status PutResponseRoute(const ctx::Context& c, const domain::ResponseRoute& route) = 0;
  virtual errs::Status PutRoutePack(const ctx::Context& c, const domain::RoutePack& pack) = 0;
  virtual errs::Status PutService(const ctx::Context& c, const domain::Service& service) = 0;
  virtual errs::Status PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& settings) = 0;
  virtual errs::Status PutToken(const ctx::Context& c, const domain::Token& token) = 0;
  virtual errs::Status TouchTokenLastUsedAt(const ctx::Context& c, std::string_view id, timex::Time last_used_at) = 0;
};

// The wide view held by the composition root, the HTTP server, the action
// queue and the runners.
class Store : public virtual Reader, public virtual Writer, public virtual SettingsReader {
  HALYX_STORE_INTERFACE(Store)
};

// The write function of an audited transaction: every change it makes goes
// through the writer it receives, which belongs to the transaction.
using WriteFunc = std::function<errs::Status(const ctx::Context&, Writer&)>;
using PlacementWriteFunc = std::function<errs::Status(const ctx::Context&, PlacementWriter&)>;
using InferencePoolWriteFunc = std::function<errs::Status(const ctx::Context&, InferencePoolWriter&)>;

class AuditTransactionWriter {
  HALYX_STORE_INTERFACE(AuditTransactionWriter)
  virtual errs::Status WithAuditEvent(const ctx::Context& c, const domain::AuditEvent& event, WriteFunc write) = 0;
};

class InferencePoolAuditTransactionWriter {
  HALYX_STORE_INTERFACE(InferencePoolAuditTransactionWriter)
  virtual errs::Status WithInferencePoolAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                                   InferencePoolWriteFunc write) = 0;
};

// Operations of the store that no interface above holds, for the components
// that use them (benchmarks, placement routes, the usage pruner).
class ModelBenchmarkWriter {
  HALYX_STORE_INTERFACE(ModelBenchmarkWriter)
  virtual errs::Status PutModelBenchmark(const ctx::Context& c, const domain::ModelBenchmark& b) = 0;
};

class PlacementAuditTransactionWriter {
  HALYX_STORE_INTERFACE(PlacementAuditTransactionWriter)
  virtual errs::Status WithPlacementAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                               PlacementWriteFunc write) = 0;
};

class StoreUpkeep {
  HALYX_STORE_INTERFACE(StoreUpkeep)
  virtual errs::Result<int64_t> PruneTerminalJobs(const ctx::Context& c, int64_t keepLatest,
                                                  timex::Time finishedAfter) = 0;
  virtual errs::Result<int64_t> PruneResponseRoutes(const ctx::Context& c, timex::Time before) = 0;
  virtual errs::Result<int64_t> PruneAuditEvents(const ctx::Context& c, timex::Time before) = 0;
  virtual errs::Status Maintain(const ctx::Context& c) = 0;
};

#undef HALYX_STORE_INTERFACE

}  // namespace halyx::store
