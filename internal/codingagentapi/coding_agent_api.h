// The coding-agent routes: an administrator's enrolment (a single-use code and
// the commands that use it), the setup scripts fetched with the code, the
// redeem that spends it for an inference-only client token, and the model
// catalogue the Codex agents read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/codingagents/codingagents.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"

namespace halyx::codingagentapi {

inline constexpr size_t maxCodingAgentRedeemBodyBytes = 8192;

struct Deps {
  std::shared_ptr<codingagents::Broker> Broker;
  // A model by id or alias, as the gateway resolves it (hidden ones left out).
  std::function<errs::Result<std::optional<domain::Model>>(const ctx::Context&, std::string_view)> ResolveModel;
  // The gateway's model list as the request's caller sees it.
  std::function<errs::Result<std::vector<domain::Model>>(const ctx::Context&)> CatalogModels;
};

// The agent's display name, " — " and the trimmed machine name (first 64
// bytes; "unknown machine" when empty).
std::string codingAgentTokenName(std::string_view display, std::string_view machine);

// The address the caller used: "http://" and the Host header, which must be a
// plain host with an optional port; nullopt for anything else.
std::optional<std::string> codingAgentBaseURL(const http::Request& r);

class CodingAgentAPI {
 public:
  CodingAgentAPI(httpapi::Server& server, Deps deps);

  void createCodingAgentEnrollment(http::ResponseWriter& w, http::Request& r);
  void redeemCodingAgentEnrollment(http::ResponseWriter& w, http::Request& r);
  void serveSetupShell(http::ResponseWriter& w, http::Request& r);
  void serveSetupPowerShell(http::ResponseWriter& w, http::Request& r);
  void getCodingAgentCodexCatalog(http::ResponseWriter& w, http::Request& r);

 private:
  void serveCodingAgentSetupScript(http::ResponseWriter& w, http::Request& r,
                                   std::string (*render)(const codingagents::SetupScriptParams&),
                                   std::string_view contentType);

  httpapi::Server& server_;
  Deps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<CodingAgentAPI> api);

}  // namespace halyx::codingagentapi
