// A fleet organisation for tests: Ed25519 key pairs made with OpenSSL, grants
// signed as the organisation's control plane signs them, and the connector
// state file the desktop application writes for a member machine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halyx::testing {

class Ed25519Key {
 public:
  Ed25519Key();
  ~Ed25519Key();
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  // The public key as one PEM "PUBLIC KEY" block.
  std::string public_pem() const;
  // The public key's DER bytes.
  std::string public_der() const;
  std::string sign(std::string_view message) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A grant text: the claims JSON in unpadded base64url, ".", and the key's
// signature of that text in unpadded base64url.
std::string signGrant(const Ed25519Key& key, std::string_view claims_json);

// The connector state file's JSON for a member machine.
std::string connectorStateJSON(std::string_view instance_id, std::string_view organization_id,
                               std::string_view grant_key_pem, std::string_view instance_public_pem);

}  // namespace halyx::testing
