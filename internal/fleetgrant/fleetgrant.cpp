#include "internal/fleetgrant/fleetgrant.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/base64/base64.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"

namespace halyx::fleetgrant {

namespace {

constexpr std::array<std::string_view, 9> kPermissions = {
    "app.pair",        "logs.read",       "usage.read",     "instance.read",         "sensitive.read",
    "instance.mutate", "fleet_usage.read", "instance.decommission", "fleet_reporting.mutate",
};

errs::Error refused(std::string_view code) { return errs::typed(GrantError{std::string(code)}); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

struct PEMBlock {
  std::string Type;
  std::string DER;
  // Text after the END line.
  std::string_view Rest;
};

// The first PEM block of text: its type, its decoded bytes and what follows.
std::optional<PEMBlock> parse_pem(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  constexpr std::string_view dashes = "-----";
  size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  size_t type_start = b + begin.size();
  size_t type_end = text.find(dashes, type_start);
  if (type_end == std::string_view::npos) return std::nullopt;
  PEMBlock block;
  block.Type = std::string(text.substr(type_start, type_end - type_start));
  size_t body_start = type_end + dashes.size();
  std::string end_line = "-----END " + block.Type + "-----";
  size_t e = text.find(end_line, body_start);
  if (e == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : text.substr(body_start, e - body_start)) {
    if (!is_space(c)) body += c;
  }
  auto der = base64::decode(body, base64::Form::Std);
  if (!der) return std::nullopt;
  block.DER = std::move(*der);
  block.Rest = text.substr(e + end_line.size());
  return block;
}

// The raw Ed25519 key of a PEM text holding exactly one "PUBLIC KEY" block.
std::optional<hashing::Ed25519PublicKey> ed25519_key(std::string_view pem) {
  auto block = parse_pem(trim(pem));
  if (!block || block->Type != "PUBLIC KEY" || !trim(block->Rest).empty()) return std::nullopt;
  if (trim(pem).substr(0, 11) != "-----BEGIN ") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(block->DER.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->DER.size())),
                                                          &EVP_PKEY_free);
  if (!key || p != reinterpret_cast<const unsigned char*>(block->DER.data()) + block->DER.size()) return std::nullopt;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  hashing::Ed25519PublicKey raw{};
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len) != 1 || len != raw.size()) return std::nullopt;
  return raw;
}

bool valid_areas(const GrantClaims& g) {
  if (!g.Areas) return true;
  if (g.Permission != PermissionInstanceMutate || g.Areas->empty()) return false;
  std::set<std::string_view> seen;
  for (const auto& a : *g.Areas) {
    if (a.empty() || !seen.insert(a).second) return false;
  }
  return true;
}

}  // namespace

bool knownPermission(std::string_view permission) {
  return std::find(kPermissions.begin(), kPermissions.end(), permission) != kPermissions.end();
}

errs::Result<GrantClaims> VerifyGrant(std::string_view grant, std::string_view key_pem, std::string_view instance_id,
                                      std::string_view permission, timex::Time now) {
  auto key = ed25519_key(key_pem);
  if (!key) return errs::fail(refused("GRANT_KEY_INVALID"));

  size_t dot = grant.find('.');
  if (dot == std::string_view::npos || grant.find('.', dot + 1) != std::string_view::npos) {
    return errs::fail(refused("GRANT_INVALID"));
  }
  std::string_view claims_text = grant.substr(0, dot);
  auto claims_json = base64::decode(claims_text, base64::Form::RawURL);
  auto signature = base64::decode(grant.substr(dot + 1), base64::Form::RawURL);
  if (claims_text.empty() || !claims_json || !signature) return errs::fail(refused("GRANT_INVALID"));
  if (!hashing::ed25519_verify(*key, claims_text, *signature)) return errs::fail(refused("GRANT_INVALID"));

  auto claims = jsonx::decode<GrantClaims>(*claims_json, jsonx::DecodeOptions{.refuse_unknown = true});
  if (!claims) return errs::fail(refused("GRANT_INVALID"));
  const GrantClaims& g = *claims;
  if (g.Version != 1 || g.KeyID.empty() || g.TokenID.empty() || g.OrganizationID.empty() || g.Subject.empty() ||
      !knownPermission(g.Permission) || !valid_areas(g)) {
    return errs::fail(refused("GRANT_INVALID"));
  }
  int64_t now_unix = now.unix();
  if (now_unix + grantClockSkewSeconds < g.IssuedAt || g.ExpiresAt <= now_unix) {
    return errs::fail(refused("GRANT_EXPIRED"));
  }
  if (g.InstanceID != instance_id) return errs::fail(refused("GRANT_INSTANCE_MISMATCH"));
  if (g.Permission != permission) return errs::fail(refused("GRANT_PERMISSION_MISMATCH"));
  return std::move(*claims);
}

std::optional<std::string> firstPEMBlock(std::string_view text) {
  auto block = parse_pem(text);
  if (!block) return std::nullopt;
  return std::move(block->DER);
}

errs::Result<ConnectorState> LoadConnectorState(const std::string& path) {
  // The state file is small; a much larger one is not the connector's.
  auto text = fileio::read_file(path, 1 << 20);
  if (!text) return errs::fail(errs::wrap(text.error(), "read connector state"));
  auto state = jsonx::decode<ConnectorState>(*text);
  if (!state) return errs::fail(errs::wrap(state.error(), "decode connector state"));
  return std::move(*state);
}

CloudIdentityProvider connectorStateIdentity(std::string path) {
  return [path = std::move(path)](const ctx::Context& c) -> errs::Result<CloudIdentity> {
    if (c.done()) return errs::fail(c.err());
    auto state = LoadConnectorState(path);
    if (!state) return errs::fail(state.error());
    return CloudIdentity{state->InstanceID,           state->OrganizationID,       state->ControlPlaneURL,
                         state->ConnectorCredential, state->GrantVerificationKey, state->PublicKeyPEM};
  };
}

std::string connectorStatePath(std::string_view configured, std::string_view database_path) {
  if (!trim(configured).empty()) return std::string(trim(configured));
  std::string dir = fileio::parent_dir(database_path);
  return dir == "/" ? "/app-connector.json" : dir + "/app-connector.json";
}

}  // namespace halyx::fleetgrant
