// The import plan of one route pack: the document a client keeps beside a
// pending import while it sets up what the route needs. Read, replace and
// remove; the pack itself is never changed here.
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/envelope.h"
#include "internal/rawjson/rawjson.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/store/feature_interfaces.h"

namespace halyx::routepackapi {

namespace {

constexpr size_t kMaxRouteImportPlanBytes = 1 << 20;
constexpr size_t kMaxRouteImportProviderHints = 100;

void plan_internal_error(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", message);
}

bool non_empty_string(const json::value* v) { return v && v->is_string() && !v->as_string().empty(); }

bool schema_version_two(const json::value* v) {
  if (!v) return false;
  if (v->is_int64()) return v->as_int64() == 2;
  if (v->is_uint64()) return v->as_uint64() == 2;
  if (v->is_double()) return v->as_double() == 2.0;
  return false;
}

// Plans are stored with every number as a double, so a plan reads back the
// same whichever integer width the parser picked for it.
void numbers_as_doubles(json::value& v) {
  if (v.is_int64()) {
    v = static_cast<double>(v.as_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.as_uint64());
  } else if (v.is_array()) {
    for (auto& item : v.as_array()) numbers_as_doubles(item);
  } else if (v.is_object()) {
    for (auto& member : v.as_object()) numbers_as_doubles(member.value());
  }
}

}  // namespace

bool validRouteImportProviderHints(const json::value* value) {
  if (!value || value->is_null()) return true;
  if (!value->is_array()) return false;
  const auto& hints = value->as_array();
  if (hints.size() > kMaxRouteImportProviderHints) return false;
  for (const auto& hint : hints) {
    if (!hint.is_object()) return false;
    const auto& o = hint.as_object();
    const auto* managed = o.if_contains("managedRuntime");
    if (o.size() != (managed ? 4u : 3u)) return false;
    if (managed && !managed->is_bool()) return false;
    const auto* id = o.if_contains("id");
    if (!id || !id->is_string() || !controlapi::validProviderID(id->as_string())) return false;
    if (!non_empty_string(o.if_contains("name")) || !non_empty_string(o.if_contains("kind"))) return false;
  }
  return true;
}

std::optional<std::string> RoutePackAPI::importPlanRoute(http::ResponseWriter& w, const http::Request& r,
                                                         bool refuse_enabled) {
  std::string slug = r.path_value("slug");
  if (!validRoutePackSlug(slug)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Route Pack slug is invalid.");
    return std::nullopt;
  }
  auto pack = findPack(w, r, slug);
  if (!pack) return std::nullopt;
  if (refuse_enabled && pack->Enabled) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "An enabled route cannot have a pending import plan.");
    return std::nullopt;
  }
  return slug;
}

store::RouteImportPlanStore* RoutePackAPI::routeImportPlanStore(http::ResponseWriter& w, const http::Request& r) {
  auto* plans = dynamic_cast<store::RouteImportPlanStore*>(deps_.Store.get());
  if (!plans) plan_internal_error(w, r, "Route import plans are unavailable.");
  return plans;
}

void RoutePackAPI::getRouteImportPlan(http::ResponseWriter& w, http::Request& r) {
  auto slug = importPlanRoute(w, r, false);
  if (!slug) return;
  auto* plans = routeImportPlanStore(w, r);
  if (!plans) return;
  auto plan = plans->FindRouteImportPlan(r.context, *slug);
  if (!plan) {
    plan_internal_error(w, r, "Unable to load import plan.");
    return;
  }
  if (!*plan) {
    httpapi::writeAPIError(w, &r, 404, "ROUTE_IMPORT_PLAN_NOT_FOUND", "Import plan was not found.");
    return;
  }
  // Bundle plans are stored byte for byte: answered compactly, with their
  // member order and number texts as the client sent them.
  auto text = rawjson::compact(**plan);
  if (!text) {
    plan_internal_error(w, r, "Unable to load import plan.");
    return;
  }
  httpapi::writeJSONText(w, 200, *text);
}

void RoutePackAPI::putRouteImportPlan(http::ResponseWriter& w, http::Request& r) {
  // Under the save lock, so a save that enables the pack cannot slip between
  // the enabled check and the write and leave an enabled pack with a plan.
  std::lock_guard lock(saveLock_);
  auto slug = importPlanRoute(w, r, true);
  if (!slug) return;
  auto* plans = routeImportPlanStore(w, r);
  if (!plans) return;
  auto invalid_json = [&] {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Import plan must be valid JSON under 1 MB.");
  };
  // Read directly: an over-long plan is answered as an invalid plan, not
  // with the frame's generic size answer.
  auto body = http::read_all(*r.body, kMaxRouteImportPlanBytes);
  if (!body) return invalid_json();
  boost::system::error_code ec;
  json::value doc = boost::json::parse(*body, ec);
  if (ec) return invalid_json();
  if (doc.is_null()) doc = json::object{};
  if (!doc.is_object()) return invalid_json();
  auto& plan = doc.as_object();
  const auto* object = plan.if_contains("object");
  if (!object || !object->is_string() || object->as_string() != "quav.halyx.route" ||
      !schema_version_two(plan.if_contains("schemaVersion"))) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Import plan format is unsupported.");
    return;
  }
  if (!validRouteImportProviderHints(plan.if_contains("providers"))) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                           "Import provider hints must contain public identity fields only.");
    return;
  }
  if (httpapi::rejectSecretFields(w, r, "importPlan", &doc)) return;
  numbers_as_doubles(doc);
  std::string text;
  jsonx::Writer writer(text);
  writer.value(doc);
  if (writer.wrote_non_finite()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Import plan is invalid.");
    return;
  }
  if (!plans->PutRouteImportPlan(r.context, *slug, text)) {
    plan_internal_error(w, r, "Unable to save import plan.");
    return;
  }
  httpapi::writeJSONText(w, 200, text);
}

void RoutePackAPI::deleteRouteImportPlan(http::ResponseWriter& w, http::Request& r) {
  auto slug = importPlanRoute(w, r, false);
  if (!slug) return;
  auto* plans = routeImportPlanStore(w, r);
  if (!plans) return;
  if (!plans->DeleteRouteImportPlan(r.context, *slug)) {
    plan_internal_error(w, r, "Unable to remove import plan.");
    return;
  }
  w.write_header(204);
}

}  // namespace halyx::routepackapi
