// The writer handed to the write function of an audited transaction. Every
// write runs in the transaction; catalogue and token writes raise a flag, and
// the store moves its change counters once, after the commit.
#pragma once

#include "internal/store/records.h"

namespace halyx::store {

class sqliteTxWriter : public virtual Writer,
                       public ConnectedAppWriter,
                       public PlacementWriter,
                       public InferencePoolWriter,
                       public ActiveJobUpdater,
                       public RouteImportPlanWriter,
                       public ImportDependencyCreator,
                       public RoutePackCreator {
 public:
  sqliteTxWriter(sqlite::Execer& execer, bool* catalogChanged, bool* tokenChanged, timex::Time now)
      : execer_(execer), catalogChanged_(catalogChanged), tokenChanged_(tokenChanged), now_(now) {}

  // Writer
  errs::Status DeleteModel(const ctx::Context& c, std::string_view id) override;
  errs::Status DeletePresetBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Status DeleteProvider(const ctx::Context& c, std::string_view id) override;
  errs::Status DeleteResponseRoute(const ctx::Context& c, std::string_view id) override;
  errs::Status DeleteRoutePackBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Result<int64_t> DeleteTerminalJob(const ctx::Context& c, std::string_view id) override;
  errs::Result<int64_t> DeleteTerminalJobs(const ctx::Context& c) override;
  errs::Status DeleteToken(const ctx::Context& c, std::string_view id) override;
  errs::Status PutJob(const ctx::Context& c, const domain::Job& job) override;
  errs::Status PutModel(const ctx::Context& c, const domain::Model& model) override;
  errs::Status PutPreset(const ctx::Context& c, const domain::Preset& preset) override;
  errs::Status PutProvider(const ctx::Context& c, const domain::Provider& provider) override;
  errs::Status PutResponseRoute(const ctx::Context& c, const domain::ResponseRoute& route) override;
  errs::Status PutRoutePack(const ctx::Context& c, const domain::RoutePack& pack) override;
  errs::Status PutService(const ctx::Context& c, const domain::Service& service) override;
  errs::Status PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& settings) override;
  errs::Status PutToken(const ctx::Context& c, const domain::Token& token) override;
  errs::Status TouchTokenLastUsedAt(const ctx::Context& c, std::string_view id, timex::Time last_used_at) override;

  // PlacementWriter
  errs::Status DeleteModelPlacementProfile(const ctx::Context& c, std::string_view model_id) override;
  errs::Status DeleteModelPlacementState(const ctx::Context& c, std::string_view model_id) override;
  errs::Status PutModelPlacementProfile(const ctx::Context& c, const domain::ModelPlacementProfile& p) override;
  errs::Status PutModelPlacementState(const ctx::Context& c, const domain::ModelPlacementState& s) override;

  // InferencePoolWriter
  errs::Status DeleteInferencePoolBySlug(const ctx::Context& c, std::string_view slug) override;
  errs::Status PutInferencePool(const ctx::Context& c, const domain::InferencePool& pool) override;

  // ActiveJobUpdater
  errs::Result<bool> PutActiveJob(const ctx::Context& c, const domain::Job& job) override;

  // ConnectedAppWriter: these mark neither the catalogue nor the tokens changed.
  errs::Status DeleteConnectedApp(const ctx::Context& c, std::string_view app_id) override;
  errs::Status PutAppCredential(const ctx::Context& c, const domain::AppCredential& credential) override;
  errs::Status PutConnectedApp(const ctx::Context& c, const domain::ConnectedApp& app) override;

  // RouteImportPlanWriter: no change mark either.
  errs::Status DeleteRouteImportPlan(const ctx::Context& c, std::string_view slug) override;
  errs::Status PutRouteImportPlan(const ctx::Context& c, std::string_view slug, std::string_view plan) override;

  // Create-only writes: the catalogue is marked changed only when created.
  errs::Result<bool> CreateInferencePool(const ctx::Context& c, const domain::InferencePool& pool) override;
  errs::Result<bool> CreatePreset(const ctx::Context& c, const domain::Preset& preset) override;
  errs::Result<bool> CreateRoutePack(const ctx::Context& c, const domain::RoutePack& pack) override;

  // For writers of the feature records that run in the same transaction.
  sqlite::Execer& execer() { return execer_; }
  void raise_catalog() {
    if (catalogChanged_) *catalogChanged_ = true;
  }
  void raise_token() {
    if (tokenChanged_) *tokenChanged_ = true;
  }
  timex::Time now() const { return now_; }

 private:
  sqlite::Execer& execer_;
  bool* catalogChanged_;
  bool* tokenChanged_;
  timex::Time now_;
};

}  // namespace halyx::store
