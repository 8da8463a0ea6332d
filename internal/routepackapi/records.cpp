// The route pack records: list, read, save, delete and the "validate" action.
#include <string>
#include <string_view>

#include "internal/httpapi/envelope.h"
#include "internal/routepackapi/put_request.h"
#include "internal/store/feature_interfaces.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr std::string_view kAuditResource = "route_pack";

void internal_error(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", message);
}

void invalid(http::ResponseWriter& w, const http::Request& r, std::string_view message,
             std::optional<json::object> details = std::nullopt) {
  std::optional<json::value> d;
  if (details) d = json::value(std::move(*details));
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(d));
}

std::string effective_follow_ups(std::string_view stored) {
  return stored.empty() ? std::string(domain::RoutePackFollowUpsSwitch) : std::string(stored);
}

json::object audit_metadata(const domain::RoutePack& pack) {
  int64_t protected_paths = 0;
  for (const auto& lane : pack.Routes) {
    if (lane.DataProtection && lane.DataProtection->Enabled) ++protected_paths;
  }
  if (pack.FallbackDataProtection && pack.FallbackDataProtection->Enabled) ++protected_paths;
  for (const auto& [family, setting] : pack.EndpointFallbackDataProtection) {
    auto it = pack.EndpointFallbackModelIDs.find(family);
    if (setting.Enabled && it != pack.EndpointFallbackModelIDs.end() && !textfmt::trim_space(it->second).empty()) {
      ++protected_paths;
    }
  }
  return json::object{{"scope", pack.Scope},
                      {"enabled", pack.Enabled},
                      {"fallbackModelId", pack.FallbackModelID},
                      {"endpointFallbackCount", static_cast<int64_t>(pack.EndpointFallbackModelIDs.size())},
                      {"routeCount", static_cast<int64_t>(pack.Routes.size())},
                      {"protectedPathCount", protected_paths},
                      {"followUps", effective_follow_ups(pack.FollowUps)},
                      {"ruleCount", static_cast<int64_t>(pack.Rules.size())},
                      {"guardCount", static_cast<int64_t>(pack.Guards.size())},
                      {"budget", pack.Budget.has_value()}};
}

struct routePackList {
  std::vector<domain::RoutePack> data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &routePackList::data)); }
};

struct routePackActionRequest {
  std::string action;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("action", &routePackActionRequest::action));
  }
};

struct RoutePackActionResult {
  std::string Action;
  bool Accepted = false;
  std::string MessageKey;
  std::optional<RoutePackValidationResult> Validation;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = RoutePackActionResult;
    return std::make_tuple(field("action", &A::Action), field("accepted", &A::Accepted),
                           field("messageKey", &A::MessageKey, omitempty),
                           field("validation", &A::Validation, omitempty));
  }
};

}  // namespace

RoutePackAPI::RoutePackAPI(httpapi::Server& server, RoutePackDeps deps) : server_(server), deps_(std::move(deps)) {
  if (!deps_.Store) deps_.Store = server_.store();
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
  if (!deps_.ActionQueue) deps_.ActionQueue = server_.actionQueue();
  if (!deps_.Recorder) deps_.Recorder = routetrace::Recorder::New();
  if (deps_.KeepAlive.count() <= 0) deps_.KeepAlive = std::chrono::seconds(20);
  if (!deps_.Samples) deps_.Samples = routesample::Reservoir::New();
}

std::optional<std::string> RoutePackAPI::slugFromPath(http::ResponseWriter& w, const http::Request& r) {
  std::string slug = r.path_value("slug");
  if (!validRoutePackSlug(slug)) {
    invalid(w, r, "Route Pack slug must use letters, numbers, dots, underscores, or hyphens.",
            json::object{{"slug", slug}});
    return std::nullopt;
  }
  return slug;
}

std::optional<domain::RoutePack> RoutePackAPI::findPack(http::ResponseWriter& w, const http::Request& r,
                                                        std::string_view slug) {
  auto pack = deps_.Store->FindRoutePackBySlug(r.context, slug);
  if (!pack) {
    internal_error(w, r, "Unable to load route pack.");
    return std::nullopt;
  }
  if (!*pack) {
    httpapi::writeAPIError(w, &r, 404, "ROUTE_PACK_NOT_FOUND", "Route Pack was not found.",
                           json::value(json::object{{"slug", slug}}));
    return std::nullopt;
  }
  return std::move(**pack);
}

domain::RoutePack RoutePackAPI::publicRoutePack(const domain::RoutePack& pack) const {
  domain::RoutePack out = pack;
  out.Metadata = routePackMetadataForResponse(pack.Metadata).value_or(json::object{});
  out.FollowUps = effective_follow_ups(pack.FollowUps);
  out.Spend.reset();
  return out;
}

void RoutePackAPI::SyncRouteSampling(const ctx::Context& c) {
  auto packs = deps_.Store->ListRoutePacks(c);
  if (!packs) {
    deps_.Samples->Sync({});
    return;
  }
  std::map<std::string, bool> on;
  for (const auto& pack : *packs) {
    const json::value* v = pack.Metadata.if_contains("tuningSamples");
    on[pack.Slug] = v && v->is_bool() && v->get_bool();
  }
  deps_.Samples->Sync(on);
}

void RoutePackAPI::listRoutePacks(http::ResponseWriter& w, http::Request& r) {
  auto packs = deps_.Store->ListRoutePacks(r.context);
  if (!packs) {
    internal_error(w, r, "Unable to list route packs.");
    return;
  }
  routePackList out;
  out.data.reserve(packs->size());
  for (const auto& pack : *packs) out.data.push_back(publicRoutePack(pack));
  httpapi::writeJSON(w, 200, out);
}

void RoutePackAPI::getRoutePack(http::ResponseWriter& w, http::Request& r) {
  auto slug = slugFromPath(w, r);
  if (!slug) return;
  auto pack = findPack(w, r, *slug);
  if (!pack) return;
  domain::RoutePack out = publicRoutePack(*pack);
  out.Spend = routePackSpend(r.context, *pack);
  httpapi::writeJSON(w, 200, out);
}

void RoutePackAPI::deleteRoutePack(http::ResponseWriter& w, http::Request& r) {
  auto slug = slugFromPath(w, r);
  if (!slug) return;
  if (!findPack(w, r, *slug)) return;
  auto st = server_.writeWithAuditEvent(r, "route_pack.deleted", kAuditResource, *slug, {},
                                        [&](const ctx::Context& c, store::Writer& tx) {
                                          return tx.DeleteRoutePackBySlug(c, *slug);
                                        });
  if (!st) {
    internal_error(w, r, "Unable to delete route pack.");
    return;
  }
  SyncRouteSampling(r.context);
  if (deps_.Router) deps_.Router->ForgetRoutePackPins(*slug);
  if (deps_.Counters) deps_.Counters->Forget(*slug);
  w.write_header(204);
}

void RoutePackAPI::requestRoutePackAction(http::ResponseWriter& w, http::Request& r) {
  auto slug = slugFromPath(w, r);
  if (!slug) return;
  routePackActionRequest req;
  if (!httpapi::decodeJSONRequestBody(r, req, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid route pack action object.");
    return;
  }
  if (req.action != "validate") {
    invalid(w, r, "Route Pack action is not supported.", json::object{{"action", req.action}});
    return;
  }
  auto pack = findPack(w, r, *slug);
  if (!pack) return;
  auto result = routePackValidationResult(r.context, "validate", *pack);
  if (!result) {
    internal_error(w, r, "Unable to validate route pack.");
    return;
  }
  json::array families;
  for (const auto& f : result->EndpointFamilies) families.emplace_back(f);
  server_.recordAuditEvent(r, "route_pack.validated", kAuditResource, *slug,
                           json::object{{"valid", result->Valid},
                                        {"warningCount", static_cast<int64_t>(result->Warnings.size())},
                                        {"endpointFamilies", std::move(families)}});
  RoutePackActionResult out{.Action = "validate", .Accepted = false, .MessageKey = result->MessageKey};
  out.Validation = std::move(*result);
  httpapi::writeJSON(w, 200, out);
}

void RoutePackAPI::putRoutePack(http::ResponseWriter& w, http::Request& r) {
  putRequest put;
  saveState s;
  if (!checkPutBeforeLock(w, r, put, s)) return;
  std::lock_guard lock(saveLock_);
  if (!checkPutUnderLock(w, r, put, s)) return;
  savePut(w, r, put, s);
}

bool RoutePackAPI::checkPutBeforeLock(http::ResponseWriter& w, http::Request& r, putRequest& put, saveState& s) {
  auto slug = slugFromPath(w, r);
  if (!slug) return false;
  s.slug = std::move(*slug);
  if (!httpapi::decodeJSONRequestBody(r, put, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid route pack object.");
    return false;
  }
  if (!put.Slug.empty() && put.Slug != s.slug) {
    invalid(w, r, "Route Pack slug in path and body must match.",
            json::object{{"pathSlug", s.slug}, {"bodySlug", put.Slug}});
    return false;
  }
  if (put.ImportDraft && put.Enabled.value_or(true)) {
    invalid(w, r, "An imported draft must be disabled.", json::object{{"field", "importDraft"}});
    return false;
  }
  if (textfmt::trim_space(put.Name).empty()) {
    invalid(w, r, "Route Pack name is required.");
    return false;
  }
  if (textfmt::trim_space(put.FallbackModelID).empty()) {
    invalid(w, r, "Route Pack fallbackModelId is required.");
    return false;
  }
  if (!routePackTargetShape(put.FallbackModelID)) {
    invalid(w, r, "Route Pack fallbackModelId is invalid.", json::object{{"fallbackModelId", put.FallbackModelID}});
    return false;
  }
  json::value metadata(put.Metadata);
  if (httpapi::rejectSecretFields(w, r, "metadata", &metadata)) return false;
  if (auto bad = validateRoutePackMetadata(put.Metadata)) {
    invalid(w, r, bad->Message, json::object{{"field", bad->Field}});
    return false;
  }
  if (!put.FollowUps.empty() && !domain::IsValidRoutePackFollowUps(put.FollowUps)) {
    invalid(w, r, "Route Pack followUps must be switch, keep, or each.", json::object{{"field", "followUps"}});
    return false;
  }
  s.scope = put.Scope.empty() ? std::string(domain::ScopeLocal) : put.Scope;
  if (!domain::IsValidScope(s.scope)) {
    invalid(w, r, "Route Pack scope is not supported.", json::object{{"scope", put.Scope}});
    return false;
  }
  s.routes = put.Routes;
  if (!validateRoutePackRoutes(w, r, s.routes)) return false;
  auto rules = decodeRoutePackRules(w, r, put.Rules);
  if (!rules) return false;
  s.rules = std::move(rules->rules);
  s.rulesPresent = rules->present;
  auto guards = decodeRoutePackGuards(w, r, put.Guards);
  if (!guards) return false;
  s.guards = std::move(guards->guards);
  s.guardsPresent = guards->present;
  if (!validateRoutePackDataProtectionPolicy(w, r, put, s.routes)) return false;
  if (put.ImportDraft) {
    if (!validateImportDraftEndpointFallbacks(w, r, put.EndpointFallbackModelIDs)) return false;
  } else {
    auto live = routePackLiveModelIndex(r.context);
    if (!live) {
      internal_error(w, r, "Unable to load live models.");
      return false;
    }
    s.live = std::move(*live);
    if (!validateRoutePackTargetWithModels(w, r, put.FallbackModelID, "fallbackModelId", *s.live)) return false;
    if (!validateRoutePackEndpointFallbacksWithModels(w, r, put.EndpointFallbackModelIDs, *s.live)) return false;
    for (const auto& lane : s.routes) {
      if (!validateRoutePackTargetWithModels(w, r, lane.TargetModelID, "routes.targetModelId", *s.live)) return false;
    }
    if (put.DataProtection && put.DataProtection->PrivateTarget &&
        !put.DataProtection->PrivateTarget->ModelID.empty() &&
        !validateRoutePackPrivateTargetWithModels(w, r, put, s.routes, *s.live)) {
      return false;
    }
  }
  if (put.CreateOnly && !dynamic_cast<store::AuditTransactionWriter*>(deps_.Store.get())) {
    internal_error(w, r, "Atomic Smart Route creation is unavailable.");
    return false;
  }
  return true;
}

bool RoutePackAPI::checkPutUnderLock(http::ResponseWriter& w, http::Request& r, putRequest& put, saveState& s) {
  auto stored = deps_.Store->FindRoutePackBySlug(r.context, s.slug);
  if (!stored) {
    internal_error(w, r, "Unable to load route pack.");
    return false;
  }
  s.existing = std::move(*stored);
  const domain::RoutePack* existing = s.existing ? &*s.existing : nullptr;
  if (put.CreateOnly && existing) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "A Smart Route already exists. Refresh and choose another name.");
    return false;
  }
  if (put.ImportDraft && !put.CreateOnly) {
    auto* plans = dynamic_cast<store::RouteImportPlanStore*>(deps_.Store.get());
    if (!plans || !existing || existing->Enabled) {
      httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE",
                             "Only a pending, disabled import can be updated as an import draft.");
      return false;
    }
    auto plan = plans->FindRouteImportPlan(r.context, s.slug);
    if (!plan) {
      internal_error(w, r, "Unable to load import plan.");
      return false;
    }
    if (!*plan) {
      httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "Only a pending import can be updated as an import draft.");
      return false;
    }
  }
  std::string id = put.ID.empty() ? s.slug : put.ID;
  if (!validRoutePackSlug(id)) {
    invalid(w, r, "Route Pack ID must use letters, numbers, dots, underscores, or hyphens.",
            json::object{{"routePackId", id}});
    return false;
  }
  if (existing && !existing->ID.empty() && !put.ID.empty() && put.ID != existing->ID) {
    invalid(w, r, "Route Pack ID cannot be changed through the slug route.",
            json::object{{"slug", s.slug}, {"existingId", existing->ID}, {"bodyId", put.ID}});
    return false;
  }
  if (existing && put.ID.empty() && !existing->ID.empty()) id = existing->ID;
  const LiveModelIndex* live = s.live ? &*s.live : nullptr;
  auto rules = validateRoutePackRules(w, r, (!s.rulesPresent && existing) ? existing->Rules : s.rules, live);
  if (!rules) return false;
  auto guards = validateRoutePackGuards(w, r, (!s.guardsPresent && existing) ? existing->Guards : s.guards, live);
  if (!guards) return false;
  auto zone = routePackTimeZoneForSave(w, r, put.TimeZone, *rules, existing);
  if (!zone) return false;
  auto budget = routePackBudgetForSave(w, r, put.Budget, existing);
  if (!budget) return false;

  domain::RoutePack& next = s.next;
  next.ID = std::move(id);
  next.Slug = s.slug;
  next.Name = std::string(textfmt::trim_space(put.Name));
  next.Scope = s.scope;
  next.Enabled = put.Enabled ? *put.Enabled : (existing ? existing->Enabled : true);
  next.FallbackModelID = put.FallbackModelID;
  next.EndpointFallbackModelIDs = put.EndpointFallbackModelIDs;
  next.Routes = std::move(s.routes);
  next.DataProtection = put.DataProtection;
  next.FallbackDataProtection = put.FallbackDataProtection;
  next.EndpointFallbackDataProtection = put.EndpointFallbackDataProtection;
  next.Metadata = put.Metadata;
  next.Rules = std::move(*rules);
  next.Guards = std::move(*guards);
  next.TimeZone = std::move(*zone);
  next.Budget = std::move(*budget);
  if (!put.FollowUps.empty()) {
    next.FollowUps = put.FollowUps;
  } else {
    next.FollowUps = effective_follow_ups(existing ? std::string_view(existing->FollowUps) : std::string_view());
  }
  next.CreatedAt = existing ? existing->CreatedAt : deps_.Clock->now();
  return true;
}

void RoutePackAPI::savePut(http::ResponseWriter& w, http::Request& r, putRequest& put, saveState& s) {
  const bool creating = !s.existing;
  const domain::RoutePack& next = s.next;
  // A pseudonym policy needs the machine's pseudonym key: made now and stored
  // in the same transaction as the pack, so neither is saved without the other.
  std::optional<dataprotectionapi::RoutePackSettingsSteps> settings;
  if (deps_.PseudonymSecret) {
    auto steps = deps_.PseudonymSecret(r.context, next);
    if (!steps) {
      internal_error(w, r, "Unable to save route pack.");
      return;
    }
    settings = std::move(*steps);
  }
  auto st = server_.writeWithAuditEvent(
      r, creating ? "route_pack.created" : "route_pack.updated", kAuditResource, s.slug, audit_metadata(next),
      [&](const ctx::Context& c, store::Writer& tx) -> errs::Status {
        if (!put.CreateOnly) {
          if (auto put_pack = tx.PutRoutePack(c, next); !put_pack) return put_pack;
        } else {
          auto* creator = dynamic_cast<store::RoutePackCreator*>(&tx);
          if (!creator) return errs::fail(errRoutePackAtomicCreateUnavailable);
          auto inserted = creator->CreateRoutePack(c, next);
          if (!inserted) return errs::fail(inserted.error());
          if (!*inserted) return errs::fail(errRoutePackCreateConflict);
        }
        if (settings) return settings->write(c, tx);
        return {};
      });
  if (st && settings) settings->after();
  settings.reset();
  if (!st) {
    if (errs::is(st.error(), errRoutePackCreateConflict)) {
      httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "A Smart Route already exists. Refresh and choose another name.");
    } else {
      internal_error(w, r, "Unable to save route pack.");
    }
    return;
  }
  SyncRouteSampling(r.context);
  domain::RoutePack out = publicRoutePack(next);
  out.Spend = routePackSpend(r.context, next);
  httpapi::writeJSON(w, creating ? 201 : 200, out);
}

}  // namespace halyx::routepackapi
