#include <boost/json/serialize.hpp>

#include "internal/codingagentapi/coding_agent_api.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/restrictions.h"
#include "internal/tokens/tokens.h"

namespace halyx::codingagentapi {

namespace json = boost::json;

namespace {

struct enrollmentRequest {
  std::string Agent;
  std::string Model;
  std::vector<std::string> AllowedModels;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using E = enrollmentRequest;
    return std::make_tuple(field("agent", &E::Agent), field("model", &E::Model),
                           field("allowedModels", &E::AllowedModels));
  }
};

struct redeemRequest {
  std::string Code;
  std::string MachineName;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("code", &redeemRequest::Code), field("machineName", &redeemRequest::MachineName));
  }
};

bool has_family(const domain::Model& m, std::string_view family) {
  return std::find(m.EndpointFamilies.begin(), m.EndpointFamilies.end(), family) != m.EndpointFamilies.end();
}

bool host_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
         ch == '_';
}

void invalid_enrollment(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 401, "CODING_AGENT_ENROLLMENT_INVALID",
                         "Enrollment code is invalid, expired, or already used.");
}

void bad_host(http::ResponseWriter& w, const http::Request& r) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "The Host header must be a host name or address with an optional port.",
                         json::value(json::object{{"field", "Host"}}));
}

}  // namespace

std::string codingAgentTokenName(std::string_view display, std::string_view machine) {
  std::string_view m = textfmt::trim_space(machine);
  std::string name(m.empty() ? std::string_view("unknown machine") : m.substr(0, 64));
  return std::string(display) + " \u2014 " + name;
}

std::optional<std::string> codingAgentBaseURL(const http::Request& r) {
  std::string_view host = r.host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char ch : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return std::nullopt;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), host_char)) return std::nullopt;
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return std::nullopt;
    }
    if (std::stoi(std::string(port)) > 65535) return std::nullopt;
  }
  return "http://" + std::string(host);
}

CodingAgentAPI::CodingAgentAPI(httpapi::Server& server, Deps deps) : server_(server), deps_(std::move(deps)) {
  if (!deps_.Broker) deps_.Broker = std::make_shared<codingagents::Broker>();
}

void CodingAgentAPI::createCodingAgentEnrollment(http::ResponseWriter& w, http::Request& r) {
  enrollmentRequest in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid coding agent enrollment object.");
    return;
  }
  const codingagents::Definition* def = codingagents::Find(in.Agent);
  if (!def) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Coding agent is not supported.",
                           json::value(json::object{{"field", "agent"}, {"agent", in.Agent}}));
    return;
  }
  std::string given = textfmt::trimmed(in.Model);
  if (given.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "A model id or alias is required.",
                           json::value(json::object{{"field", "model"}}));
    return;
  }
  auto base = codingAgentBaseURL(r);
  if (!base) return bad_host(w, r);
  auto resolve = [&](std::string_view id, std::string_view plural) -> std::optional<domain::Model> {
    auto found = deps_.ResolveModel ? deps_.ResolveModel(r.context, id)
                                    : errs::Result<std::optional<domain::Model>>(std::nullopt);
    if (!found) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load model.");
      return std::nullopt;
    }
    if (!*found) {
      httpapi::writeAPIError(w, &r, 404, "MODEL_NOT_FOUND", "Model was not found.",
                             json::value(json::object{{"modelId", id}}));
      return std::nullopt;
    }
    if (!has_family(**found, def->EndpointFamily)) {
      httpapi::writeAPIError(w, &r, 400, "MODEL_ENDPOINT_NOT_SUPPORTED",
                             std::string(def->DisplayName) + " needs " + std::string(plural) + " that support" +
                                 (plural == "a model" ? "s" : "") + " the " + std::string(def->EndpointFamily) +
                                 " endpoint family.",
                             json::value(json::object{{"modelId", plural == "a model" ? (*found)->ID : std::string(id)},
                                                      {"endpointFamily", def->EndpointFamily}}));
      return std::nullopt;
    }
    return **found;
  };
  auto model = resolve(given, "a model");
  if (!model) return;
  std::string name = model->ID;
  if (std::find(model->Aliases.begin(), model->Aliases.end(), given) != model->Aliases.end()) {
    name = given;
  } else if (!model->Aliases.empty()) {
    name = model->Aliases.front();
  }
  int64_t context = codingagents::ModelContextLength(*model);
  std::vector<std::string> allowed;
  if (!in.AllowedModels.empty()) {
    auto normalised = tokens::normalizeTokenAllowedModels(in.AllowedModels);
    if (!normalised) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST",
                             "Allowed models must be up to 64 non-empty model ids or aliases.",
                             json::value(json::object{{"field", "allowedModels"}}));
      return;
    }
    for (const auto& entry : *normalised) {
      if (!resolve(entry, "models")) return;
    }
    allowed = std::move(*normalised);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() &&
        std::find(allowed.begin(), allowed.end(), model->ID) == allowed.end()) {
      allowed.insert(allowed.begin(), name);
    }
  }
  auto minted = deps_.Broker->Mint({.Agent = in.Agent, .ModelName = name, .ContextLength = context, .AllowedModels = allowed});
  if (!minted) {
    if (errs::is(minted.error(), codingagents::ErrEnrollmentLimit)) {
      httpapi::writeAPIError(w, &r, 409, "CODING_AGENT_ENROLLMENT_LIMIT_EXCEEDED",
                             "Too many coding agent enrollments are active. Redeem or wait out the existing ones.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to create coding agent enrollment.");
    }
    return;
  }
  std::string setup_url = *base + "/v1/coding-agents/setup.sh?code=" + minted->code;
  std::string ps_url = *base + "/v1/coding-agents/setup.ps1?code=" + minted->code;
  const std::string temp = "([IO.Path]::Combine([IO.Path]::GetTempPath(),'halyx-agent-setup.ps1'))";
  std::string windows = "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"try { Invoke-WebRequest -UseBasicParsing -Uri " +
                        codingagents::powerShellQuote(ps_url) + " -OutFile " + temp + "; & " + temp + " } finally { Remove-Item -LiteralPath " +
                        temp + " -Force -ErrorAction SilentlyContinue }\"";
  json::object out{{"object", "quav.halyx.coding_agent_enrollment"},
                   {"agent", in.Agent},
                   {"model", name},
                   {"contextLength", context}};
  if (!allowed.empty()) {
    json::array list;
    for (const auto& a : allowed) list.emplace_back(a);
    out["allowedModels"] = std::move(list);
  }
  out["code"] = minted->code;
  out["expiresAt"] = timex::format_rfc3339(minted->expiresAt);
  out["setupUrl"] = setup_url;
  out["setupCommand"] = "curl -fsSL '" + setup_url + "' | bash";
  out["setupCommandWindows"] = windows;
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSONText(w, 201, json::serialize(out));
}

void CodingAgentAPI::serveCodingAgentSetupScript(http::ResponseWriter& w, http::Request& r,
                                                 std::string (*render)(const codingagents::SetupScriptParams&),
                                                 std::string_view contentType) {
  std::string code = textfmt::trimmed(r.query().get("code"));
  auto enrollment = deps_.Broker->Verify(code);
  if (!enrollment) return invalid_enrollment(w, r);
  auto base = codingAgentBaseURL(r);
  if (!base) return bad_host(w, r);
  std::string script = render({.BaseURL = *base, .enrollment = *enrollment, .Code = code});
  w.header().set("Content-Type", contentType);
  w.header().set("Cache-Control", "no-store");
  w.write_header(200);
  (void)w.write(script);
}

void CodingAgentAPI::serveSetupShell(http::ResponseWriter& w, http::Request& r) {
  serveCodingAgentSetupScript(w, r, codingagents::RenderSetupScript, "text/x-shellscript; charset=utf-8");
}

void CodingAgentAPI::serveSetupPowerShell(http::ResponseWriter& w, http::Request& r) {
  serveCodingAgentSetupScript(w, r, codingagents::RenderSetupScriptPowerShell, "text/plain; charset=utf-8");
}

void CodingAgentAPI::redeemCodingAgentEnrollment(http::ResponseWriter& w, http::Request& r) {
  if (r.content_length > static_cast<int64_t>(maxCodingAgentRedeemBodyBytes)) {
    httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Enrollment redeem request exceeds the supported size.");
    return;
  }
  redeemRequest in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true, maxCodingAgentRedeemBodyBytes); !st) {
    if (errs::is(st.error(), http::ErrBodyTooLarge)) {
      httpapi::writeAPIError(w, &r, 413, "INVALID_REQUEST", "Enrollment redeem request exceeds the supported size.");
    } else {
      httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid enrollment redeem object.");
    }
    return;
  }
  auto base = codingAgentBaseURL(r);
  if (!base) return bad_host(w, r);
  auto enrollment = deps_.Broker->Consume(textfmt::trim_space(in.Code));
  if (!enrollment) return invalid_enrollment(w, r);
  const codingagents::Definition* def = codingagents::Find(enrollment->Agent);
  std::string display = def ? std::string(def->DisplayName) : enrollment->Agent;
  auto minted = tokens::New(codingAgentTokenName(display, in.MachineName), "local", server_.clock()->now());
  if (!minted) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to generate the agent credential.");
    return;
  }
  domain::Token& t = minted->Record;
  t.Role = std::string(domain::TokenRoleInference);
  t.AllowedModels = enrollment->AllowedModels;
  auto saved = server_.writeWithAuditEvent(
      r, domain::AuditActionTokenCreated, domain::AuditResourceToken, t.ID,
      json::object{{"scope", "local"}, {"role", domain::TokenRoleInference}},
      [&t](const ctx::Context& c, store::Writer& sw) { return sw.PutToken(c, t); });
  if (!saved) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the agent credential.");
    return;
  }
  json::array files;
  for (const auto& f : codingagents::ConfigFiles({.Agent = enrollment->Agent,
                                                  .BaseURL = *base,
                                                  .Token = minted->Plaintext,
                                                  .ModelName = enrollment->ModelName,
                                                  .ContextLength = enrollment->ContextLength})) {
    files.emplace_back(json::object{{"path", f.Path}, {"mode", f.Mode}, {"content", f.Content}});
  }
  json::object out{{"object", "quav.halyx.coding_agent_credential"},
                   {"agent", enrollment->Agent},
                   {"model", enrollment->ModelName},
                   {"contextLength", enrollment->ContextLength},
                   {"baseUrl", *base},
                   {"halyxToken", minted->Plaintext},
                   {"tokenId", t.ID},
                   {"files", std::move(files)}};
  if (enrollment->Agent != "claude-code") out["catalogUrl"] = *base + "/v1/coding-agents/codex/catalog.json";
  w.header().set("Cache-Control", "no-store");
  httpapi::writeJSONText(w, 201, json::serialize(out));
}

void CodingAgentAPI::getCodingAgentCodexCatalog(http::ResponseWriter& w, http::Request& r) {
  auto models = deps_.CatalogModels ? deps_.CatalogModels(r.context)
                                    : errs::Result<std::vector<domain::Model>>(std::vector<domain::Model>{});
  if (!models) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list models.");
    return;
  }
  httpapi::writeJSONText(w, 200, codingagents::CatalogJSON(codingagents::BuildCatalog(*models)));
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<CodingAgentAPI> api) {
  auto h = [&api](void (CodingAgentAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"POST", "/v1/coding-agents/enrollments", "", h(&CodingAgentAPI::createCodingAgentEnrollment)},
      {"POST", "/v1/coding-agents/enrollments/redeem", "", h(&CodingAgentAPI::redeemCodingAgentEnrollment)},
      {"GET", "/v1/coding-agents/setup.sh", "", h(&CodingAgentAPI::serveSetupShell)},
      {"GET", "/v1/coding-agents/setup.ps1", "", h(&CodingAgentAPI::serveSetupPowerShell)},
      {"GET", "/v1/coding-agents/codex/catalog.json", "gateway", h(&CodingAgentAPI::getCodingAgentCodexCatalog)},
  };
}

}  // namespace halyx::codingagentapi
