#include "internal/inferencenode/installation_id.h"

#include "internal/textfmt/textfmt.h"
#include "internal/tokens/tokens.h"

namespace halyx::inferencenode {

errs::Result<std::string> InstallationID(const ctx::Context& c, credentials::Vault& vault) {
  if (auto stored = vault.Resolve(c, InstallationIDRef)) {
    std::string_view id = textfmt::trim_space(stored->Value());
    if (!id.empty() && id.size() <= maxInstallationIDBytes) return std::string(id);
  }
  auto random = tokens::randomURLString(installationIDRandomBytes);
  if (!random) return errs::fail(random.error());
  std::string id = "hxi_" + *random;
  auto secret = credentials::NewSecret(id);
  if (!secret) return errs::fail(secret.error());
  if (auto st = vault.Store(c, InstallationIDRef, *secret); !st) return errs::fail(st.error());
  return id;
}

}  // namespace halyx::inferencenode
