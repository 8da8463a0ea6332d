// The last good copy of the fetched model price document, the user's price
// overrides (always replaced as a whole) and the model files the runtime
// recommended (the first recommendation of a model stays).
#include "internal/store/records.h"
#include "internal/store/sql_builders.h"

namespace halyx::store {

namespace {

// Prices are kept to the whole second.
std::string price_time(timex::Time t) { return timex::format_rfc3339(t.truncate(std::chrono::seconds(1))); }

errs::Result<domain::ModelPriceOverride> scanModelPriceOverride(sqlite::Row& row) {
  domain::ModelPriceOverride o;
  TRY_SCAN(o.ProviderID, o.ModelID, o.Input, o.Output);
  return o;
}

errs::Result<domain::ModelRecommendation> scanModelRecommendation(sqlite::Row& row) {
  domain::ModelRecommendation r;
  std::string at;
  if (auto st = row.scan(r.ModelID, r.ProviderID, r.Source, r.Repository, r.Revision, r.File, r.Quantization,
                         r.License, at);
      !st)
    return errs::fail(errs::wrap(st.error(), "scan model recommendation"));
  auto t = parseSQLiteTime(at);
  if (!t) return errs::fail(errs::wrap(t.error(), "parse model recommendation time"));
  r.RecommendedAt = *t;
  return r;
}

}  // namespace

errs::Status SQLiteStore::SaveModelPriceCatalog(const ctx::Context& c, std::string_view artifact,
                                                std::string_view etag) {
  if (artifact.empty()) return errs::fail("model price catalog artifact is empty");
  TRY_DB(db);
  auto st = run(c, db,
                "INSERT INTO model_price_catalog (id, artifact_json, etag, updated_at) VALUES ('local', ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET artifact_json = excluded.artifact_json, etag = excluded.etag, "
                "updated_at = excluded.updated_at",
                {artifact, etag, price_time(now())});
  if (!st) return errs::fail(errs::wrap(st.error(), "save model price catalog"));
  return {};
}

errs::Result<ModelPriceCatalogArtifact> SQLiteStore::LoadModelPriceCatalog(const ctx::Context& c) {
  TRY_DB(db);
  ModelPriceCatalogArtifact out;
  auto found = db.query_row(c, "SELECT artifact_json, etag FROM model_price_catalog WHERE id = 'local'", {},
                            [&](sqlite::Row& row) { return row.scan(out.Artifact, out.ETag); });
  if (!found) return errs::fail(errs::wrap(found.error(), "load model price catalog"));
  return out;
}

errs::Status SQLiteStore::ReplaceModelPriceOverrides(const ctx::Context& c,
                                                     const std::vector<domain::ModelPriceOverride>& overrides) {
  TRY_DB(db);
  auto tx = db.begin(c);
  if (!tx) return errs::fail(errs::wrap(tx.error(), "begin model price override write"));
  if (auto st = run(c, *tx, "DELETE FROM model_price_overrides", {}); !st)
    return errs::fail(errs::wrap(st.error(), "clear model price overrides"));
  std::string updated = price_time(now());
  for (const auto& o : overrides) {
    auto st = run(c, *tx,
                  "INSERT INTO model_price_overrides (provider_id, model_id, input_per_million, output_per_million, "
                  "updated_at) VALUES (?, ?, ?, ?, ?)",
                  {o.ProviderID, o.ModelID, o.Input, o.Output, updated});
    if (!st) return errs::fail(errs::wrap(st.error(), "write model price override"));
  }
  return tx->commit(c);
}

errs::Result<std::vector<domain::ModelPriceOverride>> SQLiteStore::ListModelPriceOverrides(const ctx::Context& c) {
  TRY_DB(db);
  return list_all_steps<domain::ModelPriceOverride>(
      c, db,
      "SELECT provider_id, model_id, input_per_million, output_per_million FROM model_price_overrides "
      "ORDER BY provider_id, model_id",
      {}, scanModelPriceOverride, "scan model price override", "list model price overrides");
}

errs::Status SQLiteStore::PutModelRecommendation(const ctx::Context& c, const domain::ModelRecommendation& r) {
  TRY_DB(db);
  auto st = run(c, db,
                "INSERT INTO admin_guard_model_recommendations (model_id, provider_id, source, repository, revision, "
                "file, quantization, license, recommended_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(model_id) DO NOTHING",
                {r.ModelID, r.ProviderID, r.Source, r.Repository, r.Revision, r.File, r.Quantization, r.License,
                 sqliteTime(r.RecommendedAt)});
  if (!st) return errs::fail(errs::wrap(st.error(), "record model recommendation"));
  return {};
}

errs::Result<std::vector<domain::ModelRecommendation>> SQLiteStore::ListModelRecommendations(const ctx::Context& c) {
  TRY_DB(db);
  return list_all_steps<domain::ModelRecommendation>(
      c, db,
      "SELECT model_id, provider_id, source, repository, revision, file, quantization, license, recommended_at "
      "FROM admin_guard_model_recommendations ORDER BY model_id",
      {}, scanModelRecommendation, "", "list model recommendations");
}

}  // namespace halyx::store
