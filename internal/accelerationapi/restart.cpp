// A changed acceleration reaches a running runtime only through a restart:
// the runtimes read the stored settings when they start.
#include "internal/accelerationapi/acceleration_api.h"
#include "internal/httpapi/auth.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::accelerationapi {

namespace json = boost::json;
using P = domain::PresetAccelerationProfile;

P Checker::Settle(const ctx::Context& c, const P& stored, P next) {
  next = withPresetAccelerationRuntimeConfigTimestamp(stored, std::move(next));
  next.ReloadRequirement = reloadRequirement(c, next);
  return next;
}

errs::Result<std::pair<std::optional<domain::Job>, bool>> Checker::QueueRestart(const http::Request& r,
                                                                                std::string_view preset_slug,
                                                                                const P& profile) {
  using out = std::pair<std::optional<domain::Job>, bool>;
  const std::string runtime_id = textfmt::trimmed(profile.RuntimeID);
  if (runtime_id.empty()) return out{};
  auto service = deps_.Store->FindService(r.context, runtime_id);
  if (!service) return errs::fail(service.error());
  if (!*service || (*service)->State != "running") return out{};
  auto entry = runtimes::Find((*service)->ID);
  if (!entry || (entry->Kind != "llamacpp" && entry->Kind != "mlx")) return out{};
  domain::Service svc = runtimes::ApplyDescriptorDefaults(**service, *entry);
  int64_t port = 0;
  if (const std::string base = textfmt::trimmed(svc.BaseURL); !base.empty()) {
    if (auto p = runtimes::PortFromBaseURL(base)) port = *p;
  }
  if (port <= 0) port = entry->DefaultPort;
  if (port > 0) svc.BaseURL = runtimes::BaseURLForPort(port);
  if (!deps_.ActionQueue) return errs::fail("action queue is not configured");
  const auto actor = httpapi::auditActorFromContext(r.context);
  actionjobs::RuntimeActionRequest req;
  req.Service = svc;
  req.Action = "restart";
  req.Port = port;
  req.Metadata = json::object{{"presetSlug", preset_slug}, {"modelId", profile.TargetModelID}};
  req.ActorType = actor.Type;
  req.ActorID = actor.ID;
  auto result = deps_.ActionQueue->EnqueueRuntimeAction(r.context, req);
  if (!result) return errs::fail(result.error());
  if (result->Conflicted) return out{result->ConflictJob, true};
  if (deps_.RuntimeStarter) deps_.RuntimeStarter->Start(result->StartRequest);
  return out{result->Job, false};
}

}  // namespace halyx::accelerationapi
