#include "internal/capabilitychecks/capabilitychecks.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/egress/egress.h"
#include "internal/gateway/router.h"
#include "internal/modelcaps/rules.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::capabilitychecks {

namespace {

// The probes reach the service's own handler through the in-process
// transport, which keeps only the path: the host here never matters.
constexpr std::string_view probeBaseURL = "http://quav-halyx.invalid/v1";

std::string retry_key(std::string_view model_id, std::string_view revision) {
  std::string key(model_id);
  key.push_back('\0');
  key.append(revision);
  return key;
}

// An Ollama model served from the cloud: its tag is "cloud" or ends in "-cloud".
bool ollamaCloudModel(const domain::Model& model) {
  std::string id = model.ID;
  if (auto it = model.Metadata.find("upstreamModelId"); it != model.Metadata.end() && it->value().is_string() &&
                                                        !it->value().get_string().empty())
    id = std::string(it->value().get_string());
  id = textfmt::ascii_lower(id);
  size_t colon = id.find(':');
  if (colon == std::string::npos) return false;
  std::string_view tag = std::string_view(id).substr(colon + 1);
  return tag == "cloud" || tag.ends_with("-cloud");
}

}  // namespace

uint64_t reportCardMetadataBytes(const boost::json::object& metadata, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = metadata.find(key);
    if (it == metadata.end()) continue;
    const auto& v = it->value();
    if (v.is_int64() && v.get_int64() > 0) return static_cast<uint64_t>(v.get_int64());
    if (v.is_uint64() && v.get_uint64() != 0) return v.get_uint64();
    if (v.is_double() && v.get_double() > 0 && v.get_double() < std::ldexp(1.0, 62))
      return static_cast<uint64_t>(std::trunc(v.get_double()));
  }
  return 0;
}

std::string capabilityRevision(const domain::Model& model) {
  if (model.Compatibility && !model.Compatibility->ArtifactDigest.empty())
    return "digest:" + model.Compatibility->ArtifactDigest;
  if (model.Compatibility && !model.Compatibility->Revision.empty()) return "revision:" + model.Compatibility->Revision;
  for (std::string_view key : {"artifactDigest", "sourceCommit", "digest", "sourceRevision"}) {
    auto it = model.Metadata.find(key);
    if (it == model.Metadata.end() || !it->value().is_string()) continue;
    auto value = textfmt::trim_space(it->value().get_string());
    if (!value.empty()) return fmt::format("{}:{}", key, value);
  }
  if (uint64_t size = reportCardMetadataBytes(model.Metadata, {"sizeBytes", "downloadedBytes"}); size != 0)
    return fmt::format("size:{}", size);
  return "model:" + model.ID;
}

bool capabilityClaimsVision(const Target& target) {
  const auto& compat = target.Model.Compatibility;
  if (compat && std::find(compat->Modalities.begin(), compat->Modalities.end(), "image") != compat->Modalities.end())
    return true;
  auto image = modelcaps::ImageInputForKind(target.ProviderKind, target.Model.Metadata);
  return image.known && image.supported;
}

bool capabilityCheckUnanswered(const capabilitycheck::Result& result) {
  for (const auto* o : {&result.Tools, &result.JSON, &result.Vision, &result.LongContext})
    if (o->Status == "inconclusive" && (o->Reason == "request_failed" || o->Reason == "unreadable_reply")) return true;
  return false;
}

std::optional<Target> shareableBenchmarkTarget(gateway::Router& router, const ctx::Context& c, std::string_view raw_id) {
  std::string_view id = textfmt::trim_space(raw_id);
  if (id.empty() || gateway::IsVirtualModelID(id)) return std::nullopt;
  auto model = router.ResolveModel(c, id);
  if (!model || !*model) return std::nullopt;
  if (auto alias = (*model)->Metadata.find("runtimeAlias");
      alias != (*model)->Metadata.end() && alias->value().is_bool() && alias->value().get_bool())
    return std::nullopt;
  auto provider = router.FindProvider(c, (*model)->ProviderID);
  if (!provider || !*provider) return std::nullopt;
  const std::string& kind = (*provider)->Kind;
  // A cluster formation is measured only through the cluster manager, which
  // this machine does not run; every other kind but the local runtimes may
  // send data elsewhere.
  if (kind != "mlx" && kind != "ollama" && kind != "llamacpp") return std::nullopt;
  if (!(*model)->IsLocal || egress::ProviderCanLeaveMachine(**provider) || ollamaCloudModel(**model))
    return std::nullopt;
  return Target{std::move(**model), kind, false};
}

Checker::Checker(Deps deps) : deps_(std::move(deps)) {}

Checker::~Checker() { Close(); }

void Checker::Close() { tasks_.close(); }

void Checker::ClaimQuickBenchmark() { quickBenchmarkClaims_.fetch_add(1); }
void Checker::ReleaseQuickBenchmark() { quickBenchmarkClaims_.fetch_sub(1); }

bool Checker::busy(int64_t own_requests) const {
  if (quickBenchmarkClaims_.load() > 0) return true;
  return deps_.RequestsInFlight && deps_.RequestsInFlight() > own_requests;
}

void Checker::StartCapabilityChecks(const ctx::Context& c, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = defaultCapabilityCheckInterval;
  tasks_.go(c, [this, interval](const ctx::Context& task) {
    while (!task.wait_for(interval)) (void)runCapabilityChecks(task);
  });
}

bool Checker::runCapabilityChecks(const ctx::Context& c) {
  if (!deps_.Checks || !deps_.LoadedModels || !deps_.ShareableTarget || !deps_.Transport) return false;
  std::unique_lock run(capabilityCheckMu_, std::try_to_lock);
  if (!run.owns_lock() || busy(0)) return false;
  auto services = deps_.ListServices ? deps_.ListServices(c) : errs::Result<std::vector<domain::Service>>{};
  if (!services) return false;
  auto models = deps_.ListModels ? deps_.ListModels(c) : errs::Result<std::vector<domain::Model>>{};
  if (!models) return false;
  auto merged = deps_.MergeServices ? deps_.MergeServices(std::move(*services)) : std::move(*services);
  const timex::Time now = deps_.Now ? deps_.Now() : timex::now();

  std::optional<Target> chosen;
  std::string revision;
  int64_t context_tokens = 0;
  for (const auto& loaded : deps_.LoadedModels(c, merged, *models)) {
    if (loaded.ModelID.empty()) continue;
    auto target = deps_.ShareableTarget(c, loaded.ModelID);
    if (!target || target->Cluster) continue;
    std::string rev = capabilityRevision(target->Model);
    auto stored = deps_.Checks->ModelCapabilityCheck(c, loaded.ModelID);
    if (!stored || (*stored && (*stored)->Revision == rev)) continue;
    if (auto retry = capabilityRetryAt_.find(retry_key(loaded.ModelID, rev));
        retry != capabilityRetryAt_.end() && now < retry->second)
      continue;
    context_tokens = loaded.ContextLength;
    if (context_tokens == 0 && target->Model.Compatibility) context_tokens = target->Model.Compatibility->MaxContextTokens;
    chosen = std::move(target);
    revision = std::move(rev);
    break;
  }
  if (!chosen) return false;

  auto [probe_ctx, cancel] = ctx::with_cancel(c);
  {
    std::lock_guard lock(stopMu_);
    capabilityCheckStop_ = cancel;
  }
  // Gives way to a user request that arrives while a probe is in flight; the
  // probe's own request counts as one.
  std::atomic<bool> yielded{false};
  capabilitycheck::Result result;
  errs::Status ran;
  {
    taskgroup::Group watcher(probe_ctx);
    watcher.go([this, &yielded, cancel = cancel](const ctx::Context& w) {
      while (!w.wait_for(capabilityYieldPoll)) {
        if (busy(1)) {
          yielded = true;
          cancel();
          return;
        }
      }
    });
    capabilitycheck::Input input{
        .Client = deps_.Transport,
        .BaseURL = std::string(probeBaseURL),
        .Model = chosen->Model.ID,
        .Vision = capabilityClaimsVision(*chosen),
        .ContextTokens = context_tokens,
        .Before = [this](std::string_view) -> errs::Status {
          if (busy(0)) return errs::fail(ErrCapabilityCheckYield);
          return {};
        },
    };
    auto probed = capabilitycheck::Run(probe_ctx, input, &result);
    if (!probed) ran = errs::fail(probed.error());
    cancel();
  }
  {
    std::lock_guard lock(stopMu_);
    capabilityCheckStop_ = nullptr;
  }
  // Given way or shut down: nothing is kept, and the model is probed again
  // from the start at a later run.
  if (!ran || yielded || c.done()) return true;
  if (capabilityCheckUnanswered(result)) {
    capabilityRetryAt_[retry_key(chosen->Model.ID, revision)] = now + timex::Duration(capabilityRetryAfter);
    return true;
  }
  domain::ModelCapabilityCheck check{chosen->Model.ID, revision, result.CheckedAt, jsonx::encode(result)};
  (void)deps_.Checks->PutModelCapabilityCheck(c, check);
  return true;
}

void Checker::stopCapabilityCheck() {
  {
    std::lock_guard lock(stopMu_);
    if (capabilityCheckStop_) capabilityCheckStop_();
  }
  std::lock_guard wait_for_run(capabilityCheckMu_);
}

std::optional<capabilitycheck::Result> Checker::modelCapabilities(const ctx::Context& c, const domain::Model& model) {
  if (!deps_.Checks) return std::nullopt;
  auto stored = deps_.Checks->ModelCapabilityCheck(c, model.ID);
  if (!stored || !*stored || (*stored)->Revision != capabilityRevision(model)) return std::nullopt;
  auto result = jsonx::decode<capabilitycheck::Result>((*stored)->Result);
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace halyx::capabilitychecks
