#include "internal/managedsettingsstore/managedsettingsstore.h"

#include "internal/store/records.h"

namespace halyx::managedsettingsstore {

namespace {

std::string bind_host_for(const managedsettings::NetworkAccess& access) {
  return access == managedsettings::NetworkAccessLocalNetwork ? "0.0.0.0" : "127.0.0.1";
}

// Writes the present values into the row; with only_unchosen, only where the
// row has no local choice of its own.
void lay(domain::SettingsOverride& s, const managedsettings::Values& v, bool only_unchosen) {
  if (v.GatewayRequestLogging && !(only_unchosen && s.GatewayRequestLoggingSet))
    s.GatewayRequestLoggingEnabled = *v.GatewayRequestLogging;
  if (v.UsageTracking && !(only_unchosen && s.UsageTrackingSet)) s.UsageTrackingDisabled = !*v.UsageTracking;
  if (v.UsageRetentionDays && !(only_unchosen && s.UsageRetentionDays > 0)) s.UsageRetentionDays = *v.UsageRetentionDays;
  if (v.Gauge && !(only_unchosen && s.GaugeEnabledSet)) s.GaugeEnabled = *v.Gauge;
  if (v.GaugeRetentionDays && !(only_unchosen && s.GaugeRetentionDays > 0)) s.GaugeRetentionDays = *v.GaugeRetentionDays;
  if (v.NetworkAccess && !(only_unchosen && !s.BindHost.empty())) s.BindHost = bind_host_for(*v.NetworkAccess);
}

}  // namespace

errs::Result<std::optional<domain::SettingsOverride>> LocalSettingsOverride(store::SettingsReader& st,
                                                                          const ctx::Context& c) {
  if (auto* local = dynamic_cast<LocalSettingsStore*>(&st)) return local->GetLocalSettingsOverride(c);
  return st.GetSettingsOverride(c);
}

domain::SettingsOverride Apply(const domain::SettingsOverride& row, bool found, const managedsettings::Policy& policy) {
  domain::SettingsOverride out = row;
  // Without a row nothing is a local choice: every default applies.
  lay(out, policy.Defaults, found);
  lay(out, policy.Enforced, false);
  return out;
}

Store::Store(const store::SQLiteStore& sqlite, std::shared_ptr<managedsettings::Manager> manager)
    : store::SQLiteStore(sqlite), manager_(std::move(manager)) {}

std::shared_ptr<Store> New(const store::SQLiteStore& sqlite, std::shared_ptr<managedsettings::Manager> manager) {
  return std::make_shared<Store>(sqlite, std::move(manager));
}

std::optional<managedsettings::VerifiedPolicy> Store::effective() const {
  return managedsettings::Effective(manager_.get(), now());
}

errs::Result<std::optional<domain::SettingsOverride>> Store::GetSettingsOverride(const ctx::Context& c) {
  auto row = store::SQLiteStore::GetSettingsOverride(c);
  if (!row) return errs::fail(row.error());
  auto policy = effective();
  if (!policy) return row;
  bool found = row->has_value();
  return std::optional<domain::SettingsOverride>(
      Apply(found ? **row : domain::SettingsOverride{}, found, policy->Payload.Policy));
}

errs::Result<std::optional<domain::SettingsOverride>> Store::GetLocalSettingsOverride(const ctx::Context& c) {
  return store::SQLiteStore::GetSettingsOverride(c);
}

domain::SettingsOverride Store::EffectiveSettingsOverride(const domain::SettingsOverride& row, bool found) {
  auto policy = effective();
  if (!policy) return row;
  return Apply(row, found, policy->Payload.Policy);
}

errs::Status Store::PutSettingsOverride(const ctx::Context& c, const domain::SettingsOverride& given) {
  auto stored = store::SQLiteStore::GetSettingsOverride(c);
  if (!stored) return errs::fail(stored.error());
  domain::SettingsOverride s = given;
  // The local choices of the governed settings are written only by the audited
  // settings change, which saves the whole row it read with GetLocalSettingsOverride.
  const domain::SettingsOverride local = stored->value_or(domain::SettingsOverride{});
  s.BindHost = local.BindHost;
  s.GatewayRequestLoggingEnabled = local.GatewayRequestLoggingEnabled;
  s.GatewayRequestLoggingSet = local.GatewayRequestLoggingSet;
  s.UsageTrackingDisabled = local.UsageTrackingDisabled;
  s.UsageTrackingSet = local.UsageTrackingSet;
  s.UsageRetentionDays = local.UsageRetentionDays;
  s.GaugeEnabled = local.GaugeEnabled;
  s.GaugeEnabledSet = local.GaugeEnabledSet;
  s.GaugeRetentionDays = local.GaugeRetentionDays;
  auto db = database();
  if (!db) return errs::fail(db.error());
  return store::putSQLiteSettingsOverride(c, **db, s, now());
}

}  // namespace halyx::managedsettingsstore
