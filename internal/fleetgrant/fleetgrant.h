// This machine's fleet membership as the runtime sees it: the connector state
// file the desktop application writes when it joins an organisation's fleet,
// the identity read from it, and the grants the organisation signs for this
// machine (Ed25519 over the claims' text) with the check every use runs first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::fleetgrant {

// ---- grants

inline constexpr std::string_view PermissionAppPair = "app.pair";
inline constexpr std::string_view PermissionInstanceMutate = "instance.mutate";
// Every permission a grant may carry.
bool knownPermission(std::string_view permission);

// Seconds a grant's issue time may lie ahead of this machine's clock.
inline constexpr int64_t grantClockSkewSeconds = 30;

struct GrantClaims {
  int64_t Version = 0;
  std::string KeyID;
  std::string TokenID;
  std::string OrganizationID;
  std::string InstanceID;
  std::string Subject;
  std::string Permission;
  std::optional<std::vector<std::string>> Areas;
  // Unix seconds.
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;

  friend bool operator==(const GrantClaims&, const GrantClaims&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using G = GrantClaims;
    return std::make_tuple(field("version", &G::Version), field("keyId", &G::KeyID), field("tokenId", &G::TokenID),
                           field("organizationId", &G::OrganizationID), field("instanceId", &G::InstanceID),
                           field("subject", &G::Subject), field("permission", &G::Permission),
                           field("areas", &G::Areas, omitempty), field("issuedAt", &G::IssuedAt),
                           field("expiresAt", &G::ExpiresAt));
  }
};

// Why a grant was refused: "GRANT_KEY_INVALID", "GRANT_INVALID",
// "GRANT_EXPIRED", "GRANT_INSTANCE_MISMATCH" or "GRANT_PERMISSION_MISMATCH".
struct GrantError {
  std::string Code;
  std::string Error() const { return "fleet grant refused: " + Code; }
};

// The claims of a grant once the key, the signature, the claims' form, their
// times (issuedAt at most 30 s ahead, expiresAt after now), the instance and
// the permission all pass; otherwise an error with a GrantError detail.
// key_pem must be exactly one PEM "PUBLIC KEY" block of an Ed25519 key.
errs::Result<GrantClaims> VerifyGrant(std::string_view grant, std::string_view key_pem,
                                      std::string_view instance_id, std::string_view permission, timex::Time now);

// The DER bytes of the first PEM block of text (any block type); nullopt when
// there is none.
std::optional<std::string> firstPEMBlock(std::string_view text);

// ---- connector state and identity

// The fleet connector's state file; only the fields the runtime reads.
struct ConnectorState {
  std::string InstanceID;
  std::string OrganizationID;
  std::string ControlPlaneURL;
  // A secret: never logged or shown.
  std::string ConnectorCredential;
  std::string GrantVerificationKey;
  std::string PublicKeyPEM;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = ConnectorState;
    return std::make_tuple(field("instanceId", &S::InstanceID, omitempty),
                           field("organizationId", &S::OrganizationID, omitempty),
                           field("controlPlaneUrl", &S::ControlPlaneURL, omitempty),
                           field("connectorCredential", &S::ConnectorCredential, omitempty),
                           field("grantVerificationKey", &S::GrantVerificationKey, omitempty),
                           field("publicKeyPem", &S::PublicKeyPEM, omitempty));
  }
};

// The state file's fields; other keys are ignored. Fails when the file cannot
// be read or is not a JSON object of that form.
errs::Result<ConnectorState> LoadConnectorState(const std::string& path);

struct CloudIdentity {
  std::string InstanceID;
  std::string OrganizationID;
  std::string ControlPlaneURL;
  std::string ConnectorCredential;
  // PEM text of the organisation's Ed25519 grant key.
  std::string GrantVerificationKey;
  // PEM text of this instance's public key.
  std::string InstancePublicKey;
};

using CloudIdentityProvider = std::function<errs::Result<CloudIdentity>(const ctx::Context&)>;

// A provider that reads the state file at path on every call (the
// connector rewrites it when membership changes); a done context fails first.
CloudIdentityProvider connectorStateIdentity(std::string path);

// Where the connector state lies: the configured path when given, else
// "app-connector.json" beside the database.
std::string connectorStatePath(std::string_view configured, std::string_view database_path);

}  // namespace halyx::fleetgrant
