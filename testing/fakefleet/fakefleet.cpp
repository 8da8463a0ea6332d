#include "testing/fakefleet/fakefleet.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/base64/base64.h"

namespace halyx::testing {

struct Ed25519Key::State {
  EVP_PKEY* key = nullptr;
};

Ed25519Key::Ed25519Key() : state_(std::make_unique<State>()) {
  state_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!state_->key) {
    std::fprintf(stderr, "fakefleet: Ed25519 key generation failed\n");
    std::abort();
  }
}

Ed25519Key::~Ed25519Key() { EVP_PKEY_free(state_->key); }

std::string Ed25519Key::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, state_->key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Ed25519Key::public_der() const {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(state_->key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string Ed25519Key::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, state_->key);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string signGrant(const Ed25519Key& key, std::string_view claims_json) {
  std::string claims = base64::encode(claims_json, base64::Form::RawURL);
  return claims + "." + base64::encode(key.sign(claims), base64::Form::RawURL);
}

namespace {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}
}  // namespace

std::string connectorStateJSON(std::string_view instance_id, std::string_view organization_id,
                               std::string_view grant_key_pem, std::string_view instance_public_pem) {
  return "{\"instanceId\":" + quoted(instance_id) + ",\"organizationId\":" + quoted(organization_id) +
         ",\"controlPlaneUrl\":\"https://control.example\",\"connectorCredential\":\"connector-secret\"" +
         ",\"grantVerificationKey\":" + quoted(grant_key_pem) + ",\"publicKeyPem\":" + quoted(instance_public_pem) +
         ",\"relay\":{\"url\":\"wss://relay.example\"}}";
}

}  // namespace halyx::testing
