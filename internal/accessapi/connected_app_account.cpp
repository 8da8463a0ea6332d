// Account pairing grants: when this machine belongs to an organisation's
// fleet, a grant signed with the fleet's key for this machine, this
// organisation and "app.pair" approves an app at once. Each grant works once:
// its token id is kept until the grant expires, in memory and in a small file
// beside the database, so a restart does not make a spent grant usable again.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/accessapi/access_api.h"
#include "internal/fileio/fileio.h"
#include "internal/logging/logging.h"

namespace halyx::accessapi {

namespace json = boost::json;

void AccessAPI::loadSpentAccountGrants() {
  if (deps_.SpentAccountGrantsPath.empty()) return;
  auto text = fileio::read_file(deps_.SpentAccountGrantsPath, 1 << 20);
  if (!text) {
    if (!errs::has_errno(text.error(), ENOENT)) {
      logging::warn("spent account grants could not be read", {{"error", text.error()}});
    }
    return;
  }
  boost::system::error_code ec;
  json::value doc = json::parse(*text, ec);
  if (ec || !doc.is_object()) {
    logging::warn("spent account grants file is not a JSON object", {{"path", deps_.SpentAccountGrantsPath}});
    return;
  }
  for (const auto& kv : doc.as_object()) {
    if (!kv.value().is_string()) continue;
    auto expires = timex::parse_rfc3339(std::string_view(kv.value().as_string()));
    if (expires) accountGrantsUsed_.insert_or_assign(std::string(kv.key()), *expires);
  }
}

errs::Status AccessAPI::saveSpentAccountGrants() {
  if (deps_.SpentAccountGrantsPath.empty()) return {};
  json::object doc;
  for (const auto& [id, expires] : accountGrantsUsed_) doc[id] = timex::format_rfc3339nano(expires);
  return fileio::replace_file(deps_.SpentAccountGrantsPath, json::serialize(doc));
}

bool AccessAPI::claimAccountPairingGrant(const ctx::Context& c, std::string_view grant, timex::Time now) {
  if (!deps_.Identity) return false;
  auto identity = deps_.Identity(c);
  if (!identity || identity->GrantVerificationKey.empty() || identity->InstanceID.empty()) return false;
  auto claims = fleetgrant::VerifyGrant(grant, identity->GrantVerificationKey, identity->InstanceID,
                                        fleetgrant::PermissionAppPair, now);
  if (!claims) return false;
  if (claims->OrganizationID != identity->OrganizationID) return false;
  std::erase_if(accountGrantsUsed_, [now](const auto& entry) { return !entry.second.after(now); });
  if (accountGrantsUsed_.contains(claims->TokenID)) return false;
  accountGrantsUsed_.insert_or_assign(claims->TokenID, timex::Time::from_unix(claims->ExpiresAt));
  // A grant whose use cannot be recorded durably is refused (it stays spent
  // in memory): otherwise a restart would let it approve a second app.
  if (auto st = saveSpentAccountGrants(); !st) {
    logging::warn("spent account grant could not be recorded", {{"error", st.error()}});
    return false;
  }
  return true;
}

}  // namespace halyx::accessapi
