#include "internal/inferenceext/stored_responses.h"

#include "internal/http/url.h"
#include "internal/httpapi/envelope.h"
#include "internal/inferenceext/request_checks.h"
#include "internal/inferenceext/replay_body.h"
#include "internal/logging/logging.h"
#include "internal/providers/upstream.h"
#include "internal/requestid/requestid.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceext {

namespace stored_responses_detail {

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The top-level "id" of an object text that may be cut off: members are
// decoded one by one, so a cut after the id still finds it.
std::optional<std::string> decodeTopLevelResponseID(std::string_view text) {
  size_t i = 0;
  skipSpace(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skipSpace(text, i);
    if (i >= text.size() || text[i] == '}') return std::nullopt;
    auto key = rawjson::parse_prefix(text.substr(i));
    if (!key || !key->value.is_string()) return std::nullopt;
    i += key->end;
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    auto value = rawjson::parse_prefix(text.substr(i));
    if (!value) return std::nullopt;
    if (key->value.text() == "id") {
      if (!value->value.is_string()) return std::nullopt;
      return value->value.text();
    }
    i += value->end;
    skipSpace(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return std::nullopt;
  }
}

}  // namespace stored_responses_detail

namespace srd = stored_responses_detail;

bool validResponseID(std::string_view id) {
  if (id.empty() || id.size() > 512) return false;
  if (id == "." || id == "..") return false;
  if (textfmt::trim_space(id).size() != id.size()) return false;
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u < 0x20 || u == 0x7F || c == '/') return false;
  }
  return true;
}

bool providerResponseIsEventStream(const http::Header& headers) {
  return textfmt::ascii_lower(headers.get("Content-Type")).find("text/event-stream") != std::string::npos;
}

boost::json::object responseRouteMetadata(std::string_view openCodeSessionID, const domain::Preset* preset,
                                          const domain::Provider& provider, std::string_view tokenID) {
  boost::json::object md;
  md["source"] = "responses.create";
  if (preset && !preset->Slug.empty()) md["presetSlug"] = preset->Slug;
  if (providers::IsOfficialOpenCodeEndpoint(provider.BaseURL)) {
    std::string normalized = providers::NormalizeOpenCodeSessionID(openCodeSessionID);
    if (!normalized.empty()) md["openCodeSessionId"] = normalized;
  }
  if (!tokenID.empty()) md["tokenId"] = tokenID;
  return md;
}

capturedResponseID captureTopLevelResponseID(std::shared_ptr<http::Body> body) {
  std::string head;
  errs::Error readErr;
  bool ended = false;
  char chunk[8192];
  while (head.size() < maxResponseRouteScanBytes) {
    auto n = body->read(chunk, std::min(sizeof chunk, maxResponseRouteScanBytes - head.size()));
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    head.append(chunk, *n);
  }
  capturedResponseID out;
  out.id = srd::decodeTopLevelResponseID(head);
  auto replay = std::make_shared<replayBody>(std::move(head), body);
  if (readErr || ended) replay->endAfterHead(readErr);
  out.body = replay;
  return out;
}

std::optional<std::string> nextSSEEvent(std::string& buffer) {
  static constexpr std::string_view separators[] = {"\r\n\r\n", "\n\r\n", "\r\n\n", "\n\n", "\r\r"};
  size_t best = std::string::npos;
  size_t bestLen = 0;
  for (auto sep : separators) {
    size_t at = buffer.find(sep);
    if (at < best) {
      best = at;
      bestLen = sep.size();
    }
  }
  if (best == std::string::npos) return std::nullopt;
  std::string event = buffer.substr(0, best);
  buffer.erase(0, best + bestLen);
  return event;
}

std::optional<std::string> responseIDFromSSEEvent(std::string_view event) {
  std::string payload;
  bool any = false;
  size_t start = 0;
  while (start <= event.size()) {
    size_t nl = event.find('\n', start);
    std::string_view line = event.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      std::string_view data = textfmt::trim_space(line.substr(5));
      if (!data.empty() && data != "[DONE]") {
        if (any) payload.push_back('\n');
        payload.append(data);
        any = true;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!any) return std::nullopt;
  auto v = rawjson::parse(payload);
  if (!v || !v->is_object()) return std::nullopt;
  const rawjson::Value* type = v->find("type");
  const rawjson::Value* response = v->find("response");
  if (!type || !type->is_string() || !type->text().starts_with("response.")) return std::nullopt;
  if (!response || !response->is_object()) return std::nullopt;
  const rawjson::Value* id = response->find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->text();
}

errs::Result<size_t> responseRouteCaptureBody::read(char* buf, size_t n) {
  auto r = source_->read(buf, n);
  if (r && *r > 0 && !done_) observe(std::string_view(buf, *r));
  return r;
}

void responseRouteCaptureBody::observe(std::string_view chunk) {
  size_t take = std::min(chunk.size(), maxResponseRouteScanBytes - scanned_);
  scanned_ += take;
  buffer_.append(chunk.substr(0, take));
  while (auto event = nextSSEEvent(buffer_)) {
    auto id = responseIDFromSSEEvent(*event);
    if (id && validResponseID(*id)) {
      done_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      if (store_) store_(*id);
      return;
    }
  }
  if (scanned_ >= maxResponseRouteScanBytes) {
    done_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
}

void responsesCreateWriter::write(http::ResponseWriter& w, const http::Request& r, providers::Response response,
                                  const domain::Model& model, const domain::Provider& provider, bool streaming,
                                  std::string_view openCodeSessionID, const domain::Preset* preset,
                                  std::string_view tokenID) const {
  bool ok = response.StatusCode >= 200 && response.StatusCode <= 299;
  auto makeRoute = [&](std::string id) {
    domain::ResponseRoute route;
    route.ID = std::move(id);
    route.ProviderID = provider.ID;
    route.ModelID = model.ID;
    route.CreatedAt = now();
    route.Metadata = responseRouteMetadata(openCodeSessionID, preset, provider, tokenID);
    return route;
  };
  if (ok && response.Body && providerResponseIsEventStream(response.Headers)) {
    bool sessionApplies = providers::IsOfficialOpenCodeEndpoint(provider.BaseURL) &&
                          !providers::NormalizeOpenCodeSessionID(openCodeSessionID).empty();
    if (routes && (preset || sessionApplies)) {
      // The record outlives a caller that leaves mid-stream.
      ctx::Context keep = ctx::without_cancel(r.context);
      auto store = routes;
      auto route = std::make_shared<domain::ResponseRoute>(makeRoute(""));
      response.Body = std::make_shared<responseRouteCaptureBody>(
          response.Body, [keep, store, route](const std::string& id) {
            domain::ResponseRoute rec = *route;
            rec.ID = id;
            if (auto st = store->PutResponseRoute(keep, rec); !st) {
              logging::warn("Response route could not be saved", {{"requestId", requestid::FromContext(keep)},
                                                                   {"error", st.error().message()}});
            }
          });
    }
  } else if (ok && response.Body && !streaming) {
    auto captured = captureTopLevelResponseID(response.Body);
    response.Body = captured.body;
    if (captured.id && validResponseID(*captured.id) && routes) {
      if (auto st = routes->PutResponseRoute(r.context, makeRoute(*captured.id)); !st) {
        (void)response.Body->close();
        httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save response route.");
        return;
      }
    }
  }
  writeResponse(w, std::move(response));
}

// ---- follow-up calls

responseRouteModelResolver newResponseRouteModelResolver(
    std::shared_ptr<store::Reader> st,
    std::function<errs::Result<std::optional<domain::Model>>(const ctx::Context&, const domain::Preset&)>
        resolvePresetModel,
    std::function<errs::Result<std::optional<domain::Model>>(const ctx::Context&, std::string_view modelID)>
        resolveModel) {
  return [st, resolvePresetModel, resolveModel](const ctx::Context& c,
                                                const domain::ResponseRoute& route) -> errs::Result<responseRouteModel> {
    responseRouteModel out;
    auto slug = route.Metadata.if_contains("presetSlug");
    if (slug && slug->is_string() && !slug->as_string().empty()) {
      auto preset = st->FindPresetBySlug(c, std::string_view(slug->as_string()));
      if (!preset) return errs::fail(preset.error());
      if (!*preset) return out;
      auto model = resolvePresetModel(c, **preset);
      if (!model) return errs::fail(model.error());
      if (!*model) return out;
      // The preset must still lead to the model and provider that hold the response.
      if ((*model)->ID != route.ModelID || (*model)->ProviderID != route.ProviderID) return out;
      out.model = **model;
      out.preset = **preset;
      out.found = true;
      return out;
    }
    auto model = resolveModel(c, route.ModelID);
    if (!model) return errs::fail(model.error());
    if (!*model) return out;
    out.model = **model;
    out.found = true;
    return out;
  };
}

std::optional<std::string> responseIDFromPath(http::ResponseWriter& w, const http::Request& r) {
  auto decoded = http::path_unescape(r.path_value("id"));
  if (!decoded) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Response ID path segment must be valid percent-encoding.");
    return std::nullopt;
  }
  if (!validResponseID(*decoded)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Response ID must be a path-safe identifier.",
                  boost::json::value(boost::json::object{{"responseId", *decoded}}));
    return std::nullopt;
  }
  return *decoded;
}

namespace stored_responses_detail {
void writeResponseNotFound(http::ResponseWriter& w, const http::Request& r, std::string_view id) {
  httpapi::writeAPIError(w, &r, 404, "RESPONSE_NOT_FOUND", "Response was not found.",
                boost::json::value(boost::json::object{{"responseId", id}}));
}
}  // namespace stored_responses_detail

void responseRouteFollowUp::handle(http::ResponseWriter& w, http::Request& r, std::string_view method,
                                   std::string_view suffix, bool deleteRouteOnSuccess) const {
  const ctx::Context& c = r.context;
  auto id = responseIDFromPath(w, r);
  if (!id) return;
  auto route = st->FindResponseRoute(c, *id);
  if (!route) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load response route.");
    return;
  }
  if (!*route) {
    srd::writeResponseNotFound(w, r, *id);
    return;
  }
  // A response belongs to the token that created it; other callers but
  // administrators do not learn that it exists.
  if (auto creator = (*route)->Metadata.if_contains("tokenId"); creator && creator->is_string() &&
                                                               !creator->as_string().empty() && caller) {
    responseRouteCaller who = caller(r);
    if (!who.admin && who.tokenID != std::string_view(creator->as_string())) {
      srd::writeResponseNotFound(w, r, *id);
      return;
    }
  }
  auto resolved = resolveModel(c, **route);
  if (!resolved) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load response model.");
    return;
  }
  if (!resolved->found) {
    srd::writeResponseNotFound(w, r, *id);
    return;
  }
  const domain::Model& model = resolved->model;
  const domain::Preset* preset = resolved->preset ? &*resolved->preset : nullptr;
  std::string requested = preset ? "@preset/" + preset->Slug : (*route)->ModelID;
  if (checkToken && !checkToken(w, r, model, preset, requested)) return;

  auto provider = st->FindProvider(c, (*route)->ProviderID);
  if (!provider) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load response provider.");
    return;
  }
  if (!*provider || !(*provider)->Enabled) {
    writeProviderNotConfigured(w, r, model, "openai.responses");
    return;
  }
  if (!invoker.gatewayServiceEnabled(w, r, **provider)) return;
  auto adapter = adapters.find((*provider)->Kind);
  if (adapter == adapters.end() || !adapter->second || !adapter->second->SupportsEndpoint("openai.responses")) {
    writeProviderNotConfigured(w, r, model, "openai.responses");
    return;
  }
  if (auto invalid = validateProviderGatewayHeaders((*provider)->Kind, r.header)) {
    writeGatewayValidationError(w, r, *invalid);
    return;
  }
  auto secret = invoker.gatewayProviderSecret(w, r, *adapter->second, **provider, model, "openai.responses");
  if (!secret) return;

  providers::Request req;
  req.Endpoint = "openai.responses";
  req.Provider = **provider;
  req.Model = model;
  req.Headers = r.header;
  req.Headers.del("X-OpenCode-Session");
  req.Headers.del("X-OpenCode-Client");
  req.UpstreamPath = "/responses/" + http::path_escape(*id) + std::string(suffix);
  req.Method = std::string(method);
  req.RawQuery = r.raw_query;
  req.RequestID = requestid::FromContext(c);
  if (providers::IsOfficialOpenCodeEndpoint((*provider)->BaseURL)) {
    if (auto stored = (*route)->Metadata.if_contains("openCodeSessionId"); stored && stored->is_string()) {
      req.OpenCodeSessionID = std::string(textfmt::trim_space(std::string_view(stored->as_string())));
    }
  }

  auto response = invoker.invokeProvider(c, *adapter->second, *secret, req);
  if (!response) {
    if (providerRequestErrorCode(response.error()) == "PROVIDER_REQUEST_FAILED" &&
        invoker.stoppedLocalRuntimeAfterConnectFailure(c, **provider, response.error())) {
      writeStoppedModelRuntimeError(w, r, (*provider)->ID);
      return;
    }
    writeProviderRequestError(w, r, response.error());
    return;
  }
  if (deleteRouteOnSuccess && response->StatusCode >= 200 && response->StatusCode <= 299) {
    if (auto st2 = st->DeleteResponseRoute(c, *id); !st2) {
      if (response->Body) (void)response->Body->close();
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to delete response route.");
      return;
    }
  }
  writeResponse(w, std::move(*response));
}

}  // namespace halyx::inferenceext
