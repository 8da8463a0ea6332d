// The route composer over HTTP: which models and presets a composition may
// use, and the composition itself — a chat model (the generator) writes a
// draft through the service's own gateway, one repair request mends what the
// reply got wrong, and the draft comes back unsaved.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "internal/entropy/entropy.h"
#include "internal/gateway/router.h"
#include "internal/hashing/hashing.h"
#include "internal/httpapi/envelope.h"
#include "internal/modelsapi/models_api.h"
#include "internal/routecomposer/composer.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/smartroute/text.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routepackapi {

namespace {

constexpr size_t kMaxRouteComposeRequestBytes = 16384;
constexpr auto kRouteComposeTimeout = std::chrono::seconds(90);
constexpr auto kRouteComposeRepairMinimum = std::chrono::seconds(20);
constexpr int64_t kRouteComposeMaxOutputTokens = 4096;

constexpr std::string_view kModelsBrief =
    "No written brief was given. Propose routes that make good use of the selected models. Infer from each model "
    "name the kind of work it probably suits, such as code, reasoning, vision, or small and fast everyday chat, and "
    "give each distinct kind of work its own route. Keep these assumptions tentative.";

struct RouteComposeInput {
  std::string Description;
  std::string ModelID;
  std::vector<std::string> CandidateModelIDs;
  std::string Mode;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using I = RouteComposeInput;
    return std::make_tuple(field("description", &I::Description), field("modelId", &I::ModelID),
                           field("candidateModelIds", &I::CandidateModelIDs), field("mode", &I::Mode));
  }
};

struct RouteComposerOptionModel {
  std::string ID;
  std::string Name;
  bool IsLocal = false;
  bool Available = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using O = RouteComposerOptionModel;
    return std::make_tuple(field("id", &O::ID), field("name", &O::Name), field("isLocal", &O::IsLocal),
                           field("available", &O::Available));
  }
};

struct RouteComposerOptions {
  std::string Object = "quav.halyx.route_composer_options";
  std::vector<RouteComposerOptionModel> Models;
  std::vector<RouteComposerOptionModel> Presets;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using O = RouteComposerOptions;
    return std::make_tuple(field("object", &O::Object), field("models", &O::Models), field("presets", &O::Presets));
  }
};

struct RouteDraftExampleView {
  std::string ID;
  std::string Text;
  std::string ExpectedRouteID;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using E = RouteDraftExampleView;
    return std::make_tuple(field("id", &E::ID), field("text", &E::Text), field("expectedRouteId", &E::ExpectedRouteID));
  }
};

struct RouteComposeResult {
  std::string Object = "quav.halyx.route_composition";
  std::string ModelID;
  domain::RoutePack Draft;
  std::vector<RouteDraftExampleView> Examples;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = RouteComposeResult;
    return std::make_tuple(field("object", &R::Object), field("modelId", &R::ModelID), field("draft", &R::Draft),
                           field("examples", &R::Examples));
  }
};

std::string bounded_name(std::string_view name) {
  return smartroute::limitBytes(textfmt::trim_space(name), routecomposer::MaxNameBytes);
}

void fail_invalid(http::ResponseWriter& w, const http::Request& r, std::string_view message,
                  std::string_view field = {}) {
  std::optional<json::value> details;
  if (!field.empty()) details = json::value(json::object{{"field", field}});
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, std::move(details));
}

struct Generator {
  std::string model_id;
  std::string token_field = "max_tokens";
  bool template_toggle = false;
};

// The reply text of a chat completion: the first choice's content as a
// string, or its text parts joined.
errs::Result<std::string> composer_reply_text(std::string_view body) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(body, ec);
  const json::value* content = nullptr;
  if (!ec && doc.is_object()) {
    const auto* choices = doc.as_object().if_contains("choices");
    if (choices && choices->is_array() && !choices->as_array().empty() && choices->as_array()[0].is_object()) {
      const auto* message = choices->as_array()[0].as_object().if_contains("message");
      if (message && message->is_object()) content = message->as_object().if_contains("content");
    }
  }
  if (!content) return errs::fail(errs::New("route composer response has no content"));
  std::string text;
  if (content->is_string()) {
    text = std::string(content->as_string());
  } else if (content->is_array()) {
    for (const auto& part : content->as_array()) {
      if (!part.is_object()) continue;
      const auto* type = part.as_object().if_contains("type");
      const auto* value = part.as_object().if_contains("text");
      if (type && type->is_string() && (type->as_string() == "text" || type->as_string() == "output_text") && value &&
          value->is_string()) {
        text += value->as_string();
      }
    }
  } else {
    return errs::fail(errs::New("route composer response has no text"));
  }
  std::string trimmed = textfmt::trimmed(text);
  if (trimmed.empty()) return errs::fail(errs::New("route composer response has no text"));
  return trimmed;
}

}  // namespace

bool RoutePackAPI::routeComposeConfigurableModel(const ctx::Context& c, std::string_view id,
                                                 const LiveModelIndex& live) {
  if (id.empty() || !modelsapi::validModelID(id) || gateway::IsVirtualModelID(id)) return false;
  auto it = live.find(id);
  if (it == live.end()) return false;
  const auto& families = it->second.EndpointFamilies;
  if (std::find(families.begin(), families.end(), "openai.chat_completions") == families.end()) return false;
  return routePackTargetModelConfigurable(c, it->second);
}

bool RoutePackAPI::routeComposeEligibleModel(const ctx::Context& c, std::string_view id, const LiveModelIndex& live) {
  if (id.empty() || !modelsapi::validModelID(id) || gateway::IsVirtualModelID(id)) return false;
  auto it = live.find(id);
  if (it == live.end()) return false;
  const auto& families = it->second.EndpointFamilies;
  if (std::find(families.begin(), families.end(), "openai.chat_completions") == families.end()) return false;
  return routePackTargetModelAvailability(c, it->second).first;
}

void RoutePackAPI::getRouteComposerOptions(http::ResponseWriter& w, http::Request& r) {
  auto live = routePackLiveModelIndex(r.context);
  if (!live) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load route composer models.");
    return;
  }
  RouteComposerOptions out;
  for (const auto& [id, model] : *live) {
    if (!routeComposeConfigurableModel(r.context, id, *live)) continue;
    out.Models.push_back({.ID = id, .Name = bounded_name(model.Name), .IsLocal = model.IsLocal,
                          .Available = routeComposeEligibleModel(r.context, id, *live)});
  }
  auto presets = deps_.Store->ListPresets(r.context);
  if (!presets) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load route composer presets.");
    return;
  }
  for (const auto& p : *presets) {
    if (p.Decision || !routeComposeConfigurableModel(r.context, p.ModelID, *live)) continue;
    const auto& model = live->at(p.ModelID);
    out.Presets.push_back({.ID = "@preset/" + p.Slug,
                           .Name = bounded_name(textfmt::is_blank(p.Name) ? p.Slug : p.Name),
                           .IsLocal = model.IsLocal,
                           .Available = routeComposeEligibleModel(r.context, p.ModelID, *live)});
  }
  auto by_id = [](const auto& a, const auto& b) { return a.ID < b.ID; };
  std::sort(out.Models.begin(), out.Models.end(), by_id);
  std::sort(out.Presets.begin(), out.Presets.end(), by_id);
  httpapi::writeJSON(w, 200, out);
}

namespace {

// One generator call through the service's own chat completions route. The
// reply is kept to the composer's limit; a longer one ends the call.
errs::Result<std::string> invoke_route_composer(httpclient::Doer& self, const ctx::Context& c, const Generator& g,
                                                const std::vector<std::pair<std::string, std::string>>& messages,
                                                bool repair) {
  std::string body;
  jsonx::Writer jw(body);
  jw.begin_object();
  jw.key("model");
  jw.string(g.model_id);
  jw.key("messages");
  jw.begin_array();
  for (const auto& [role, content] : messages) {
    jw.begin_object();
    jw.key("role");
    jw.string(role);
    jw.key("content");
    jw.string(content);
    jw.end_object();
  }
  jw.end_array();
  jw.key(g.token_field);
  jw.integer(kRouteComposeMaxOutputTokens);
  jw.key("stream");
  jw.boolean(false);
  if (repair && g.template_toggle) {
    jw.key("chat_template_kwargs");
    jw.begin_object();
    jw.key("enable_thinking");
    jw.boolean(false);
    jw.end_object();
  }
  jw.end_object();

  auto [call_ctx, cancel] = ctx::with_cancel(c);
  ctx::CancelGuard guard(cancel);
  httpclient::Request req;
  req.method = "POST";
  req.url = "/v1/chat/completions";
  req.header.set("Content-Type", "application/json");
  req.body = std::move(body);
  auto failed = [] { return errs::fail(errs::New("route composer gateway request failed")); };
  auto resp = self.Do(call_ctx, std::move(req));
  if (!resp) return failed();
  auto text = http::read_all(*resp->body, routecomposer::MaxResponseBytes);
  (void)resp->body->close();
  if (!text) {
    if (errs::is(text.error(), http::ErrBodyTooLarge)) {
      return errs::fail(errs::New("route composer response exceeded limit"));
    }
    return failed();
  }
  if (resp->status < 200 || resp->status > 299) return failed();
  return composer_reply_text(*text);
}

bool has_time_for_repair(const ctx::Context& c) {
  if (c.done()) return false;
  auto deadline = c.deadline();
  return !deadline || *deadline - ctx::Clock::now() >= kRouteComposeRepairMinimum;
}

}  // namespace

void RoutePackAPI::postRouteCompose(http::ResponseWriter& w, http::Request& r) {
  RouteComposeInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true, kMaxRouteComposeRequestBytes); !st) {
    if (errs::is(st.error(), http::ErrBodyTooLarge)) {
      httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Route composition request exceeds the supported size.");
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid Smart Route composition object.");
    }
    return;
  }
  std::string description = textfmt::trimmed(in.Description);
  std::string model_id = textfmt::trimmed(in.ModelID);
  std::string mode = textfmt::trimmed(in.Mode);
  if (!mode.empty() && mode != "description" && mode != "models") {
    return fail_invalid(w, r, "Route composition mode is not supported.", "mode");
  }
  std::string brief = description;
  if (mode == "models") {
    brief = std::string(kModelsBrief);
  } else if (description.empty() || description.size() > routecomposer::MaxDescriptionBytes) {
    return fail_invalid(w, r, "Route composition needs a bounded description.");
  }
  auto live = routePackLiveModelIndex(r.context);
  if (!live) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load live models.");
    return;
  }
  if (!routeComposeEligibleModel(r.context, model_id, *live)) {
    return fail_invalid(w, r, "The selected generator model is not available for chat.", "modelId");
  }
  std::vector<routecomposer::Candidate> candidates;
  {
    bool ok = !in.CandidateModelIDs.empty() && in.CandidateModelIDs.size() <= routecomposer::MaxCandidates;
    for (size_t i = 0; ok && i < in.CandidateModelIDs.size(); ++i) {
      std::string id = textfmt::trimmed(in.CandidateModelIDs[i]);
      bool repeated = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.ID == id; });
      if (repeated || !routeComposeConfigurableModel(r.context, id, *live)) {
        ok = false;
        break;
      }
      const auto& model = live->at(id);
      candidates.push_back({.ID = id, .Name = bounded_name(model.Name), .IsLocal = model.IsLocal});
    }
    if (!ok) {
      return fail_invalid(w, r, "Route candidates must be unique, configurable chat models.", "candidateModelIds");
    }
  }
  std::array<uint8_t, 8> random{};
  httpclient::Doer* self = deps_.SelfRequests ? deps_.SelfRequests() : nullptr;
  if (!entropy::read(random.data(), random.size()) || !self) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to prepare Smart Route composition.");
    return;
  }
  std::string slug = "draft-" + hashing::hex(random);

  auto [compose_ctx, cancel] = ctx::with_timeout(r.context, kRouteComposeTimeout);
  ctx::CancelGuard guard(cancel);
  auto composition_failure = [&] {
    if (errs::is(compose_ctx.err(), ctx::ErrDeadlineExceeded)) {
      httpapi::writeAPIError(w, &r, 504, "PROVIDER_REQUEST_FAILED", "The route generator did not respond in time.");
    } else {
      httpapi::writeAPIError(w, &r, 502, "PROVIDER_REQUEST_FAILED", "The route generator could not produce a draft.");
    }
  };

  Generator generator{.model_id = model_id};
  if (deps_.Router) {
    auto provider = deps_.Router->FindProvider(compose_ctx, live->at(model_id).ProviderID);
    if (provider && *provider) {
      const auto& kind = (*provider)->Kind;
      if (kind == "openai" || kind == "azure") generator.token_field = "max_completion_tokens";
      generator.template_toggle = kind == "mlx" || kind == "llamacpp";
    }
  }
  std::string prompt = routecomposer::BuildPrompt(brief, candidates);
  auto first = invoke_route_composer(*self, compose_ctx, generator, {{"user", prompt}}, false);
  if (!first) return composition_failure();
  auto proposal = routecomposer::ParseProposal(*first, slug, candidates);
  if ((!proposal || !proposal->Problems.empty()) && has_time_for_repair(compose_ctx)) {
    auto problems = proposal ? proposal->Problems : routecomposer::UnreadableProblems();
    std::string context = routecomposer::RepairContext(*first);
    std::string repair_prompt = routecomposer::BuildRepairPrompt(problems);
    std::vector<std::pair<std::string, std::string>> messages;
    if (!context.empty()) {
      messages = {{"user", prompt}, {"assistant", context}, {"user", repair_prompt}};
    } else {
      messages = {{"user", prompt + "\n\n" + repair_prompt}};
    }
    auto second = invoke_route_composer(*self, compose_ctx, generator, messages, true);
    if (second) {
      auto repaired = routecomposer::ParseProposal(*second, slug, candidates);
      if (repaired && (!proposal || repaired->Problems.size() <= proposal->Problems.size())) {
        proposal = std::move(repaired);
      }
    }
  }
  if (!proposal) {
    if (compose_ctx.done() && errs::is(compose_ctx.err(), ctx::ErrDeadlineExceeded)) return composition_failure();
    httpapi::writeAPIError(w, &r, 422, "INVALID_REQUEST",
                           "The route generator returned an invalid draft. Try again or choose another generator model.");
    return;
  }
  // The candidates were checked before the generator ran; one that has
  // stopped being usable since makes the draft unusable.
  auto now_live = routePackLiveModelIndex(r.context);
  bool usable = now_live.has_value() && routeComposeConfigurableModel(r.context, proposal->Draft.FallbackModelID, *now_live);
  for (const auto& lane : proposal->Draft.Routes) {
    usable = usable && routeComposeConfigurableModel(r.context, lane.TargetModelID, *now_live);
  }
  if (!usable) {
    httpapi::writeAPIError(w, &r, 409, "INVALID_REQUEST",
                           "A route candidate is no longer available. Refresh models and try again.");
    return;
  }
  RouteComposeResult out;
  out.ModelID = model_id;
  out.Draft = publicRoutePack(proposal->Draft);
  for (auto& e : proposal->Examples) {
    out.Examples.push_back({.ID = std::move(e.ID), .Text = std::move(e.Text), .ExpectedRouteID = std::move(e.ExpectedRouteID)});
  }
  httpapi::writeJSON(w, 200, out);
}

}  // namespace halyx::routepackapi
