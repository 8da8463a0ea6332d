// The row codecs and per-table statements of the control-plane records, shared
// by the store's operations, its transaction writer and the feature records.
// Every write runs over an executor, so one function serves the database
// handle, an open transaction and a prepared statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/sql_builders.h"
#include "internal/store/store.h"

namespace halyx::store {

// ---- column encoders

// A generic map column: "null" for an empty map, else its JSON; fails with
// "encode json: %w" when a value cannot be encoded.
errs::Result<std::string> encodeMapColumn(const boost::json::object& m);
// A list column: when_empty for an empty list, else its JSON.
template <class T>
errs::Result<std::string> encodeListColumn(const std::vector<T>& list, std::string_view when_empty = "null") {
  if (list.empty()) return std::string(when_empty);
  return encodeJSON(list);
}
// A map column of records: "null" for an empty map.
template <class K, class V>
errs::Result<std::string> encodeMapColumn(const std::map<K, V>& m) {
  if (m.empty()) return std::string("null");
  return encodeJSON(m);
}
// An optional record column: when_absent for none, else its JSON.
template <class T>
errs::Result<std::string> encodeOptionalColumn(const std::optional<T>& v, std::string_view when_absent) {
  if (!v) return std::string(when_absent);
  return encodeJSON(*v);
}

// "{}" when there is no thinking record or both its fields are empty.
errs::Result<std::string> encodePresetThinking(const std::optional<domain::PresetThinking>& thinking);
// "{}" when there is no record or it is not enabled.
errs::Result<std::string> encodePresetDataProtection(const std::optional<domain::PresetDataProtection>& protection);

// ---- column decoders

// Blank, "{}" and "null" give no compatibility facts.
errs::Result<std::optional<domain::ModelCompatibility>> decodeModelCompatibility(std::string_view text);
// The creation time of presets and route packs: empty or unparsable text gives the zero time.
timex::Time parseSyntheticCreatedAt(std::string_view text);
errs::Result<std::optional<domain::PresetAccelerationProfile>> decodePresetAcceleration(std::string_view text);
errs::Result<std::optional<domain::PresetThinking>> decodePresetThinking(std::string_view text);
errs::Result<std::optional<domain::PresetPromptCache>> decodePresetPromptCache(std::string_view text);
errs::Result<std::optional<domain::PresetWebSearch>> decodePresetWebSearch(std::string_view text);
errs::Result<std::optional<domain::PresetDataProtection>> decodePresetDataProtection(std::string_view text);
// Empty text or "[]" give no list; every element must be "inference", "web" or "tools".
errs::Result<std::vector<domain::AppAccess>> decodeAppAccess(std::string_view text);

// ---- validation

errs::Status validateAuditEventForWrite(const domain::AuditEvent& event);

// ---- writes over an executor

errs::Status putSQLiteProvider(const ctx::Context& c, sqlite::Execer& e, const domain::Provider& p);
errs::Status putSQLiteModel(const ctx::Context& c, sqlite::Execer& e, const domain::Model& m);
errs::Status putSQLiteModelPlacementProfile(const ctx::Context& c, sqlite::Execer& e,
                                            const domain::ModelPlacementProfile& p);
errs::Status putSQLiteModelPlacementState(const ctx::Context& c, sqlite::Execer& e,
                                          const domain::ModelPlacementState& s);
// The fifteen preset columns in table order, and their values.
const Cols& sqlitePresetColumns();
errs::Result<std::vector<sqlite::Value>> sqlitePresetValues(const domain::Preset& p);
errs::Status putSQLitePreset(const ctx::Context& c, sqlite::Execer& e, const domain::Preset& p);
errs::Result<std::vector<sqlite::Value>> sqliteRoutePackValues(const domain::RoutePack& pack);
errs::Status putSQLiteRoutePack(const ctx::Context& c, sqlite::Execer& e, const domain::RoutePack& pack);
// Inserts only a new route pack (new id and new slug); false without error otherwise.
errs::Result<bool> createSQLiteRoutePack(const ctx::Context& c, sqlite::Execer& e, const domain::RoutePack& pack);
// The twelve pool columns in table order; a pool's row and its targets' rows
// after the pool defaults, with now for unset times.
const Cols& sqliteInferencePoolColumns();
struct sqliteInferencePoolRows {
  std::vector<sqlite::Value> pool;
  std::vector<std::vector<sqlite::Value>> targets;
};
errs::Result<sqliteInferencePoolRows> sqliteInferencePoolValues(const domain::InferencePool& given, timex::Time now);
// Inserts target rows, without a conflict clause; the first failure ends it.
errs::Status insertSQLiteInferencePoolTargets(const ctx::Context& c, sqlite::Execer& e,
                                              std::vector<std::vector<sqlite::Value>> targets);
// The pool row and its targets; run inside a transaction.
errs::Status putSQLiteInferencePool(const ctx::Context& c, sqlite::Execer& e, const domain::InferencePool& pool,
                                    timex::Time now);
errs::Status putSQLiteService(const ctx::Context& c, sqlite::Execer& e, const domain::Service& s);
errs::Status putSQLiteJob(const ctx::Context& c, sqlite::Execer& e, const domain::Job& job);
errs::Result<bool> putActiveSQLiteJob(const ctx::Context& c, sqlite::Execer& e, const domain::Job& job);
errs::Result<int64_t> deleteSQLiteTerminalJob(const ctx::Context& c, sqlite::Execer& e, std::string_view id);
errs::Result<int64_t> deleteSQLiteTerminalJobs(const ctx::Context& c, sqlite::Execer& e);
errs::Status putSQLiteToken(const ctx::Context& c, sqlite::Execer& e, const domain::Token& t);
errs::Status touchSQLiteTokenLastUsedAt(const ctx::Context& c, sqlite::Execer& e, std::string_view id,
                                        timex::Time last_used_at);
errs::Status putSQLiteAuditEvent(const ctx::Context& c, sqlite::Execer& e, const domain::AuditEvent& event);
errs::Status putSQLiteSettingsOverride(const ctx::Context& c, sqlite::Execer& e, const domain::SettingsOverride& s,
                                       timex::Time now);
errs::Status putSQLiteResponseRoute(const ctx::Context& c, sqlite::Execer& e, const domain::ResponseRoute& r,
                                    timex::Time now);
// The pack, then the privacy locks of its slug.
errs::Status deleteSQLiteRoutePackBySlug(const ctx::Context& c, sqlite::Execer& e, std::string_view slug);

// ---- row readers

errs::Result<domain::Provider> scanProvider(sqlite::Row& row);
errs::Result<domain::Model> scanModel(sqlite::Row& row);
errs::Result<domain::ModelPlacementProfile> scanModelPlacementProfile(sqlite::Row& row);
errs::Result<domain::ModelPlacementState> scanModelPlacementState(sqlite::Row& row);
errs::Result<domain::ModelBenchmark> scanModelBenchmark(sqlite::Row& row);
errs::Result<domain::Preset> scanPreset(sqlite::Row& row);
errs::Result<domain::RoutePack> scanRoutePack(sqlite::Row& row);
errs::Result<domain::InferencePool> scanInferencePool(sqlite::Row& row);
errs::Result<domain::Service> scanService(sqlite::Row& row);
errs::Result<domain::Job> scanJob(sqlite::Row& row);
errs::Result<domain::Token> scanToken(sqlite::Row& row);
errs::Result<TokenAuthRecord> scanTokenAuth(sqlite::Row& row);
errs::Result<domain::ResponseRoute> scanResponseRoute(sqlite::Row& row);
errs::Result<domain::AuditEvent> scanAuditEvent(sqlite::Row& row);
errs::Result<domain::SettingsOverride> scanSettingsOverride(sqlite::Row& row);
errs::Result<std::vector<domain::InferenceTarget>> listSQLiteInferenceTargets(const ctx::Context& c,
                                                                             sqlite::Execer& e,
                                                                             std::string_view pool_id);

// The columns each reader selects, in its order.
inline constexpr std::string_view kJobColumns = "id, kind, state, progress, metadata_json";

}  // namespace halyx::store
