// Writes of the feature records over an executor, shared by the store's own
// operations and the writers that run inside an audited transaction.
#pragma once

#include <string_view>
#include <vector>

#include "internal/store/records.h"

namespace halyx::store {

// connected apps
errs::Status putSQLiteConnectedApp(const ctx::Context& c, sqlite::Execer& e, const domain::ConnectedApp& app);
errs::Status putSQLiteAppCredential(const ctx::Context& c, sqlite::Execer& e, const domain::AppCredential& cred);

// route import plans
errs::Status putSQLiteRouteImportPlan(const ctx::Context& c, sqlite::Execer& e, std::string_view slug,
                                      std::string_view plan);

// create-only writes: created = exactly one row inserted
errs::Result<bool> createSQLitePreset(const ctx::Context& c, sqlite::Execer& e, const domain::Preset& preset);
// Run inside a transaction: a failing target leaves the pool row to the rollback.
errs::Result<bool> createSQLiteInferencePool(const ctx::Context& c, sqlite::Execer& e,
                                             const domain::InferencePool& pool, timex::Time now);

}  // namespace halyx::store
