// This machine's identity in the inference network: made once, kept in the
// credential vault, so it survives restarts and updates of the service.
#pragma once

#include <string>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace halyx::inferencenode {

inline const credentials::Ref InstallationIDRef = "credential://inference-node/installation-id";
inline constexpr size_t maxInstallationIDBytes = 256;
inline constexpr size_t installationIDRandomBytes = 24;

// The trimmed stored identity when it is 1 to 256 bytes; otherwise (missing,
// unreadable, blank or too long) a new "hxi_" identity of 24 random bytes,
// stored in the vault before it is returned. A random-source or vault
// failure is returned and nothing is kept.
errs::Result<std::string> InstallationID(const ctx::Context& c, credentials::Vault& vault);

}  // namespace halyx::inferencenode
