// Importing several Smart Routes at once from a bundle of import plans: every
// plan is checked first, then all packs are created disabled and pending with
// their plans in one audited transaction; the finish enables the packs that
// are ready, all or none, and removes their plans.
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "internal/httpapi/envelope.h"
#include "internal/modelsapi/models_api.h"
#include "internal/rawjson/rawjson.h"
#include "internal/routepackapi/put_request.h"
#include "internal/store/feature_interfaces.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr size_t kMaxRouteBundleImportBytes = 52445184;
constexpr size_t kMaxRouteBundleImports = 50;
constexpr size_t kMaxBundlePlanBytes = 1 << 20;
constexpr std::string_view kSourcePending = "route-import-pending";
constexpr std::string_view kSourceImported = "route-imported";
inline const errs::Error& errTransactionalImportPlansUnavailable =
    errs::sentinel("transactional import plans are unavailable");

struct RouteBundleImportRequest {
  std::vector<jsonx::Raw> Plans;
  bool Update = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("plans", &RouteBundleImportRequest::Plans),
                           field("update", &RouteBundleImportRequest::Update));
  }
};

struct FinishRouteBundleRequest {
  std::vector<std::string> Slugs;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("slugs", &FinishRouteBundleRequest::Slugs)); }
};

struct BundleSlugs {
  std::vector<std::string> Slugs;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("slugs", &BundleSlugs::Slugs)); }
};

// The exact bytes of each element of the body's "plans" array: plans are
// stored as the client sent them.
std::optional<std::vector<std::string>> bundle_plan_texts(std::string_view body) {
  auto member = rawjson::find_member(body, "plans");
  if (!member || !*member) return std::nullopt;
  std::string_view list = (*member)->value.of(body);
  std::vector<std::string> out;
  size_t pos = 1;  // past "["
  auto skip_space = [&] {
    while (pos < list.size() && (list[pos] == ' ' || list[pos] == '\t' || list[pos] == '\n' || list[pos] == '\r')) {
      ++pos;
    }
  };
  for (;;) {
    skip_space();
    if (pos >= list.size() || list[pos] == ']') break;
    auto value = rawjson::parse_prefix(list.substr(pos));
    if (!value) return std::nullopt;
    out.emplace_back(list.substr(pos, value->end));
    pos += value->end;
    skip_space();
    if (pos < list.size() && list[pos] == ',') ++pos;
  }
  return out;
}

bool pending_pack(const domain::RoutePack& pack, bool has_plan) {
  const auto* source = pack.Metadata.if_contains("source");
  return !pack.Enabled && has_plan && source && source->is_string() && source->as_string() == kSourcePending;
}

json::object bundle_audit(const std::vector<std::string>& slugs) {
  json::array list;
  for (const auto& s : slugs) list.emplace_back(s);
  return json::object{{"bundleRouteSlugs", std::move(list)}, {"count", static_cast<int64_t>(slugs.size())}};
}

}  // namespace

void RoutePackAPI::importRouteBundle(http::ResponseWriter& w, http::Request& r) {
  auto refuse = [&](int status, std::string_view code, std::string_view message) {
    httpapi::writeAPIError(w, &r, status, code, message);
  };
  // Read directly so that an over-long body gets this route's own answer.
  auto body = http::read_all(*r.body, kMaxRouteBundleImportBytes);
  RouteBundleImportRequest in;
  std::optional<std::vector<std::string>> texts;
  if (body) {
    auto value = httpapi::detail::single_json_value(*body);
    if (value && value->is_object() &&
        jsonx::decode_value(*value, in, jsonx::DecodeOptions{.refuse_unknown = true})) {
      texts = bundle_plan_texts(*body);
    }
  }
  if (!texts || texts->size() != in.Plans.size()) {
    return refuse(400, "INVALID_JSON", "Route bundle request is invalid or too large.");
  }
  if (texts->size() < 2 || texts->size() > kMaxRouteBundleImports) {
    return refuse(400, "INVALID_REQUEST", "Select between 2 and 50 Smart Routes.");
  }
  if (!dynamic_cast<store::AuditTransactionWriter*>(deps_.Store.get())) {
    return refuse(500, "INTERNAL_ERROR", "Atomic route bundle import is unavailable.");
  }
  auto* plans = dynamic_cast<store::RouteImportPlanStore*>(deps_.Store.get());
  if (!plans) return refuse(500, "INTERNAL_ERROR", "Route import plans are unavailable.");

  std::lock_guard lock(saveLock_);
  const bool update = in.Update;
  std::vector<std::string> slugs;
  std::set<std::string> slugs_seen, ids_seen;
  std::vector<domain::RoutePack> packs;
  std::optional<dataprotectionapi::RoutePackSettingsSteps> settings;
  for (const auto& text : *texts) {
    if (text.size() > kMaxBundlePlanBytes) return refuse(400, "INVALID_REQUEST", "A route import plan exceeds 1 MB.");
    // Read twice: as a whole (hints, secrets) and leniently as the plan record.
    auto generic = jsonx::parse_raw(text);
    json::value doc;
    putRequest put;
    bool ok = generic && generic->is_object();
    if (ok) {
      boost::system::error_code ec;
      doc = boost::json::parse(text, ec);
      ok = !ec && doc.is_object();
    }
    if (ok) {
      const auto& o = doc.as_object();
      const auto* object = o.if_contains("object");
      const auto* version = o.if_contains("schemaVersion");
      const auto* slug = o.if_contains("slug");
      const auto* route = o.if_contains("route");
      ok = object && object->is_string() && object->as_string() == "quav.halyx.route" && version &&
           ((version->is_int64() && version->as_int64() == 2) || (version->is_uint64() && version->as_uint64() == 2)) &&
           slug && slug->is_string() && validRoutePackSlug(slug->as_string()) &&
           validRouteImportProviderHints(o.if_contains("providers")) && (!route || route->is_object() || route->is_null());
      if (ok && route && route->is_object()) {
        const auto* node = generic->find("route");
        ok = jsonx::decode_value(*node, put, jsonx::DecodeOptions{.refuse_unknown = false}).has_value();
      }
    }
    if (!ok) return refuse(400, "INVALID_REQUEST", "Route import plan is invalid.");
    if (httpapi::rejectSecretFields(w, r, "importPlan", &doc)) return;
    std::string slug(doc.as_object().at("slug").as_string());
    if (!slugs_seen.insert(slug).second) return refuse(400, "INVALID_REQUEST", "Route IDs in the bundle must be unique.");
    auto stored = deps_.Store->FindRoutePackBySlug(r.context, slug);
    if (!stored) return refuse(500, "INTERNAL_ERROR", "Unable to check route IDs.");
    if (!update) {
      if (*stored) return refuse(409, "RESOURCE_IN_USE", "A Smart Route already exists. Refresh and try again.");
    } else {
      auto plan = plans->FindRouteImportPlan(r.context, slug);
      if (!plan) return refuse(500, "INTERNAL_ERROR", "Unable to check route import setup.");
      if (!*stored || !pending_pack(**stored, plan->has_value())) {
        return refuse(409, "RESOURCE_IN_USE", "A route is no longer pending import. Refresh and try again.");
      }
    }
    std::string id = put.ID.empty() ? slug : put.ID;
    std::string fallback = put.FallbackModelID;
    bool record_ok = validRoutePackSlug(id) && ids_seen.insert(id).second &&
                     (!update || (*stored)->ID == id) && !textfmt::is_blank(put.Name) &&
                     (put.Slug.empty() || put.Slug == slug) &&
                     (modelsapi::validModelID(fallback) || modelsapi::validInferencePoolModelID(fallback) ||
                      modelsapi::presetModelSlug(fallback).has_value()) &&
                     (put.FollowUps.empty() || domain::IsValidRoutePackFollowUps(put.FollowUps));
    if (!record_ok) return refuse(400, "INVALID_REQUEST", "A Smart Route in the bundle is invalid.");
    json::value metadata(put.Metadata);
    if (httpapi::rejectSecretFields(w, r, "metadata", &metadata)) return;
    if (auto bad = validateRoutePackMetadata(put.Metadata)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", bad->Message,
                             json::value(json::object{{"field", bad->Field}}));
      return;
    }
    std::string scope = put.Scope.empty() ? std::string(domain::ScopeLocal) : put.Scope;
    if (!domain::IsValidScope(scope)) return refuse(400, "INVALID_REQUEST", "Route scope is invalid.");
    auto lanes = put.Routes;
    if (!validateRoutePackRoutes(w, r, lanes)) return;
    auto decoded_rules = decodeRoutePackRules(w, r, put.Rules);
    if (!decoded_rules) return;
    auto rules = validateRoutePackRules(w, r, decoded_rules->rules, nullptr);
    if (!rules) return;
    auto decoded_guards = decodeRoutePackGuards(w, r, put.Guards);
    if (!decoded_guards) return;
    auto guards = validateRoutePackGuards(w, r, decoded_guards->guards, nullptr);
    if (!guards) return;
    if (!validateRoutePackDataProtectionPolicy(w, r, put, lanes)) return;
    if (!validateImportDraftEndpointFallbacks(w, r, put.EndpointFallbackModelIDs)) return;
    auto zone = routePackTimeZoneForSave(w, r, put.TimeZone, *rules, nullptr);
    if (!zone) return;
    auto budget = routePackBudgetForSave(w, r, put.Budget, nullptr);
    if (!budget) return;

    domain::RoutePack pack;
    pack.ID = id;
    pack.Slug = slug;
    pack.Name = textfmt::trimmed(put.Name);
    pack.Scope = scope;
    pack.Enabled = false;
    pack.FallbackModelID = put.FallbackModelID;
    for (const auto& [family, target] : put.EndpointFallbackModelIDs) pack.EndpointFallbackModelIDs[family] = target;
    pack.Routes = std::move(lanes);
    pack.DataProtection = put.DataProtection;
    pack.FallbackDataProtection = put.FallbackDataProtection;
    for (const auto& [family, setting] : put.EndpointFallbackDataProtection) {
      pack.EndpointFallbackDataProtection[family] = setting;
    }
    pack.FollowUps = put.FollowUps.empty() ? std::string(domain::RoutePackFollowUpsSwitch) : put.FollowUps;
    pack.Metadata = put.Metadata;
    pack.Metadata["source"] = kSourcePending;
    pack.Rules = std::move(*rules);
    pack.Guards = std::move(*guards);
    pack.TimeZone = std::move(*zone);
    pack.Budget = std::move(*budget);
    pack.CreatedAt = update ? (*stored)->CreatedAt : deps_.Clock->now();
    // The first pack that needs the machine's pseudonym key has it made in
    // the same transaction.
    if (!settings && deps_.PseudonymSecret) {
      auto steps = deps_.PseudonymSecret(r.context, pack);
      if (!steps) return refuse(500, "INTERNAL_ERROR", "Unable to prepare route protection.");
      settings = std::move(*steps);
    }
    slugs.push_back(slug);
    packs.push_back(std::move(pack));
  }

  auto st = server_.writeWithAuditEvent(
      r, update ? "route_pack.updated" : "route_pack.created", "route_pack", slugs.front(), bundle_audit(slugs),
      [&](const ctx::Context& c, store::Writer& tx) -> errs::Status {
        auto* plan_writer = dynamic_cast<store::RouteImportPlanWriter*>(&tx);
        if (!plan_writer) return errs::fail(errTransactionalImportPlansUnavailable);
        for (size_t i = 0; i < packs.size(); ++i) {
          if (update) {
            if (auto put_pack = tx.PutRoutePack(c, packs[i]); !put_pack) return put_pack;
          } else {
            auto* creator = dynamic_cast<store::RoutePackCreator*>(&tx);
            if (!creator) return errs::fail(errRoutePackAtomicCreateUnavailable);
            auto inserted = creator->CreateRoutePack(c, packs[i]);
            if (!inserted) return errs::fail(inserted.error());
            if (!*inserted) return errs::fail(errRoutePackCreateConflict);
          }
          if (auto put_plan = plan_writer->PutRouteImportPlan(c, slugs[i], (*texts)[i]); !put_plan) return put_plan;
        }
        if (settings) return settings->write(c, tx);
        return {};
      });
  if (st && settings) settings->after();
  if (!st) {
    if (errs::is(st.error(), errRoutePackCreateConflict)) {
      return refuse(409, "RESOURCE_IN_USE", "A Smart Route already exists. Refresh and try again.");
    }
    return refuse(500, "INTERNAL_ERROR", "Unable to import route bundle.");
  }
  SyncRouteSampling(r.context);
  httpapi::writeJSON(w, update ? 200 : 201, BundleSlugs{slugs});
}

void RoutePackAPI::finishRouteBundle(http::ResponseWriter& w, http::Request& r) {
  auto refuse = [&](int status, std::string_view code, std::string_view message) {
    httpapi::writeAPIError(w, &r, status, code, message);
  };
  FinishRouteBundleRequest in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    return refuse(400, "INVALID_JSON", "Request body must contain route IDs.");
  }
  if (in.Slugs.empty() || in.Slugs.size() > kMaxRouteBundleImports) {
    return refuse(400, "INVALID_REQUEST", "Select between 1 and 50 Smart Routes.");
  }
  auto* plans = dynamic_cast<store::RouteImportPlanStore*>(deps_.Store.get());
  if (!plans) return refuse(500, "INTERNAL_ERROR", "Route import plans are unavailable.");
  std::lock_guard lock(saveLock_);
  auto status = smartRouteStatus(r.context);
  if (!status) return refuse(500, "INTERNAL_ERROR", "Unable to check Smart Route setup.");
  std::set<std::string> seen;
  std::vector<domain::RoutePack> finished;
  for (const auto& slug : in.Slugs) {
    if (!validRoutePackSlug(slug) || !seen.insert(slug).second) {
      return refuse(400, "INVALID_REQUEST", "Route IDs must be unique and valid.");
    }
    auto pack = deps_.Store->FindRoutePackBySlug(r.context, slug);
    if (!pack) return refuse(500, "INTERNAL_ERROR", "Unable to load a Smart Route.");
    auto plan = plans->FindRouteImportPlan(r.context, slug);
    if (!plan) return refuse(500, "INTERNAL_ERROR", "Unable to load route import setup.");
    if (!*pack || !pending_pack(**pack, plan->has_value())) {
      return refuse(409, "RESOURCE_IN_USE", "A route is no longer pending import. Refresh and try again.");
    }
    auto result = routePackValidationResultWithRouter(r.context, "validate", **pack, status->RouterModelStatus);
    if (!result) return refuse(500, "INTERNAL_ERROR", "Unable to validate a Smart Route.");
    bool ready = result->Valid;
    for (const auto& warning : result->Warnings) {
      bool tolerated = warning.Code == "ROUTE_PACK_EMPTY_ROUTES" ||
                       ((*pack)->Routes.empty() && warning.Code == "ROUTER_MODEL_MISSING");
      ready = ready && tolerated;
    }
    if (!ready) {
      httpapi::writeAPIError(w, &r, 409, "INVALID_REQUEST", "A Smart Route still needs setup.",
                             json::value(json::object{{"slug", slug}}));
      return;
    }
    domain::RoutePack done = **pack;
    done.Metadata["source"] = kSourceImported;
    done.Enabled = true;
    finished.push_back(std::move(done));
  }
  auto st = server_.writeWithAuditEvent(
      r, "route_pack.updated", "route_pack", in.Slugs.front(), bundle_audit(in.Slugs),
      [&](const ctx::Context& c, store::Writer& tx) -> errs::Status {
        auto* plan_writer = dynamic_cast<store::RouteImportPlanWriter*>(&tx);
        if (!plan_writer) return errs::fail(errTransactionalImportPlansUnavailable);
        for (const auto& pack : finished) {
          if (auto put_pack = tx.PutRoutePack(c, pack); !put_pack) return put_pack;
          if (auto del = plan_writer->DeleteRouteImportPlan(c, pack.Slug); !del) return del;
        }
        return {};
      });
  if (!st) return refuse(500, "INTERNAL_ERROR", "Unable to finish route bundle import.");
  SyncRouteSampling(r.context);
  httpapi::writeJSON(w, 200, BundleSlugs{in.Slugs});
}

}  // namespace halyx::routepackapi
