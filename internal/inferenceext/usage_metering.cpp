#include "internal/inferenceext/usage_metering.h"

#include "internal/actionjobs/audit.h"
#include "internal/domain/usage.h"
#include "internal/inferenceadmission/coordinator.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"
#include "internal/usage/observer.h"

namespace halyx::inferenceext {

std::pair<bool, bool> gatewayUsageSettings(const gatewaySettingsSnapshotPtr& snap) {
  const domain::SettingsOverride* row = gatewaySettingsRow(snap);
  if (!row) return {true, true};
  return {!row->UsageTrackingDisabled, !row->UsageTaskTaggingDisabled};
}

bool gatewayShouldTrackRoute(std::string_view endpoint, std::string_view path) {
  if (endpoint == "openai.chat_completions" || endpoint == "anthropic.messages" || endpoint == "openai.embeddings" ||
      endpoint == "openai.audio_speech" || endpoint == "openai.audio_transcriptions" ||
      endpoint == "evaluation.systemone" || endpoint == "rerank.documents") {
    return path.empty();
  }
  if (endpoint == "openai.responses") return path.empty() || path == "/responses/compact";
  if (endpoint == "openai.images") return path.empty() || path == "/images/edits";
  return false;
}

std::string gatewayRuleTask(std::string_view endpoint, std::string_view path) {
  if (endpoint == "openai.images") return "image";
  if (endpoint == "openai.responses" && !path.empty()) return "summarize";
  if (endpoint == "rerank.documents") return "rerank";
  if (endpoint == "openai.embeddings") return "embedding";
  if (endpoint == "openai.audio_speech") return "speech";
  if (endpoint == "evaluation.systemone") return "classify";
  if (endpoint == "openai.audio_transcriptions") return "transcribe";
  return "";
}

std::string usageQueueOutcomeForAdmissionError(const errs::Error& err) {
  if (errs::is(err, inferenceadmission::ErrBusy)) return "busy";
  if (errs::is(err, inferenceadmission::ErrQueueTimeout)) return "timeout";
  if (errs::is(err, inferenceadmission::ErrPoolSaturated)) return "full";
  if (errs::is(err, inferenceadmission::ErrClientLimit)) return "client_limit";
  return "";
}

namespace gateway_usage_detail {

std::string gu_string_member(const gatewayBodyObject& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end()) return "";
  std::string_view t = textfmt::trim_space(it->second);
  if (t.empty() || t.front() != '"') return "";
  auto s = rawjson::decode_string(t);
  return s ? *s : std::string();
}

}  // namespace gateway_usage_detail

std::string requestEndUser(const gatewayBodyObject& object) {
  using gateway_usage_detail::gu_string_member;
  if (auto u = domain::NormalizeEndUser(gu_string_member(object, "user")); !u.empty()) return u;
  if (auto u = domain::NormalizeEndUser(gu_string_member(object, "safety_identifier")); !u.empty()) return u;
  auto it = object.find("metadata");
  if (it != object.end()) {
    if (auto meta = gatewayRequestObject(it->second)) {
      if (auto u = domain::NormalizeEndUser(gu_string_member(*meta, "user_id")); !u.empty()) return u;
    }
  }
  return "";
}

std::shared_ptr<gatewayUsageCapture> newGatewayUsageCapture(const http::Request& r, bool haveTagger) {
  auto capture = std::make_shared<gatewayUsageCapture>();
  auto snap = gatewaySettingsSnapshotFromContext(r.context);
  auto [tracking, tagging] = gatewayUsageSettings(snap);
  capture->enabled = tracking;
  capture->actor = httpapi::auditActorFromContext(r.context);
  capture->tagTasks = tracking && tagging && haveTagger;
  return capture;
}

std::pair<providers::Bytes, std::shared_ptr<const gatewayBodyObject>> gatewayUsageCapture::beforeInvokeParsed(
    std::string_view family, std::string_view upstreamPath, providers::Bytes raw,
    std::shared_ptr<const gatewayBodyObject> object) {
  invoked = true;
  endpoint = std::string(family);
  if (!enabled) return {std::move(raw), std::move(object)};
  tracked = gatewayShouldTrackRoute(family, upstreamPath);
  extractor = usage::ExtractorForRoute(family, upstreamPath);
  bool text = upstreamPath.empty() && (family == "openai.chat_completions" || family == "openai.responses" ||
                                       family == "anthropic.messages");
  if (tagTasks && text) taskBody = raw;
  if (extractor && family == "openai.chat_completions") {
    if (!object) {
      auto parsed = newGatewayJSONBody(raw);
      if (parsed.second) return {std::move(raw), nullptr};
      object = std::move(parsed.first.object);
    }
    auto stream = optionalBooleanField(*object, "stream");
    if (stream.present && stream.valid && stream.value) {
      auto inc = usage::EnsureIncludeUsageObject(raw, object.get());
      injected = inc.changed;
      if (inc.changed) {
        std::shared_ptr<const gatewayBodyObject> next;
        if (inc.object) next = std::make_shared<const gatewayBodyObject>(std::move(*inc.object));
        return {std::move(inc.body), std::move(next)};
      }
    }
  }
  return {std::move(raw), std::move(object)};
}

void gatewayUsageCapture::admissionRefused(std::string_view family, std::string_view upstreamPath, bool isStream,
                                           std::string_view outcome) {
  invoked = true;
  stream = isStream;
  endpoint = std::string(family);
  queueOutcome = std::string(outcome);
  if (enabled) tracked = gatewayShouldTrackRoute(family, upstreamPath);
}

providers::Response gatewayUsageCapture::observe(providers::Response response, std::string_view /*providerID*/) {
  if (!enabled || !extractor || !response.Body) return response;
  std::weak_ptr<gatewayUsageCapture> self = weak_from_this();
  auto done = [self](const usage::Result& r) {
    if (auto s = self.lock()) {
      s->result = r;
      s->observed = true;
    }
  };
  std::string ct = textfmt::ascii_lower(response.Headers.get("Content-Type"));
  if (ct.find("text/event-stream") == std::string::npos) {
    response.Body = usage::NewBodyObserver(response.Body, extractor, done);
    return response;
  }
  stream = true;
  bool ok = response.StatusCode >= 200 && response.StatusCode < 300;
  response.Body = usage::NewStreamObserver(response.Body, extractor, ok && injected, done);
  return response;
}

std::optional<domain::UsageEvent> gatewayUsageEvent(const gatewayUsageCapture& c, const gatewayRequestLogEntry& entry,
                                                    int clientStatus, std::chrono::nanoseconds duration,
                                                    timex::Time now) {
  if (!c.enabled || !c.invoked || !c.tracked) return std::nullopt;
  bool success = entry.UpstreamStatus >= 200 && entry.UpstreamStatus <= 299 && clientStatus < 400;
  if (c.observed && !c.result.Completed) success = false;
  domain::UsageEvent e;
  e.ID = "usage-" + actionjobs::new_uuid();
  e.RequestID = entry.RequestID;
  e.Endpoint = entry.Endpoint;
  e.UpstreamPath = entry.UpstreamPath;
  e.RequestedModel = entry.RequestedModel;
  e.ResolvedModelID = entry.ResolvedModelID;
  e.PresetSlug = entry.PresetSlug;
  e.RoutePackSlug = entry.RoutePackSlug;
  e.RouteSelectedRouteID = entry.RouteSelectedRouteID;
  e.RouteFallback = entry.RouteFallback;
  e.RouteFallbackReason = entry.RouteFallbackReason;
  e.RouteRuleID = entry.RouteRuleID;
  e.RouteGuardID = entry.RouteGuardID;
  e.RouteTargetID = entry.RouteTargetID;
  e.ProviderID = entry.ProviderID;
  e.ProviderKind = entry.ProviderKind;
  e.EndUser = c.endUser;
  e.TokenID = c.actor.ID;
  e.Stream = c.stream;
  e.Status = clientStatus;
  e.UpstreamStatus = entry.UpstreamStatus;
  e.Success = success;
  const usage::Result& r = c.result;
  e.UsageRecorded = r.UsageFound;
  e.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  e.GenerationDurationMS = r.GenerationDurationMS;
  e.InputTokens = r.InputTokens;
  e.OutputTokens = r.OutputTokens;
  e.TotalTokens = r.TotalTokens;
  e.CacheReadInputTokens = r.CacheReadInputTokens;
  e.CacheWriteInputTokens = r.CacheWriteInputTokens;
  e.ReasoningTokens = r.ReasoningTokens;
  e.AccelerationMode = entry.AccelerationMode;
  e.AccelerationDraftModelID = entry.AccelerationDraftModelID;
  e.AccelerationFallback = r.AccelerationFallback;
  e.DraftAcceptedTokens = r.DraftAcceptedTokens;
  e.DraftProposedTokens = r.DraftProposedTokens;
  for (const auto& t : r.ToolCalls) e.ToolCalls.push_back({t.Name, t.Count});
  e.QueueWaitMS = std::chrono::duration_cast<std::chrono::milliseconds>(entry.LineWait).count();
  e.QueueOutcome = c.queueOutcome;
  if (c.decision) {
    e.TaskType = "classify";
    e.TaskTagger = "rule";
  }
  e.CreatedAt = now;
  return e;
}

void recordGatewayUsage(const gatewayUsageSinks& sinks, const std::shared_ptr<gatewayUsageCapture>& capture,
                        const gatewayRequestLogEntry& entry, int clientStatus, std::chrono::nanoseconds duration) {
  // Budget reservations are settled here once the admin guard joins the road;
  // without it a request holds none.
  if (!capture) return;
  timex::Time now = sinks.now ? sinks.now() : timex::now();
  auto event = gatewayUsageEvent(*capture, entry, clientStatus, duration, now);
  if (!event) return;
  if (event->TaskType.empty()) {
    if (auto rule = gatewayRuleTask(event->Endpoint, event->UpstreamPath); !rule.empty()) {
      event->TaskType = rule;
      event->TaskTagger = "rule";
    }
  }
  bool success = event->Success;
  int64_t outputTokens = event->OutputTokens;
  int64_t generationMS = event->GenerationDurationMS;
  bool reported = capture->result.GenerationDurationReported;
  bool queued = !event->QueueOutcome.empty();
  if (sinks.tagger) {
    sinks.tagger(capture->taskBody.view(), std::move(*event));
  } else if (sinks.recorder) {
    sinks.recorder->Record(*event);
  }
  if (queued) return;
  // Throughput of the target.
  if (!sinks.throughput || !success || outputTokens <= 0 || entry.ProviderID.empty() || entry.ResolvedModelID.empty()) {
    return;
  }
  std::chrono::nanoseconds d;
  if (generationMS > 0) {
    d = std::chrono::milliseconds(generationMS);
  } else {
    d = duration - entry.AdmissionWait;
    if (d.count() <= 0) d = duration;
  }
  sinks.throughput(entry.ProviderID, entry.ResolvedModelID, entry.Endpoint, entry.UpstreamPath, outputTokens, d,
                   reported ? "runtime" : "observed");
}

}  // namespace halyx::inferenceext
