// Whether a request sent to a provider, or to a model at a provider, could
// take its data off this machine. The answer is conservative: whatever cannot
// be judged counts as leaving.
#pragma once

#include <string_view>

#include "internal/domain/catalog.h"

namespace halyx::egress {

// Local engine kinds stay on the machine when they have no base URL or a
// loopback one; "openai-compatible-local" only with a loopback base URL; every
// other kind forwards elsewhere. A locality override of exactly "cloud" always
// leaves.
bool ProviderCanLeaveMachine(const domain::Provider& provider);

// A model leaves when it has no provider record or is not marked local;
// otherwise its provider decides.
bool CanLeaveMachine(const domain::Model& model, const domain::Provider* provider);

// True for a local socket URL ("unix", "http+unix", "https+unix") and for an
// http or https URL whose host is localhost, a name under ".localhost", an
// address in 127.0.0.0/8 or ::1 (IPv4-mapped addresses included).
bool loopbackURL(std::string_view raw);

}  // namespace halyx::egress
