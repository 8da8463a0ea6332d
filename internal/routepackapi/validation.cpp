// Checks of a route pack: the refusing checks of a save (lanes, data
// protection, targets against the live gateway) and the softer validation
// result that tells whether a stored pack is usable.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/httpapi/envelope.h"
#include "internal/routepackapi/put_request.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr size_t maxRoutePackRouteDescriptionLength = 2048;

void refuse(http::ResponseWriter& w, const http::Request& r, std::string_view message, json::object details) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, json::value(std::move(details)));
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool generation_family(std::string_view family) { return has(routePackGenerationEndpointFamilies(), family); }

bool lane_protected(const domain::RoutePackRoute& lane) { return lane.DataProtection && lane.DataProtection->Enabled; }

bool pack_has_protected_path(const domain::RoutePack& pack) {
  if (std::any_of(pack.Routes.begin(), pack.Routes.end(), lane_protected)) return true;
  if (pack.FallbackDataProtection && pack.FallbackDataProtection->Enabled) return true;
  return std::any_of(pack.EndpointFallbackDataProtection.begin(), pack.EndpointFallbackDataProtection.end(),
                     [](const auto& kv) { return kv.second.Enabled; });
}

RoutePackValidationWarning warning(std::string code, std::string key, std::string field = {},
                                   std::string route = {}) {
  return {std::move(code), std::move(key), std::move(field), std::move(route)};
}

}  // namespace

bool RoutePackAPI::validateRoutePackRoutes(http::ResponseWriter& w, const http::Request& r,
                                           std::vector<domain::RoutePackRoute>& routes) {
  std::set<std::string, std::less<>> seen;
  for (auto& lane : routes) {
    lane.ID = std::string(textfmt::trim_space(lane.ID));
    json::object details{{"routeId", lane.ID}};
    if (!validRoutePackSlug(lane.ID)) {
      refuse(w, r, "Route ID must use letters, numbers, dots, underscores, or hyphens.", details);
      return false;
    }
    if (!seen.insert(lane.ID).second) {
      refuse(w, r, "Route IDs must be unique within a Route Pack.", details);
      return false;
    }
    lane.Name = std::string(textfmt::trim_space(lane.Name));
    if (lane.Name.empty()) {
      refuse(w, r, "Route name is required.", details);
      return false;
    }
    lane.Description = std::string(textfmt::trim_space(lane.Description));
    if (lane.Description.empty() || lane.Description.size() > maxRoutePackRouteDescriptionLength) {
      refuse(w, r, "Route description is required and must be bounded.", details);
      return false;
    }
    lane.TargetModelID = std::string(textfmt::trim_space(lane.TargetModelID));
    if (lane.TargetModelID.empty() || !routePackTargetShape(lane.TargetModelID)) {
      refuse(w, r, "Route targetModelId must be a valid Halyx model ID, preset, or Inference Pool.", details);
      return false;
    }
  }
  return true;
}

bool RoutePackAPI::validateRoutePackDataProtectionPolicy(http::ResponseWriter& w, const http::Request& r,
                                                         const putRequest& put,
                                                         const std::vector<domain::RoutePackRoute>& routes) {
  bool in_use = (put.FallbackDataProtection && put.FallbackDataProtection->Enabled) ||
                std::any_of(routes.begin(), routes.end(), lane_protected);
  for (const auto& [family, setting] : put.EndpointFallbackDataProtection) {
    if (!generation_family(family)) {
      refuse(w, r, "Route Pack endpoint fallback Data Protection family is not supported.",
             {{"field", "endpointFallbackDataProtection." + family}});
      return false;
    }
    if (!setting.Enabled) continue;
    auto it = put.EndpointFallbackModelIDs.find(family);
    if (it == put.EndpointFallbackModelIDs.end() || textfmt::trim_space(it->second).empty()) {
      refuse(w, r, "Enabled endpoint fallback Data Protection requires an endpoint fallback target.",
             {{"field", "endpointFallbackModelIds." + family}});
      return false;
    }
    in_use = true;
  }
  if (in_use && !put.DataProtection) {
    refuse(w, r, "Protected Route Pack paths require a Data Protection policy.", {{"field", "dataProtection"}});
    return false;
  }
  auto fallback_input = [&](const std::string& prefix, const domain::RoutePackFallbackDataProtection* setting) {
    if (!setting) return true;
    if (setting->Input == domain::RoutePackFallbackInputCurrent ||
        setting->Input == domain::RoutePackFallbackInputOriginal) {
      return true;
    }
    refuse(w, r, "Route Pack fallback Data Protection input is not supported.", {{"field", prefix + ".input"}});
    return false;
  };
  if (!fallback_input("fallbackDataProtection",
                      put.FallbackDataProtection ? &*put.FallbackDataProtection : nullptr)) {
    return false;
  }
  for (const auto& [family, setting] : put.EndpointFallbackDataProtection) {
    if (!fallback_input("endpointFallbackDataProtection." + family, &setting)) return false;
  }
  if (!put.DataProtection) return true;
  const auto& dp = *put.DataProtection;
  if (dp.OnDetected != domain::RoutePackDataProtectionBlock &&
      dp.OnDetected != domain::RoutePackDataProtectionRedactContinue &&
      dp.OnDetected != domain::RoutePackDataProtectionRouteToPrivateTarget) {
    refuse(w, r, "Route Pack Data Protection action is not supported.", {{"field", "dataProtection.onDetected"}});
    return false;
  }
  if (dp.Policy) {
    if (auto st = dp.Policy->Validate("dataProtection.policy"); !st) {
      const auto* pe = errs::as<domain::DataProtectionPolicyError>(st.error());
      if (pe && !pe->Field.empty()) {
        refuse(w, r, pe->Message, {{"field", pe->Field}});
      } else {
        httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Data Protection policy is invalid.");
      }
      return false;
    }
  }
  if (dp.OnProcessorUnavailable != domain::RoutePackProcessorUnavailableBlock &&
      dp.OnProcessorUnavailable != domain::RoutePackProcessorUnavailableContinueOriginal) {
    refuse(w, r, "Route Pack Data Protection processor-unavailable action is not supported.",
           {{"field", "dataProtection.onProcessorUnavailable"}});
    return false;
  }
  if (dp.OnDetected == domain::RoutePackDataProtectionRouteToPrivateTarget) {
    if (!dp.PrivateTarget) {
      refuse(w, r, "A private-data target is required for this Data Protection action.",
             {{"field", "dataProtection.privateTarget"}});
      return false;
    }
    const auto& pt = *dp.PrivateTarget;
    if (!routePackConcreteOrPoolTarget(pt.ModelID)) {
      refuse(w, r, "Private-data target must be a concrete model or Inference Pool.",
             {{"field", "dataProtection.privateTarget.modelId"}});
      return false;
    }
    if (pt.Input != domain::RoutePackPrivateTargetInputOriginal &&
        pt.Input != domain::RoutePackPrivateTargetInputRedacted) {
      refuse(w, r, "Private-data target input is not supported.", {{"field", "dataProtection.privateTarget.input"}});
      return false;
    }
    if (pt.OnUnavailable != domain::RoutePackPrivateTargetUnavailableBlock &&
        pt.OnUnavailable != domain::RoutePackPrivateTargetUnavailableFallback) {
      refuse(w, r, "Private-data target unavailable action is not supported.",
             {{"field", "dataProtection.privateTarget.onUnavailable"}});
      return false;
    }
  } else if (dp.PrivateTarget) {
    refuse(w, r, "Private-data target settings require the route-to-private-target action.",
           {{"field", "dataProtection.privateTarget"}});
    return false;
  }
  return true;
}

bool RoutePackAPI::validateImportDraftEndpointFallbacks(http::ResponseWriter& w, const http::Request& r,
                                                        const std::map<std::string, std::string>& fallbacks) {
  for (const auto& [family, model] : fallbacks) {
    if (!generation_family(family) || !routePackConcreteOrPoolTarget(model)) {
      refuse(w, r, "Route Pack endpoint fallback is invalid.", {{"field", "endpointFallbackModelIds." + family}});
      return false;
    }
  }
  return true;
}

bool RoutePackAPI::validateRoutePackTargetWithModels(http::ResponseWriter& w, const http::Request& r,
                                                     std::string_view model_id, std::string_view field,
                                                     const LiveModelIndex& live) {
  auto families = routePackConfiguredTargetEndpointFamiliesWithModels(r.context, model_id, live);
  if (!families) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model.");
    return false;
  }
  if (!*families) {
    refuse(w, r, "Route Pack target model is not available through the live gateway.",
           {{"field", field}, {"modelId", model_id}});
    return false;
  }
  return true;
}

bool RoutePackAPI::validateRoutePackEndpointFallbacksWithModels(http::ResponseWriter& w, const http::Request& r,
                                                                const std::map<std::string, std::string>& fallbacks,
                                                                const LiveModelIndex& live) {
  // The map is in key order, so the first unknown key is the smallest.
  for (const auto& [family, model] : fallbacks) {
    if (!generation_family(family)) {
      refuse(w, r, "Route Pack endpoint fallback family is not supported.",
             {{"field", "endpointFallbackModelIds." + family}});
      return false;
    }
  }
  for (const auto& family : routePackGenerationEndpointFamilies()) {
    auto it = fallbacks.find(family);
    if (it == fallbacks.end()) continue;
    std::string field = "endpointFallbackModelIds." + family;
    const std::string& model = it->second;
    if (textfmt::trim_space(model).empty() || !routePackConcreteOrPoolTarget(model)) {
      refuse(w, r, "Route Pack endpoint fallback model is invalid.", {{"field", field}});
      return false;
    }
    auto families = routePackConfiguredTargetEndpointFamiliesWithModels(r.context, model, live);
    if (!families) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model.");
      return false;
    }
    if (!*families) {
      refuse(w, r, "Route Pack endpoint fallback model is not available through the live gateway.",
             {{"field", field}, {"modelId", model}});
      return false;
    }
    if (!has(**families, family)) {
      refuse(w, r, "Route Pack endpoint fallback model does not support the endpoint.",
             {{"field", field}, {"modelId", model}});
      return false;
    }
  }
  return true;
}

bool RoutePackAPI::validateRoutePackPrivateTargetWithModels(http::ResponseWriter& w, const http::Request& r,
                                                            const putRequest& put,
                                                            const std::vector<domain::RoutePackRoute>& routes,
                                                            const LiveModelIndex& live) {
  const std::string& target = put.DataProtection->PrivateTarget->ModelID;
  const std::string field = "dataProtection.privateTarget.modelId";
  auto offered = routePackConfiguredTargetEndpointFamiliesWithModels(r.context, target, live);
  if (!offered) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load private-data target.");
    return false;
  }
  if (!*offered) {
    refuse(w, r, "Private-data target is not available through the live gateway.",
           {{"field", field}, {"modelId", target}});
    return false;
  }
  // family → the model id that requires it (empty: an endpoint fallback's protection).
  std::map<std::string, std::string> required;
  auto text_families_of = [&](const std::string& model) {
    std::vector<std::string> out;
    auto f = routePackConfiguredTargetEndpointFamiliesWithModels(r.context, model, live);
    if (f && *f) {
      for (auto& fam : **f) {
        if (routePackTextGenerationFamily(fam)) out.push_back(fam);
      }
    }
    return out;
  };
  if (put.FallbackDataProtection && put.FallbackDataProtection->Enabled) {
    for (auto& fam : text_families_of(put.FallbackModelID)) required.emplace(fam, put.FallbackModelID);
  }
  for (const auto& [family, setting] : put.EndpointFallbackDataProtection) {
    if (setting.Enabled) required.emplace(family, "");
  }
  for (const auto& lane : routes) {
    if (!lane_protected(lane)) continue;
    for (auto& fam : text_families_of(lane.TargetModelID)) {
      auto it = required.find(fam);
      if (it == required.end() || it->second.empty()) required[fam] = lane.TargetModelID;
    }
  }
  for (const auto& family : routePackGenerationEndpointFamilies()) {
    auto it = required.find(family);
    if (it == required.end() || has(**offered, family)) continue;
    if (!it->second.empty()) {
      refuse(w, r,
             fmt::format("Private-data target does not support the {} endpoint required by {}.", family, it->second),
             {{"field", field}, {"endpoint", family}, {"modelId", it->second}});
    } else {
      refuse(w, r,
             fmt::format("Private-data target does not support the {} endpoint enabled for endpoint fallback "
                         "protection.",
                         family),
             {{"field", field}, {"endpoint", family}});
    }
    return false;
  }
  return true;
}

errs::Result<RoutePackAPI::familiesAndWarnings> RoutePackAPI::routePackValidationEndpointFamilies(
    const ctx::Context& c, const domain::RoutePack& pack) {
  auto live = routePackLiveModelIndex(c);
  if (!live) return errs::fail(live.error());
  familiesAndWarnings out;
  std::set<std::string, std::less<>> covered;
  auto fallback = resolveAvailableRoutePackTarget(c, pack.FallbackModelID, *live);
  if (!fallback) return errs::fail(fallback.error());
  if (*fallback) {
    covered.insert((*fallback)->families.begin(), (*fallback)->families.end());
  } else {
    out.warnings.push_back(warning("ROUTE_PACK_FALLBACK_MODEL_UNAVAILABLE",
                                   "routePack.warning.fallbackModelUnavailable", "fallbackModelId"));
  }
  for (const auto& [family, model] : pack.EndpointFallbackModelIDs) covered.erase(family);
  for (const auto& family : routePackGenerationEndpointFamilies()) {
    auto it = pack.EndpointFallbackModelIDs.find(family);
    if (it == pack.EndpointFallbackModelIDs.end()) continue;
    auto target = resolveAvailableRoutePackTarget(c, it->second, *live);
    if (!target) return errs::fail(target.error());
    if (*target && has((*target)->families, family)) {
      covered.insert(family);
    } else {
      out.warnings.push_back(warning("ROUTE_PACK_ENDPOINT_FALLBACK_MODEL_UNAVAILABLE",
                                     "routePack.warning.endpointFallbackModelUnavailable",
                                     "endpointFallbackModelIds." + family));
    }
  }
  for (const auto& lane : pack.Routes) {
    auto target = resolveAvailableRoutePackTarget(c, lane.TargetModelID, *live);
    if (!target) return errs::fail(target.error());
    if (!*target) {
      out.warnings.push_back(warning("ROUTE_PACK_ROUTE_TARGET_MODEL_UNAVAILABLE",
                                     "routePack.warning.routeTargetModelUnavailable", "routes.targetModelId",
                                     lane.ID));
      continue;
    }
    if (covered.empty()) continue;
    for (const auto& fam : (*target)->families) {
      if (covered.contains(fam)) continue;
      out.warnings.push_back(warning("ROUTE_PACK_ENDPOINT_FALLBACK_REQUIRED", "routePack.warning.endpointFallbackRequired",
                                     "endpointFallbackModelIds." + fam, lane.ID));
    }
  }
  auto then_available = [&](const domain::RoutePackRuleThen& then) -> errs::Result<bool> {
    if (!then.SendsToModel()) return true;
    auto target = resolveAvailableRoutePackTarget(c, then.Target, *live);
    if (!target) return errs::fail(target.error());
    return target->has_value();
  };
  for (size_t i = 0; i < pack.Rules.size(); ++i) {
    auto ok = then_available(pack.Rules[i].Then);
    if (!ok) return errs::fail(ok.error());
    if (!*ok) {
      out.warnings.push_back(warning("ROUTE_PACK_RULE_TARGET_MODEL_UNAVAILABLE",
                                     "routePack.warning.ruleTargetModelUnavailable",
                                     fmt::format("rules[{}].then.target", i)));
    }
  }
  for (size_t i = 0; i < pack.Guards.size(); ++i) {
    auto ok = then_available(pack.Guards[i].Then);
    if (!ok) return errs::fail(ok.error());
    if (!*ok) {
      out.warnings.push_back(warning("ROUTE_PACK_GUARD_TARGET_MODEL_UNAVAILABLE",
                                     "routePack.warning.guardTargetModelUnavailable",
                                     fmt::format("guards[{}].then.target", i)));
    }
  }
  for (const auto& family : routePackGenerationEndpointFamilies()) {
    if (covered.contains(family)) out.families.push_back(family);
  }
  return out;
}

errs::Result<RoutePackValidationResult> RoutePackAPI::routePackValidationResult(const ctx::Context& c,
                                                                                std::string_view action,
                                                                                const domain::RoutePack& pack) {
  auto status = smartRouteStatus(c);
  if (!status) return errs::fail(status.error());
  return routePackValidationResultWithRouter(c, action, pack, status->RouterModelStatus);
}

errs::Result<RoutePackValidationResult> RoutePackAPI::routePackValidationResultWithRouter(
    const ctx::Context& c, std::string_view action, const domain::RoutePack& pack,
    std::string_view router_model_status) {
  auto checked = routePackValidationEndpointFamilies(c, pack);
  if (!checked) return errs::fail(checked.error());
  RoutePackValidationResult out;
  out.Action = std::string(action);
  out.Warnings = std::move(checked->warnings);
  if (router_model_status != "ready") {
    out.Warnings.push_back(warning("ROUTER_MODEL_MISSING", "routePack.warning.routerModelMissing"));
  }
  if (pack_has_protected_path(pack)) {
    std::optional<std::string> state = deps_.DataProtectionState ? deps_.DataProtectionState() : std::nullopt;
    if (!state || *state != "ready") {
      out.Warnings.push_back(
          warning("DATA_PROTECTION_NOT_READY", "routePack.warning.dataProtectionNotReady", "dataProtection"));
    }
  }
  if (pack.Routes.empty()) {
    out.Warnings.push_back(warning("ROUTE_PACK_EMPTY_ROUTES", "routePack.warning.emptyRoutes", "routes"));
  }
  out.EndpointFamilies = std::move(checked->families);
  out.Valid = !out.EndpointFamilies.empty() &&
              std::none_of(out.Warnings.begin(), out.Warnings.end(), [](const RoutePackValidationWarning& wn) {
                return routePackWarningCountsAgainstValid(wn.Code);
              });
  out.MessageKey = out.Warnings.empty() ? "routePack.validation.ok" : "routePack.validation.warning";
  return out;
}

}  // namespace halyx::routepackapi
