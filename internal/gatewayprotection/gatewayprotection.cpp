#include "internal/gatewayprotection/gatewayprotection.h"
#include "internal/gatewayprotection/restore.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/dataprotection/request.h"
#include "internal/httpapi/envelope.h"
#include "internal/jsonsplice/jsonsplice.h"
#include "internal/smartroute/text.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::gatewayprotection {

namespace json = boost::json;

namespace {

inline constexpr std::string_view imagesEndpoint = "openai.images";

json::value listOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

bool presetProtected(const gateway::Resolution& resolution) {
  return resolution.Preset && resolution.Preset->DataProtection && resolution.Preset->DataProtection->Enabled;
}

int64_t wholeMillisAtLeastOne(std::chrono::nanoseconds d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void recordEvidence(State& state, const dataprotection::Summary& summary) {
  Evidence& e = state.evidence;
  e.Checked = true;
  e.RedactionCount = summary.RedactionCount;
  e.FieldsChecked = summary.FieldsChecked;
  e.BytesChecked = summary.BytesChecked;
  e.CacheHits = summary.CacheHits;
  e.Categories = summary.Categories;
  e.BlockedCategories = summary.BlockedCategories;
  e.Findings = summary.Findings;
}

// The early scan applies when it scanned this pack's request and the body
// differs from the scanned one only in the model value.
bool reusableFor(const EarlyScan& early, const gateway::Resolution& resolution) {
  if (!resolution.RoutePack || resolution.RoutePack->Slug != early.routePackSlug) return false;
  std::string_view body = resolution.Body.view();
  if (body == early.scannedBody) return true;
  auto field = jsonsplice::Field(body, "model");
  if (!field || !field->found) return false;
  auto respliced = jsonsplice::SetField(early.scannedBody, "model", field->value(body));
  return respliced && *respliced == body;
}

}  // namespace

std::optional<domain::RoutePackFallbackDataProtection> fallbackProtectionSetting(const domain::RoutePack& pack,
                                                                                 std::string_view endpoint) {
  if (auto it = pack.EndpointFallbackDataProtection.find(std::string(endpoint));
      it != pack.EndpointFallbackDataProtection.end()) {
    return it->second;
  }
  return pack.FallbackDataProtection;
}

std::pair<bool, std::optional<domain::RoutePackFallbackDataProtection>> routePackServingPathProtection(
    const gateway::Resolution& resolution, std::string_view endpoint) {
  const auto& pack = resolution.RoutePack;
  const auto& decision = resolution.RouteDecision;
  if (!pack || !decision) return {false, std::nullopt};
  if (decision->Fallback) {
    auto setting = fallbackProtectionSetting(*pack, endpoint);
    return {setting && setting->Enabled, setting};
  }
  if ((decision->SelectedRouteID.empty() && !decision->RuleID.empty()) || !decision->GuardID.empty()) {
    bool any = std::any_of(pack->Routes.begin(), pack->Routes.end(),
                           [](const auto& lane) { return lane.DataProtection && lane.DataProtection->Enabled; });
    any = any || (pack->FallbackDataProtection && pack->FallbackDataProtection->Enabled);
    any = any || std::any_of(pack->EndpointFallbackDataProtection.begin(), pack->EndpointFallbackDataProtection.end(),
                             [](const auto& entry) { return entry.second.Enabled; });
    return {any, std::nullopt};
  }
  for (const auto& lane : pack->Routes) {
    if (lane.ID == decision->SelectedRouteID) {
      return {lane.DataProtection && lane.DataProtection->Enabled, std::nullopt};
    }
  }
  return {false, std::nullopt};
}

std::string bodyForResolution(const gateway::Resolution& resolution, std::string_view body) {
  std::string_view own = resolution.Body.view();
  auto field = jsonsplice::Field(own, "model");
  if (!field || !field->found) return std::string(own);
  auto out = jsonsplice::SetField(body, "model", field->value(own));
  if (!out) return std::string(own);
  return std::move(*out);
}

bool backgroundMarkerValue(std::string_view raw) {
  std::string v = textfmt::ascii_lower(textfmt::trim_space(raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool backgroundRequestMarked(const http::Header& header) { return backgroundMarkerValue(header.get(BackgroundHeader)); }

bool dataProtectionScanMustFailClosed(const errs::Error& err) {
  return errs::is(err, dataprotection::ErrProcessingTimeout) || errs::is(err, dataprotection::ErrProcessingFailed);
}

void writeDataProtectionHeaders(http::Header& header, const dataprotection::Summary& summary) {
  header.set("X-Quav-Halyx-Data-Protection", "applied");
  header.set("X-Quav-Halyx-Data-Protection-Redactions", std::to_string(summary.RedactionCount));
  if (!summary.Categories.empty()) {
    header.set("X-Quav-Halyx-Data-Protection-Categories", fmt::format("{}", fmt::join(summary.Categories, ",")));
  }
  header.set("X-Quav-Halyx-Data-Protection-Processor", summary.ProcessorModel + "@" + summary.ProcessorVariant);
}

void writeDataProtectionBlocked(http::ResponseWriter& w, const http::Request& r,
                                const dataprotection::Summary& summary) {
  httpapi::writeAPIError(w, &r, 422, "DATA_PROTECTION_BLOCKED",
                         summary.Blocked ? "Request blocked by the Data Protection policy."
                                         : "Request blocked by the Route Pack Data Protection policy.",
                         json::object{{"count", summary.RedactionCount},
                                      {"categories", listOrNull(summary.Categories)},
                                      {"blockedCategories", listOrNull(summary.BlockedCategories)}});
}

void writeDataProtectionScanError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (errs::is(err, dataprotection::ErrProcessingTimeout)) {
    httpapi::writeAPIError(w, &r, 503, "DATA_PROTECTION_UNAVAILABLE",
                           "Data Protection could not finish within its processing deadline. The request was not sent.",
                           json::object{{"reason", "PROCESSING_TIMEOUT"}});
    return;
  }
  httpapi::writeAPIError(w, &r, 503, "DATA_PROTECTION_UNAVAILABLE",
                         "Data Protection could not safely inspect this request. The request was not sent.",
                         json::object{{"reason", "PROCESSING_FAILED"}});
}

std::optional<domain::DataProtectionStatEvent> statisticsEvent(const State& state, timex::Time now) {
  if (!state.summary || !state.summary->Applied || state.statsSuppressed) return std::nullopt;
  const auto& summary = *state.summary;
  domain::DataProtectionStatEvent e;
  e.CreatedAt = now;
  e.Categories = summary.Categories;
  if (summary.Blocked || state.evidence.Action == "block") {
    e.Outcome = "blocked";
  } else if (summary.RedactionCount <= 0) {
    e.Outcome = "clean";
  } else if (!state.cleaned.empty() && state.current == state.cleaned) {
    e.Outcome = "redacted_forwarded";
    e.Redactions = summary.RedactionCount;
  } else {
    e.Outcome = "original_forwarded";
  }
  return e;
}

Enforcer::Enforcer(Deps deps) : deps_(std::move(deps)) {
  clock_ = deps_.Clock ? deps_.Clock : timex::system_clock();
}

void Enforcer::offerSample(const gateway::Resolution& resolution, std::string_view endpoint, State& state,
                           std::string_view body) {
  if (state.sampled) return;
  state.sampled = true;
  if (!resolution.RoutePack || !deps_.Samples) return;
  if (resolution.RouteDecision && resolution.RouteDecision->Pinned) return;
  const std::string& slug = resolution.RoutePack->Slug;
  if (!deps_.Samples->Enabled(slug)) return;
  auto text = smartroute::ExtractRouteableText(endpoint, body);
  if (!text || !text->OK) return;
  deps_.Samples->Observe(slug, text->Text);
}

bool Enforcer::apply(http::ResponseWriter& w, const http::Request& r, const Input& in, gateway::Resolution& resolution,
                     std::optional<State>& state) {
  state.reset();
  const bool preset = presetProtected(resolution);
  if (!resolution.RoutePack && !preset && !resolution.PoolTargetDataProtection) return true;

  State& st = state.emplace();
  st.original = std::string(resolution.Body.view());
  st.current = st.original;
  st.statsSuppressed = backgroundRequestMarked(r.header);
  st.selectedTargetID = resolution.Model.ID;

  auto [pathProtected, fallbackSetting] = routePackServingPathProtection(resolution, in.endpoint);
  bool presetFlag = preset || resolution.PoolTargetDataProtection;
  bool poolFlag = resolution.PoolTargetDataProtection;
  if (in.endpoint == imagesEndpoint) pathProtected = presetFlag = poolFlag = false;
  st.evidence.Protected = pathProtected || presetFlag || poolFlag;
  if (!st.evidence.Protected) {
    offerSample(resolution, in.endpoint, st, st.current);
    return true;
  }

  const auto started = std::chrono::steady_clock::now();
  st.processorAttempted = true;
  dataprotection::Policy policy;
  if (deps_.Policy) policy = deps_.Policy(r.context, resolution.RoutePack.get());
  st.restorePseudonyms = policy.DataProtectionPolicy.Redaction.RestoreInResponses;

  errs::Result<dataprotection::ProtectedRequest> scanned = errs::fail(dataprotection::ErrUnavailable);
  if (in.early && reusableFor(*in.early, resolution)) {
    scanned = dataprotection::ProtectedRequest{bodyForResolution(resolution, in.early->cleaned), in.early->summary};
    st.evidence.ProcessingMS = wholeMillisAtLeastOne(in.early->duration);
  } else {
    scanned = dataprotection::ProtectRequest(r.context, deps_.Processor.get(), policy, in.endpoint, in.upstreamPath,
                                             st.original);
    st.evidence.ProcessingMS = wholeMillisAtLeastOne(std::chrono::steady_clock::now() - started);
  }

  const domain::RoutePackDataProtection* packDP =
      resolution.RoutePack && resolution.RoutePack->DataProtection ? &*resolution.RoutePack->DataProtection : nullptr;
  if (!scanned) return scanFailed(&w, r, scanned.error(), presetFlag, packDP, st);

  st.cleaned = std::move(scanned->body);
  st.current = st.cleaned;
  st.summary = std::move(scanned->summary);
  recordEvidence(st, *st.summary);
  writeDataProtectionHeaders(w.header(), *st.summary);

  auto forwardCleaned = [&] {
    resolution = resolution.WithProtectedBody(st.cleaned);
    offerSample(resolution, in.endpoint, st, st.cleaned);
    return true;
  };
  if (st.summary->Blocked) {
    st.evidence.Result = "blocked";
    st.evidence.Action = "block";
    writeDataProtectionBlocked(w, r, *st.summary);
    return false;
  }
  if (st.summary->RedactionCount == 0) {
    st.evidence.Result = "clean";
    st.evidence.Action = "continue";
    return forwardCleaned();
  }
  st.evidence.Result = "private_data_found";
  if (!pathProtected || !packDP || packDP->OnDetected == domain::RoutePackDataProtectionRedactContinue) {
    st.evidence.Action = "redact_continue";
    return forwardCleaned();
  }
  if (packDP->OnDetected == domain::RoutePackDataProtectionBlock) {
    st.evidence.Result = "blocked";
    st.evidence.Action = "block";
    writeDataProtectionBlocked(w, r, *st.summary);
    return false;
  }
  if (packDP->OnDetected == domain::RoutePackDataProtectionRouteToPrivateTarget) {
    return routeToPrivateTarget(w, r, in, resolution, st, presetFlag, fallbackSetting);
  }
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Route Pack Data Protection policy is invalid.");
  return false;
}

bool Enforcer::scanFailed(http::ResponseWriter* w, const http::Request& r, const errs::Error& err, bool presetFlag,
                          const domain::RoutePackDataProtection* packDP, State& st) {
  st.evidence.Result = "unavailable";
  st.evidence.Action = "block";
  if (dataProtectionScanMustFailClosed(err)) {
    if (w) writeDataProtectionScanError(*w, r, err);
    return false;
  }
  // An unrewritable value or text beyond the limits is no missing processor:
  // forwarding the original would send what could not be protected.
  bool bypassable =
      !errs::is(err, dataprotection::ErrUnrewritableValue) && !errs::is(err, dataprotection::ErrRequestTooLarge);
  if (bypassable && !presetFlag && packDP &&
      packDP->OnProcessorUnavailable == domain::RoutePackProcessorUnavailableContinueOriginal) {
    st.evidence.Result = "bypassed_by_policy";
    st.evidence.Action = "continue";
    st.evidence.OriginalAllowed = true;
    return true;
  }
  if (!w) return false;
  if (errs::is(err, dataprotection::ErrRequestTooLarge)) {
    httpapi::writeAPIError(*w, &r, 400, "INVALID_REQUEST", "Request text exceeds the Data Protection limit.");
    return false;
  }
  httpapi::writeAPIError(*w, &r, 503, "DATA_PROTECTION_UNAVAILABLE", "Data Protection is not ready.");
  return false;
}

// The body the private-data target receives, with the evidence of which:
// the redacted text unless the target asks for the original. A preset or
// pool target that demands protection never sees the original.
namespace {
std::string privateTargetBody(State& st, const domain::RoutePackDataProtectionPrivateTarget& target,
                              bool presetFlag) {
  if (target.Input == domain::RoutePackPrivateTargetInputOriginal && !presetFlag) {
    st.evidence.Action = "route_original_to_private_target";
    st.evidence.OriginalAllowed = true;
    return st.original;
  }
  st.evidence.Action = "route_redacted_to_private_target";
  return st.cleaned;
}
}  // namespace

bool Enforcer::routeToPrivateTarget(http::ResponseWriter& w, const http::Request& r, const Input& in,
                                    gateway::Resolution& resolution, State& st, bool presetFlag,
                                    const std::optional<domain::RoutePackFallbackDataProtection>& fallbackSetting) {
  const auto& packDP = resolution.RoutePack->DataProtection;
  if (!packDP || !packDP->PrivateTarget) {
    st.evidence.Result = "unavailable";
    st.evidence.Action = "block";
    httpapi::writeAPIError(w, &r, 503, "PRIVATE_DATA_TARGET_UNAVAILABLE", "Private-data target is unavailable.");
    return false;
  }
  const auto& target = *packDP->PrivateTarget;
  std::string body = privateTargetBody(st, target, presetFlag);
  st.privateTargetID = target.ModelID;
  std::optional<gateway::Resolution> alternate;
  if (deps_.Retarget) alternate = deps_.Retarget(r, in.endpoint, in.upstreamPath, resolution, target.ModelID, body);
  if (alternate) {
    if (deps_.RefusePrivacyLocked && deps_.RefusePrivacyLocked(w, r, resolution, *alternate)) {
      st.evidence.Result = "unavailable";
      st.evidence.Action = "block";
      return false;
    }
    if (alternate->RouteDecision) {
      auto decision = std::make_shared<gateway::RouteDecision>(*alternate->RouteDecision);
      decision->TargetID = target.ModelID;
      alternate->RouteDecision = std::move(decision);
    }
    resolution = alternate->WithProtectedBody(bodyForResolution(*alternate, body));
    st.current = body;
    offerSample(resolution, in.endpoint, st, st.cleaned);
    return true;
  }
  if (target.OnUnavailable == domain::RoutePackPrivateTargetUnavailableFallback) {
    return routeToFallback(w, r, in, resolution, st, presetFlag, fallbackSetting);
  }
  st.evidence.Result = "unavailable";
  st.evidence.Action = "block";
  httpapi::writeAPIError(w, &r, 503, "PRIVATE_DATA_TARGET_UNAVAILABLE", "Private-data target is unavailable.");
  return false;
}

bool Enforcer::routeToFallback(http::ResponseWriter& w, const http::Request& r, const Input& in,
                               gateway::Resolution& resolution, State& st, bool presetFlag,
                               std::optional<domain::RoutePackFallbackDataProtection> fallbackSetting) {
  const domain::RoutePack& pack = *resolution.RoutePack;
  std::string fallbackID;
  if (auto it = pack.EndpointFallbackModelIDs.find(std::string(in.endpoint)); it != pack.EndpointFallbackModelIDs.end()) {
    fallbackID = textfmt::trimmed(it->second);
  }
  if (fallbackID.empty()) fallbackID = pack.FallbackModelID;
  std::string body = st.current;
  if (!fallbackSetting) fallbackSetting = fallbackProtectionSetting(pack, in.endpoint);
  if (fallbackSetting) {
    st.evidence.FallbackInput = fallbackSetting->Input;
    if (fallbackSetting->Input == domain::RoutePackFallbackInputOriginal && !presetFlag) {
      body = st.original;
      st.evidence.OriginalAllowed = true;
    }
  }
  std::optional<gateway::Resolution> alternate;
  if (deps_.Retarget && !fallbackID.empty()) {
    alternate = deps_.Retarget(r, in.endpoint, in.upstreamPath, resolution, fallbackID, body);
  }
  if (!alternate) {
    st.evidence.Result = "unavailable";
    st.evidence.Action = "block";
    httpapi::writeAPIError(w, &r, 503, "PRIVATE_DATA_TARGET_UNAVAILABLE",
                           "Private-data target and fallback are unavailable.");
    return false;
  }
  if (deps_.RefusePrivacyLocked && deps_.RefusePrivacyLocked(w, r, resolution, *alternate)) {
    st.evidence.Result = "unavailable";
    st.evidence.Action = "block";
    return false;
  }
  if (resolution.RouteDecision) {
    auto decision = std::make_shared<gateway::RouteDecision>(*resolution.RouteDecision);
    decision->Fallback = true;
    decision->Reason = "private_target_unavailable";
    decision->TargetID = fallbackID;
    alternate->RouteDecision = std::move(decision);
  }
  resolution = alternate->WithProtectedBody(bodyForResolution(*alternate, body));
  st.current = body;
  offerSample(resolution, in.endpoint, st, st.cleaned);
  return true;
}

void Enforcer::lockSensitiveRouteConversation(const gateway::Resolution& resolution, const State* state) {
  if (!deps_.LockConversation || !state || !state->summary || !resolution.RouteDecision) return;
  if (state->summary->RedactionCount == 0 && !state->summary->Blocked) return;
  deps_.LockConversation(*resolution.RouteDecision);
}

void Enforcer::finish(const gateway::Resolution& resolution, const State* state) {
  if (!state) return;
  lockSensitiveRouteConversation(resolution, state);
  if (!deps_.Stats) return;
  if (auto event = statisticsEvent(*state, clock_->now())) deps_.Stats->Record(std::move(*event));
}

std::optional<inferenceext::gatewayFallbackTarget> Enforcer::prepareFallback(
    http::ResponseWriter* w, const http::Request& r, const Input& in, const gateway::Resolution& primary,
    std::string_view fallbackID, std::string_view attemptBody, State* state) {
  using Target = inferenceext::gatewayFallbackTarget;
  std::string id(fallbackID);
  if (!state || !primary.RoutePack) return Target{id, std::string(attemptBody)};
  State& st = *state;
  const domain::RoutePack& pack = *primary.RoutePack;
  const domain::RoutePackDataProtection* packDP = pack.DataProtection ? &*pack.DataProtection : nullptr;
  const auto setting = fallbackProtectionSetting(pack, in.endpoint);
  const bool presetFlag = presetProtected(primary) || primary.PoolTargetDataProtection;
  auto refuse = [&](std::string_view message) -> std::optional<Target> {
    st.evidence.Result = "unavailable";
    st.evidence.Action = "block";
    if (w) httpapi::writeAPIError(*w, &r, 503, "PRIVATE_DATA_TARGET_UNAVAILABLE", message);
    return std::nullopt;
  };
  auto retarget = [&](std::string_view model, std::string_view body) -> std::optional<gateway::Resolution> {
    if (!deps_.Retarget || model.empty()) return std::nullopt;
    return deps_.Retarget(r, in.endpoint, in.upstreamPath, primary, model, body);
  };

  // The lane that failed may have been the private-data target itself: the
  // conversation goes on to the fallback only where the pack allows that,
  // and never with more than the redacted text unless the fallback asks.
  const bool failedPrivate = !st.privateTargetID.empty() && packDP && packDP->PrivateTarget;
  if (failedPrivate && packDP->PrivateTarget->OnUnavailable != domain::RoutePackPrivateTargetUnavailableFallback) {
    return refuse("Private-data target is unavailable.");
  }
  std::string body = failedPrivate ? st.cleaned : (st.current.empty() ? std::string(attemptBody) : st.current);
  if (setting) {
    st.evidence.FallbackInput = setting->Input;
    if (setting->Input == domain::RoutePackFallbackInputOriginal) {
      body = st.original;
      st.evidence.OriginalAllowed = true;
      if (presetFlag && !st.cleaned.empty()) {
        body = st.cleaned;
        st.evidence.OriginalAllowed = false;
      }
    }
  }
  if (failedPrivate && !retarget(id, body)) return refuse("Private-data target and fallback are unavailable.");
  if (!setting || !setting->Enabled || failedPrivate) {
    st.current = body;
    return Target{id, body};
  }

  st.evidence.Protected = true;
  if (!st.processorAttempted) {
    const auto started = std::chrono::steady_clock::now();
    st.processorAttempted = true;
    dataprotection::Policy policy;
    if (deps_.Policy) policy = deps_.Policy(r.context, primary.RoutePack.get());
    st.restorePseudonyms = policy.DataProtectionPolicy.Redaction.RestoreInResponses;
    auto scanned = dataprotection::ProtectRequest(r.context, deps_.Processor.get(), policy, in.endpoint,
                                                  in.upstreamPath, body);
    st.evidence.ProcessingMS = wholeMillisAtLeastOne(std::chrono::steady_clock::now() - started);
    if (!scanned) {
      if (!scanFailed(w, r, scanned.error(), presetFlag, packDP, st)) return std::nullopt;
      st.current = body;
      return Target{id, body};
    }
    st.cleaned = std::move(scanned->body);
    st.current = st.cleaned;
    st.summary = std::move(scanned->summary);
    recordEvidence(st, *st.summary);
    if (w) writeDataProtectionHeaders(w->header(), *st.summary);
    if (!st.evidence.OriginalAllowed) body = st.cleaned;
  }

  auto forward = [&](std::string chosen, std::string_view sample) -> std::optional<Target> {
    st.current = chosen;
    offerSample(primary, in.endpoint, st, sample);
    return Target{id, std::move(chosen)};
  };
  auto blocked = [&]() -> std::optional<Target> {
    st.evidence.Result = "blocked";
    st.evidence.Action = "block";
    if (w) writeDataProtectionBlocked(*w, r, *st.summary);
    return std::nullopt;
  };
  if (!st.summary) {
    // The primary's scan failed and the pack went on with the original.
    st.evidence.Result = "clean";
    st.evidence.Action = "continue";
    return forward(body, body);
  }
  if (st.summary->Blocked) return blocked();
  if (st.summary->RedactionCount == 0) {
    if (!st.cleaned.empty()) {
      body = st.cleaned;
      st.evidence.OriginalAllowed = false;
    }
    st.evidence.Result = "clean";
    st.evidence.Action = "continue";
    return forward(body, body);
  }
  st.evidence.Result = "private_data_found";
  if (!packDP) {
    st.evidence.Action = "redact_continue";
    st.current = body;
    return Target{id, body};
  }
  if (packDP->OnDetected == domain::RoutePackDataProtectionBlock) return blocked();
  if (packDP->OnDetected == domain::RoutePackDataProtectionRedactContinue) {
    st.evidence.Action = "redact_continue";
    return forward(st.cleaned, st.cleaned);
  }
  if (packDP->OnDetected != domain::RoutePackDataProtectionRouteToPrivateTarget || !packDP->PrivateTarget) {
    return std::nullopt;
  }
  const auto& target = *packDP->PrivateTarget;
  std::string privateBody = privateTargetBody(st, target, presetFlag);
  if (auto alternate = retarget(target.ModelID, privateBody);
      alternate && alternate->Kind == gateway::ResolutionConcrete) {
    st.privateTargetID = target.ModelID;
    id = target.ModelID;
    return forward(privateBody, st.cleaned);
  }
  if (target.OnUnavailable == domain::RoutePackPrivateTargetUnavailableFallback) {
    body = setting->Input == domain::RoutePackFallbackInputOriginal ? body : st.cleaned;
    st.current = body;
    return Target{id, body};
  }
  return refuse("Private-data target is unavailable.");
}

RoadStep roadStep(std::shared_ptr<Enforcer> enforcer) {
  return [enforcer](http::ResponseWriter& w, const http::Request& r, std::string_view endpoint,
                    std::string_view upstreamPath, gateway::Resolution& resolution,
                    inferenceext::gatewayProtectionSession& session) {
    auto state = std::make_shared<std::optional<State>>();
    bool go = enforcer->apply(w, r, Input{endpoint, upstreamPath, nullptr}, resolution, *state);
    if (!*state) return go;
    enforcer->lockSensitiveRouteConversation(resolution, &**state);
    session.finish = [enforcer, state](const gateway::Resolution& last) { enforcer->finish(last, &**state); };
    // The policy may ask for restore only once a fallback's scan ran, so the
    // restorer looks at the state when the answer arrives.
    session.restore = [state](std::string_view family, providers::Response response, http::Header& clientHeader) {
      if (!(*state)->restorePseudonyms) return response;
      markPseudonymRestore(clientHeader, &**state);
      return restoreDataProtectionPseudonyms(family, &**state, std::move(response));
    };
    session.prepareFallback = [enforcer, state](http::ResponseWriter* fw, const http::Request& fr,
                                                std::string_view family, std::string_view path,
                                                const gateway::Resolution& primary, std::string_view fallbackID,
                                                std::string_view attemptBody) {
      return enforcer->prepareFallback(fw, fr, Input{family, path, nullptr}, primary, fallbackID, attemptBody,
                                       &**state);
    };
    session.reading = [state] {
      return inferenceext::gatewayProtectionReading{(*state)->selectedTargetID, (*state)->evidence};
    };
    return go;
  };
}

}  // namespace halyx::gatewayprotection
