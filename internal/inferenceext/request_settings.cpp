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

}  // namespace halyx::inferenceext
