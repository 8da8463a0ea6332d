// The privileged cluster network helper, run as "quav-halyx network-admin …".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::clusternetwork {

// The helper's protocol number, printed for ["protocol"].
inline constexpr int AdminProtocolVersion = 8;

// Runs the helper with the arguments after "network-admin". ["protocol"]
// prints the protocol number; ["approve", runtime directory] needs the
// operating system's administrator prompt, which only macOS offers, so it is
// refused here; any other list fails with "administrator approval is required".
errs::Status RunAdmin(const std::vector<std::string>& args, std::FILE* out = stdout);

}  // namespace halyx::clusternetwork
