#include "internal/inferenceext/request_settings.h"

namespace halyx::inferenceext {

void withGatewaySettingsSnapshot(http::Request& r, const gatewaySettingsLoader& load) {
  if (r.context.value(gatewaySettingsSnapshotContextKey)) return;
  gatewaySettingsSnapshotPtr snap;
  if (load) snap = load(ctx::without_cancel(r.context));
  if (!snap) {
    auto empty = std::make_shared<httpapi::GatewaySettingsSnapshot>();
    empty->err = errs::New("gateway settings are unavailable");
    snap = std::move(empty);
  }
  r.context = ctx::with_value(r.context, gatewaySettingsSnapshotContextKey, std::move(snap));
}

gatewaySettingsSnapshotPtr gatewaySettingsSnapshotFromContext(const ctx::Context& c) {
  const gatewaySettingsSnapshotPtr* p = c.value(gatewaySettingsSnapshotContextKey);
  return p ? *p : nullptr;
}

const domain::SettingsOverride* gatewaySettingsRow(const gatewaySettingsSnapshotPtr& snap) {
  if (!snap || snap->err || !snap->found || !snap->settings) return nullptr;
  return &*snap->settings;
}

std::pair<domain::RuntimeTuningSettings, errs::Error> currentRuntimeTuning(const ctx::Context& c,
                                                                           store::SettingsReader* st) {
  const domain::RuntimeTuningSettings none = domain::RuntimeTuningSettings{}.Normalized();
  if (auto snap = gatewaySettingsSnapshotFromContext(c)) {
    if (snap->err) return {none, snap->err};
    if (!snap->found || !snap->settings) return {none, {}};
    return {snap->settings->RuntimeTuning.Normalized(), {}};
  }
  if (!st) return {none, errs::New("settings store is unavailable")};
  auto row = st->GetSettingsOverride(c);
  if (!row) return {none, row.error()};
  if (!*row) return {none, {}};
  return {(*row)->RuntimeTuning.Normalized(), {}};
}

bool suppressRuntimeReasoning(const ctx::Context& c, store::SettingsReader* st, std::string_view provider_kind) {
  if (provider_kind != "ollama") return false;
  auto [tuning, err] = currentRuntimeTuning(c, st);
  if (err) return false;
  return tuning.Ollama.DisableThinking;
}

}  // namespace halyx::inferenceext
