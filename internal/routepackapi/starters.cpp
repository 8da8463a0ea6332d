// The Smart Route starter catalogue over HTTP: the current starters, and a
// refresh on request. The catalogue's own errors stay in the log.
#include <string>

#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/smartroutestarters/catalog.h"

namespace halyx::routepackapi {

namespace {

struct SmartRouteStartersResponse {
  std::vector<smartroutestarters::Collection> Data;
  std::string Locale;
  std::optional<timex::Time> GeneratedAt;
  std::optional<timex::Time> FetchedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = SmartRouteStartersResponse;
    return std::make_tuple(field("data", &R::Data), field("locale", &R::Locale, omitempty),
                           field("generatedAt", &R::GeneratedAt, omitempty),
                           field("fetchedAt", &R::FetchedAt, omitempty));
  }
};

SmartRouteStartersResponse public_starters(const smartroutestarters::Snapshot* s) {
  SmartRouteStartersResponse out;
  if (!s) return out;
  out.Data = s->Collections;
  out.Locale = s->Locale;
  if (!s->GeneratedAt.is_zero()) out.GeneratedAt = s->GeneratedAt;
  out.FetchedAt = s->FetchedAt;
  return out;
}

}  // namespace

void RoutePackAPI::listSmartRouteStarters(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const smartroutestarters::Snapshot> snapshot;
  if (deps_.Starters) snapshot = deps_.Starters->Current(r.context);
  httpapi::writeJSON(w, 200, public_starters(snapshot.get()));
}

void RoutePackAPI::refreshSmartRouteStarters(http::ResponseWriter& w, http::Request& r) {
  if (!deps_.Starters) {
    httpapi::writeAPIError(w, &r, 503, "SMART_ROUTE_STARTERS_UNAVAILABLE", "Smart Route starters are not available.");
    return;
  }
  auto snapshot = deps_.Starters->Refresh(r.context);
  if (!snapshot) {
    if (errs::is(snapshot.error(), smartroutestarters::ErrRefreshInProgress)) {
      httpapi::writeAPIError(w, &r, 409, "SMART_ROUTE_STARTERS_REFRESH_IN_PROGRESS",
                             "A starter refresh is already running.");
      return;
    }
    logging::warn("Smart Route starter refresh failed", {{"error", snapshot.error().message()}});
    httpapi::writeAPIError(w, &r, 502, "SMART_ROUTE_STARTERS_REFRESH_FAILED",
                           "Unable to refresh starters. Check your connection and try again.");
    return;
  }
  httpapi::writeJSON(w, 200, public_starters(snapshot->get()));
}

}  // namespace halyx::routepackapi
