// The machine's data protection policy: reading and replacing it, the
// effective policy of one request, and the pseudonym key that the first
// pseudonym policy (of the machine or of a route pack) makes.
#include <array>

#include "internal/dataprotectionapi/data_protection_api.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"
#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/managedsettingsstore/managedsettingsstore.h"

namespace halyx::dataprotectionapi {

namespace json = boost::json;

namespace {

inline constexpr size_t pseudonymSecretBytes = 32;

// The bytes of lower- or upper-case hex text; absent for anything else.
std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

bool pseudonym_override(const domain::RoutePack& pack) {
  return pack.DataProtection && pack.DataProtection->Policy && pack.DataProtection->Policy->Redaction &&
         pack.DataProtection->Policy->Redaction->Style == domain::DataProtectionRedactionPseudonym;
}

json::array categories_with(const domain::DataProtectionPolicy& p, std::string_view action) {
  json::array out;
  for (auto category : domain::DataProtectionCategories) {
    auto it = p.Categories.find(std::string(category));
    if (it != p.Categories.end() && it->second == action) out.emplace_back(category);
  }
  return out;
}

}  // namespace

domain::DataProtectionPolicy machineDataProtectionPolicy(const domain::SettingsOverride& row) {
  if (row.DataProtectionPolicy) return row.DataProtectionPolicy->Normalized();
  return domain::DefaultDataProtectionPolicy();
}

bool ensureDataProtectionPseudonymSecret(domain::SettingsOverride& row) {
  if (!row.DataProtectionPseudonymSecret.empty()) return true;
  std::array<uint8_t, pseudonymSecretBytes> key{};
  if (!entropy::read(key.data(), key.size())) return false;
  row.DataProtectionPseudonymSecret = hashing::hex(key);
  return true;
}

dataprotection::Policy effectiveDataProtectionPolicy(const std::optional<domain::SettingsOverride>& row,
                                                     const domain::RoutePack* pack) {
  static const domain::SettingsOverride empty;
  const domain::SettingsOverride& settings = row ? *row : empty;
  dataprotection::Policy out;
  out.DataProtectionPolicy = machineDataProtectionPolicy(settings);
  if (pack && pack->DataProtection) out.DataProtectionPolicy = out.DataProtectionPolicy.Apply(pack->DataProtection->Policy);
  if (auto key = decode_hex(settings.DataProtectionPseudonymSecret); key && !key->empty()) {
    out.PseudonymSecret = std::move(*key);
  }
  return out;
}

void writeDataProtectionPolicyError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  const auto* pe = errs::as<domain::DataProtectionPolicyError>(err);
  if (pe && !pe->Field.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", pe->Message, json::object{{"field", pe->Field}});
    return;
  }
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Data Protection policy is invalid.", json::object{});
}

DataProtectionAPI::DataProtectionAPI(httpapi::Server& server, Deps deps) : server_(server), deps_(std::move(deps)) {
  if (!deps_.Store) deps_.Store = server_.store();
  if (!deps_.RowLock) deps_.RowLock = std::make_shared<std::mutex>();
  if (!deps_.Clock) deps_.Clock = server_.clock();
}

void DataProtectionAPI::publishSettings(const domain::SettingsOverride& row) {
  httpapi::GatewaySettingsSnapshot snapshot;
  snapshot.settings = row;
  if (auto* effective = dynamic_cast<managedsettingsstore::EffectiveSettingsStore*>(deps_.Store.get())) {
    snapshot.settings = effective->EffectiveSettingsOverride(row, true);
  }
  snapshot.found = true;
  server_.storeGatewaySettingsSnapshot(std::move(snapshot));
}

void DataProtectionAPI::getDataProtectionPolicy(http::ResponseWriter& w, http::Request& r) {
  auto row = deps_.Store ? deps_.Store->GetSettingsOverride(r.context)
                         : errs::Result<std::optional<domain::SettingsOverride>>(errs::fail("store is unavailable"));
  if (!row) {
    logging::warn("read data protection policy failed", {{"error", row.error().message()}});
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Data Protection policy could not be read.");
    return;
  }
  httpapi::writeJSON(w, 200, machineDataProtectionPolicy(row->value_or(domain::SettingsOverride{})));
}

void DataProtectionAPI::putDataProtectionPolicy(http::ResponseWriter& w, http::Request& r) {
  domain::DataProtectionPolicy body;
  if (!httpapi::decodeJSONRequestBody(r, body, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid Data Protection policy object.");
    return;
  }
  if (auto st = body.Validate(); !st) {
    writeDataProtectionPolicyError(w, r, st.error());
    return;
  }
  const domain::DataProtectionPolicy policy = body.Normalized();
  auto save_failed = [&](const errs::Error& err) {
    logging::warn("save data protection policy failed", {{"error", err.message()}});
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Data Protection policy could not be saved.");
  };
  if (!deps_.Store) return save_failed(errs::New("store is unavailable"));

  std::lock_guard lock(*deps_.RowLock);
  auto local = managedsettingsstore::LocalSettingsOverride(*deps_.Store, r.context);
  if (!local) return save_failed(local.error());
  domain::SettingsOverride row = local->value_or(domain::SettingsOverride{});
  row.DataProtectionPolicy = policy;
  if (policy.Redaction.Style == domain::DataProtectionRedactionPseudonym && !ensureDataProtectionPseudonymSecret(row)) {
    return save_failed(errs::New("random source failed"));
  }
  json::object meta{
      {"rules", static_cast<int64_t>(policy.Rules.size())},
      {"minimumConfidence", policy.MinimumConfidence},
      {"redactionStyle", policy.Redaction.Style},
      {"blockedCategories", categories_with(policy, domain::DataProtectionActionBlock)},
      {"ignoredCategories", categories_with(policy, domain::DataProtectionActionIgnore)},
  };
  auto written = server_.writeWithAuditEvent(
      r, "data_protection.policy_updated", domain::AuditResourceDataProtection, "policy", std::move(meta),
      [&row](const ctx::Context& c, store::Writer& tx) { return tx.PutSettingsOverride(c, row); });
  if (!written) return save_failed(written.error());
  publishSettings(row);
  httpapi::writeJSON(w, 200, policy);
}

dataprotection::Policy DataProtectionAPI::requestDataProtectionPolicy(const ctx::Context& c,
                                                                      const domain::RoutePack* pack) {
  auto snapshot = server_.loadGatewaySettingsSnapshot(c);
  return snapshotDataProtectionPolicy(snapshot.get(), pack);
}

dataprotection::Policy snapshotDataProtectionPolicy(const httpapi::GatewaySettingsSnapshot* snapshot,
                                                    const domain::RoutePack* pack) {
  std::optional<domain::SettingsOverride> row;
  if (snapshot && !snapshot->err && snapshot->found) row = snapshot->settings;
  return effectiveDataProtectionPolicy(row, pack);
}

errs::Result<std::optional<RoutePackSettingsSteps>> DataProtectionAPI::ensurePseudonymSecretForRoutePack(
    const ctx::Context& c, const domain::RoutePack& pack) {
  if (!pseudonym_override(pack)) return std::optional<RoutePackSettingsSteps>{};
  if (!deps_.Store) return errs::fail("store is unavailable");
  std::unique_lock lock(*deps_.RowLock);
  auto local = managedsettingsstore::LocalSettingsOverride(*deps_.Store, c);
  if (!local) return errs::fail(local.error());
  auto row = std::make_shared<domain::SettingsOverride>(local->value_or(domain::SettingsOverride{}));
  if (!row->DataProtectionPseudonymSecret.empty()) return std::optional<RoutePackSettingsSteps>{};
  if (!ensureDataProtectionPseudonymSecret(*row)) return errs::fail("random source failed");
  RoutePackSettingsSteps steps;
  steps.write = [row](const ctx::Context& wc, store::Writer& tx) { return tx.PutSettingsOverride(wc, *row); };
  steps.after = [this, row] { publishSettings(*row); };
  steps.lock = std::move(lock);
  return std::optional<RoutePackSettingsSteps>(std::move(steps));
}

}  // namespace halyx::dataprotectionapi
