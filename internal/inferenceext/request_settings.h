// The settings row as one gateway request sees it: read once (from the
// server's cache) and carried in the request's context, so every step of the
// request reads the same settings.
#pragma once

#include <functional>
#include <memory>

#include "internal/ctx/ctx.h"
#include "internal/http/request.h"
#include "internal/httpapi/server.h"

namespace halyx::inferenceext {

using gatewaySettingsSnapshotPtr = std::shared_ptr<const httpapi::GatewaySettingsSnapshot>;
inline const ctx::Key<gatewaySettingsSnapshotPtr> gatewaySettingsSnapshotContextKey{"gateway-settings-snapshot"};

// The cached snapshot, or the store read when none is cached yet (a failed
// read is returned with its error and not cached).
using gatewaySettingsLoader = std::function<gatewaySettingsSnapshotPtr(const ctx::Context&)>;

// Gives r a snapshot unless its context already carries one. The load runs
// under a context that keeps r's values but not its cancellation.
void withGatewaySettingsSnapshot(http::Request& r, const gatewaySettingsLoader& load);
// The context's snapshot; null when it carries none.
gatewaySettingsSnapshotPtr gatewaySettingsSnapshotFromContext(const ctx::Context& c);
// The row of a snapshot that read one successfully; null otherwise.
const domain::SettingsOverride* gatewaySettingsRow(const gatewaySettingsSnapshotPtr& snap);

}  // namespace halyx::inferenceext
