// The settings row as one gateway request sees it: read once (from the
// server's cache) and carried in the request's context, so every step of the
// request reads the same settings.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/ctx/ctx.h"
#include "internal/http/request.h"
#include "internal/httpapi/server.h"
#include "internal/store/interfaces.h"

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

// The runtime tuning in force for a request, read-normalised: the row of the
// snapshot the context carries, else the settings row read through the store
// (its managed layer applied). A failed read (or a snapshot holding one) gives
// the empty tuning with the error; a missing row gives it without one.
std::pair<domain::RuntimeTuningSettings, errs::Error> currentRuntimeTuning(const ctx::Context& c,
                                                                           store::SettingsReader* st);
// Whether calls to a provider kind drop reasoning output: only "ollama", when
// the tuning in force says so; false when the tuning cannot be read.
bool suppressRuntimeReasoning(const ctx::Context& c, store::SettingsReader* st, std::string_view provider_kind);

}  // namespace halyx::inferenceext
