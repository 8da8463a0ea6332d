// The body of a route pack save and what the save gathers on its way.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/route_pack.h"
#include "internal/jsonx/jsonx.h"
#include "internal/routepackapi/route_pack_api.h"

namespace halyx::routepackapi {

struct RoutePackAPI::putRequest {
  bool CreateOnly = false;
  bool ImportDraft = false;
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Scope;
  // Absent keeps the stored value (true on creation).
  std::optional<bool> Enabled;
  std::string FallbackModelID;
  std::map<std::string, std::string> EndpointFallbackModelIDs;
  std::vector<domain::RoutePackRoute> Routes;
  std::optional<domain::RoutePackDataProtection> DataProtection;
  std::optional<domain::RoutePackFallbackDataProtection> FallbackDataProtection;
  std::map<std::string, domain::RoutePackFallbackDataProtection> EndpointFallbackDataProtection;
  std::string FollowUps;
  json::object Metadata;
  // Kept as sent; empty text when the key is absent.
  jsonx::Raw Rules;
  jsonx::Raw Guards;
  jsonx::Raw Budget;
  std::string TimeZone;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = putRequest;
    return std::make_tuple(
        field("createOnly", &P::CreateOnly), field("importDraft", &P::ImportDraft), field("id", &P::ID),
        field("slug", &P::Slug), field("name", &P::Name), field("scope", &P::Scope), field("enabled", &P::Enabled),
        field("fallbackModelId", &P::FallbackModelID),
        field("endpointFallbackModelIds", &P::EndpointFallbackModelIDs), field("routes", &P::Routes),
        field("dataProtection", &P::DataProtection), field("fallbackDataProtection", &P::FallbackDataProtection),
        field("endpointFallbackDataProtection", &P::EndpointFallbackDataProtection),
        field("followUps", &P::FollowUps), field("metadata", &P::Metadata), field("rules", &P::Rules),
        field("guards", &P::Guards), field("budget", &P::Budget), field("timeZone", &P::TimeZone));
  }
};

struct RoutePackAPI::saveState {
  std::string slug;
  std::string scope;
  std::vector<domain::RoutePackRoute> routes;
  std::vector<domain::RoutePackRule> rules;
  bool rulesPresent = false;
  std::vector<domain::RoutePackGuard> guards;
  bool guardsPresent = false;
  // Built once per save; absent for an import draft.
  std::optional<LiveModelIndex> live;
  std::optional<domain::RoutePack> existing;
  domain::RoutePack next;
};

// Decoding of "rules" and "guards": nullopt when refused (the answer is
// written); an absent member gives an empty list that is not present.
struct DecodedRules {
  std::vector<domain::RoutePackRule> rules;
  bool present = false;
};
struct DecodedGuards {
  std::vector<domain::RoutePackGuard> guards;
  bool present = false;
};
std::optional<DecodedRules> decodeRoutePackRules(http::ResponseWriter& w, const http::Request& r,
                                                 const jsonx::Raw& raw);
std::optional<DecodedGuards> decodeRoutePackGuards(http::ResponseWriter& w, const http::Request& r,
                                                   const jsonx::Raw& raw);
// The zone to store; nullopt when refused.
std::optional<std::string> routePackTimeZoneForSave(http::ResponseWriter& w, const http::Request& r,
                                                    std::string_view requested,
                                                    const std::vector<domain::RoutePackRule>& rules,
                                                    const domain::RoutePack* existing);
// The budget to store (absent: none); the outer nullopt when refused.
std::optional<std::optional<domain::RoutePackBudget>> routePackBudgetForSave(http::ResponseWriter& w,
                                                                             const http::Request& r,
                                                                             const jsonx::Raw& raw,
                                                                             const domain::RoutePack* existing);

}  // namespace halyx::routepackapi
