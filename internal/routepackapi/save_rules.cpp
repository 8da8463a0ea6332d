// Rules, guards, time zone and budget of a route pack save.
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/httpapi/envelope.h"
#include "internal/routebudget/zone.h"
#include "internal/routepackapi/put_request.h"
#include "internal/smartroute/facts.h"
#include "internal/smartroute/validate.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr double maxRoutePackBudgetUSD = 10000000;

template <class T>
std::optional<std::vector<T>> decode_list(const jsonx::Raw& raw) {
  std::vector<T> out;
  if (textfmt::trim_space(raw.text) == "null") return out;
  auto v = jsonx::parse_raw(raw.text);
  if (!v || !v->is_array()) return std::nullopt;
  if (!jsonx::decode_value(*v, out, jsonx::DecodeOptions{.refuse_unknown = true})) return std::nullopt;
  return out;
}

void refuse_rule(http::ResponseWriter& w, const http::Request& r, const smartroute::RuleError& e,
                 std::string_view id_key) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", e.Message,
                         json::value(json::object{{"field", e.Field}, {id_key, e.RuleID}, {"reason", e.Reason}}));
}

smartroute::RuleValidation rule_forms() {
  return {.ValidID = [](std::string_view id) { return validRoutePackSlug(id); },
          .ValidTarget = [](std::string_view t) { return routePackTargetShape(t); }};
}

void refuse_zone(http::ResponseWriter& w, const http::Request& r, std::string_view message, std::string_view field) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message,
                         json::value(json::object{{"field", field}, {"reason", "invalid_value"}}));
}

}  // namespace

std::optional<DecodedRules> decodeRoutePackRules(http::ResponseWriter& w, const http::Request& r,
                                                 const jsonx::Raw& raw) {
  if (raw.empty()) return DecodedRules{};
  auto rules = decode_list<domain::RoutePackRule>(raw);
  if (!rules) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Route Pack rules must be a list of rule objects.",
                           json::value(json::object{{"field", "rules"}}));
    return std::nullopt;
  }
  return DecodedRules{std::move(*rules), true};
}

std::optional<DecodedGuards> decodeRoutePackGuards(http::ResponseWriter& w, const http::Request& r,
                                                   const jsonx::Raw& raw) {
  if (raw.empty()) return DecodedGuards{};
  auto guards = decode_list<domain::RoutePackGuard>(raw);
  if (!guards) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Route Pack guards must be a list of guard objects.",
                           json::value(json::object{{"field", "guards"}}));
    return std::nullopt;
  }
  return DecodedGuards{std::move(*guards), true};
}

std::optional<std::vector<domain::RoutePackRule>> RoutePackAPI::validateRoutePackRules(
    http::ResponseWriter& w, const http::Request& r, const std::vector<domain::RoutePackRule>& rules,
    const LiveModelIndex* live) {
  if (rules.empty()) return std::vector<domain::RoutePackRule>{};
  auto checked = smartroute::ValidateRules(rules, rule_forms());
  if (!checked) {
    refuse_rule(w, r, checked.error(), "ruleId");
    return std::nullopt;
  }
  if (live) {
    for (size_t i = 0; i < checked->size(); ++i) {
      const auto& then = (*checked)[i].Then;
      if (!then.SendsToModel()) continue;
      if (!validateRoutePackTargetWithModels(w, r, then.Target, fmt::format("rules[{}].then.target", i), *live)) {
        return std::nullopt;
      }
    }
  }
  return std::move(*checked);
}

std::optional<std::vector<domain::RoutePackGuard>> RoutePackAPI::validateRoutePackGuards(
    http::ResponseWriter& w, const http::Request& r, const std::vector<domain::RoutePackGuard>& guards,
    const LiveModelIndex* live) {
  if (guards.empty()) return std::vector<domain::RoutePackGuard>{};
  auto checked = smartroute::ValidateGuards(guards, rule_forms());
  if (!checked) {
    refuse_rule(w, r, checked.error(), "guardId");
    return std::nullopt;
  }
  if (live) {
    for (size_t i = 0; i < checked->size(); ++i) {
      const auto& guard = (*checked)[i];
      if (!validateRoutePackTargetWithModels(w, r, guard.Target, fmt::format("guards[{}].target", i), *live)) {
        return std::nullopt;
      }
      if (guard.Then.SendsToModel() &&
          !validateRoutePackTargetWithModels(w, r, guard.Then.Target, fmt::format("guards[{}].then.target", i),
                                             *live)) {
        return std::nullopt;
      }
    }
  }
  return std::move(*checked);
}

std::optional<std::string> routePackTimeZoneForSave(http::ResponseWriter& w, const http::Request& r,
                                                    std::string_view requested,
                                                    const std::vector<domain::RoutePackRule>& rules,
                                                    const domain::RoutePack* existing) {
  std::string zone(textfmt::trim_space(requested));
  if (zone.empty() && existing) zone = existing->TimeZone;
  if (zone.empty() && (smartroute::RuleFactsNeeded(rules) & smartroute::TimeFacts) != 0) {
    zone = routebudget::LocalZoneName();
  }
  if (!zone.empty() && !routebudget::ValidZone(zone)) {
    refuse_zone(w, r, "Route Pack time zone must be an IANA time zone such as America/Los_Angeles.", "timeZone");
    return std::nullopt;
  }
  return zone;
}

std::optional<std::optional<domain::RoutePackBudget>> routePackBudgetForSave(http::ResponseWriter& w,
                                                                             const http::Request& r,
                                                                             const jsonx::Raw& raw,
                                                                             const domain::RoutePack* existing) {
  using Budget = std::optional<domain::RoutePackBudget>;
  if (raw.empty()) return existing ? existing->Budget : Budget();
  if (textfmt::trim_space(raw.text) == "null") return Budget();
  domain::RoutePackBudget budget;
  auto v = jsonx::parse_raw(raw.text);
  if (!v || !v->is_object() ||
      !jsonx::decode_value(*v, budget, jsonx::DecodeOptions{.refuse_unknown = true})) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Route Pack budget must be a budget object.",
                           json::value(json::object{{"field", "budget"}}));
    return std::nullopt;
  }
  if (!std::isfinite(budget.MonthUSD) || budget.MonthUSD <= 0 || budget.MonthUSD > maxRoutePackBudgetUSD) {
    refuse_zone(w, r, "Route Pack budget must be more than zero and at most 10,000,000 US dollars a month.",
                "budget.monthUsd");
    return std::nullopt;
  }
  if (budget.Resets.empty()) budget.Resets = std::string(domain::RoutePackBudgetResetsCalendarMonth);
  if (budget.Resets != domain::RoutePackBudgetResetsCalendarMonth) {
    refuse_zone(w, r, "Route Pack budget can only reset each calendar month.", "budget.resets");
    return std::nullopt;
  }
  budget.TimeZone = std::string(textfmt::trim_space(budget.TimeZone));
  if (budget.TimeZone.empty()) {
    if (existing && existing->Budget && routebudget::ValidZone(existing->Budget->TimeZone)) {
      budget.TimeZone = existing->Budget->TimeZone;
    } else {
      budget.TimeZone = routebudget::LocalZoneName();
    }
  }
  if (!routebudget::ValidZone(budget.TimeZone)) {
    refuse_zone(w, r, "Route Pack budget time zone must be an IANA time zone such as America/Los_Angeles.",
                "budget.timeZone");
    return std::nullopt;
  }
  return Budget(std::move(budget));
}

}  // namespace halyx::routepackapi
