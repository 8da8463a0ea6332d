#include "internal/tokens/tokens.h"

#include <vector>

#include "internal/base64/base64.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"

namespace halyx::tokens {

errs::Status randomBytes(unsigned char* out, size_t n) {
  if (n > 0 && !entropy::read(out, n)) return errs::fail("random source returned too few bytes");
  return {};
}

errs::Result<std::string> randomURLString(size_t size) {
  std::vector<unsigned char> buf(size);
  if (auto st = randomBytes(buf.data(), size); !st) return errs::fail(st.error());
  return base64::encode(std::string_view(reinterpret_cast<const char*>(buf.data()), size), base64::Form::RawURL);
}

std::string Hash(std::string_view plaintext) { return hashing::sha256_hex(plaintext); }

errs::Result<Minted> New(std::string_view name, std::string_view scope, timex::Time now) {
  auto id = randomURLString(idRandomBytes);
  if (!id) return errs::fail(errs::wrap(id.error(), "generate token id"));
  auto secret = randomURLString(secretRandomBytes);
  if (!secret) return errs::fail(errs::wrap(secret.error(), "generate token secret"));
  Minted out;
  out.Plaintext = std::string(PlaintextPrefix) + *secret;
  domain::Token& t = out.Record;
  t.ID = std::string(IDPrefix) + *id;
  t.Name = std::string(name);
  t.Scope = std::string(scope);
  t.Role = std::string(domain::TokenRoleAdmin);
  t.TokenPrefix = out.Plaintext.substr(0, DisplayPrefixLength);
  t.Hash = Hash(out.Plaintext);
  t.CreatedAt = now;
  return out;
}

}  // namespace halyx::tokens
