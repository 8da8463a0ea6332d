// The settings row as the organisation's managed-settings policy shapes it.
//
// Store wraps the SQLite store and is the one store object handed to
// components: every operation is the SQLite store's own except the settings
// read, which lays the policy over the row, and the settings write, which never
// stores a managed value over the user's own choices of the governed settings.
#pragma once

#include <memory>
#include <optional>

#include "internal/domain/domain.h"
#include "internal/managedsettings/managedsettings.h"
#include "internal/store/store.h"

namespace halyx::managedsettingsstore {

// The stored row without the policy.
class LocalSettingsStore {
 public:
  virtual ~LocalSettingsStore() = default;
  virtual errs::Result<std::optional<domain::SettingsOverride>> GetLocalSettingsOverride(const ctx::Context& c) = 0;
};

// The settings that apply to a given row, without reading the database.
class EffectiveSettingsStore {
 public:
  virtual ~EffectiveSettingsStore() = default;
  virtual domain::SettingsOverride EffectiveSettingsOverride(const domain::SettingsOverride& row, bool found) = 0;
};

// The local settings row without the policy: the stored row when the store
// offers it, else what the store reads. A read-modify-write of the row starts
// here, so that no organisation value is copied into the local row.
errs::Result<std::optional<domain::SettingsOverride>> LocalSettingsOverride(store::SettingsReader& st,
                                                                          const ctx::Context& c);

// The merge rule: the policy's defaults fill the governed settings the row
// has no local choice for (all of them when there is no row); its enforced
// values always win. Nothing else is touched.
domain::SettingsOverride Apply(const domain::SettingsOverride& row, bool found, const managedsettings::Policy& policy);

class Store : public store::SQLiteStore, public LocalSettingsStore, public EffectiveSettingsStore {
 public:
  // manager may be null: then no policy ever applies.
  Store(const store::SQLiteStore& sqlite, std::shared_ptr<managedsettings::Manager> manager);

  // The settings as they apply; found whenever a policy applies, even without a row.
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context& c) override;
  // Writes the row, keeping the stored local choices of the governed settings.
  errs::Status PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& settings) override;
  errs::Result<std::optional<domain::SettingsOverride>> GetLocalSettingsOverride(const ctx::Context& c) override;
  domain::SettingsOverride EffectiveSettingsOverride(const domain::SettingsOverride& row, bool found) override;

 private:
  std::optional<managedsettings::VerifiedPolicy> effective() const;
  std::shared_ptr<managedsettings::Manager> manager_;
};

std::shared_ptr<Store> New(const store::SQLiteStore& sqlite, std::shared_ptr<managedsettings::Manager> manager);

}  // namespace halyx::managedsettingsstore
