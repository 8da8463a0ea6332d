// The sidecar's API key in the credential vault.
#include "internal/entropy/entropy.h"
#include "internal/foundationmodels/foundationmodels.h"
#include "internal/hashing/hashing.h"

namespace halyx::foundationmodels {

std::function<bool(unsigned char*, size_t)> secureRandom = [](unsigned char* out, size_t n) {
  return entropy::read(out, n);
};

namespace secrets_detail {

errs::Result<std::string> generateSecret() {
  unsigned char buf[secretRandomBytes];
  if (!secureRandom(buf, sizeof(buf))) {
    return errs::fail(errs::wrap(errs::New("random source failed"), "generate foundationmodels secret"));
  }
  return "hxa-" + hashing::hex(buf);
}

// The stored key, or a new one when the vault has none; any other vault
// error stands, so a key that cannot be read is never replaced.
errs::Result<credentials::Secret> ensureSecret(const ctx::Context& c, credentials::Vault& vault,
                                               const credentials::Ref& ref) {
  auto found = vault.Resolve(c, ref);
  if (found) return *found;
  if (!credentials::IsNotFound(found.error())) {
    return errs::fail(errs::wrap(found.error(), "resolve foundationmodels secret " + ref));
  }
  auto value = generateSecret();
  if (!value) return errs::fail(value.error());
  auto secret = credentials::NewSecret(std::move(*value));
  if (!secret) return errs::fail(secret.error());
  if (auto st = vault.Store(c, ref, *secret); !st) {
    return errs::fail(errs::wrap(st.error(), "store foundationmodels secret " + ref));
  }
  return *secret;
}

}  // namespace secrets_detail

errs::Result<Secrets> EnsureSecrets(const ctx::Context& c, credentials::Vault* vault) {
  if (vault == nullptr) return errs::fail("foundationmodels secrets require a credential vault");
  auto key = secrets_detail::ensureSecret(c, *vault, APIKeyRef);
  if (!key) return errs::fail(key.error());
  return Secrets{*key};
}

errs::Result<credentials::Secret> ResolveAPIKey(const ctx::Context& c, credentials::Vault* vault) {
  if (vault == nullptr) return errs::fail("foundationmodels secrets require a credential vault");
  return vault->Resolve(c, APIKeyRef);
}

errs::Result<std::string> Manager::PrepareStart(int64_t) {
  auto secrets = EnsureSecrets(ctx::background(), vault_.get());
  if (!secrets) return errs::fail(secrets.error());
  return secrets->APIKey.Value();
}

}  // namespace halyx::foundationmodels
