// The tool sign-in routes: a client API key signs in to a per-token remote
// tool integration (own routes), an administrator does so for another key
// and lists or removes its sign-ins (managed routes), and the browser's
// redirect comes back to the public callback, which the sign-in's state
// value ties to its session. None of them writes an audit event; no reply
// carries a token, a secret or a credential reference.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/operational.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/toolgateway/toolgateway.h"
#include "internal/toolsigninapi/broker.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::toolsigninapi {

struct Deps {
  std::shared_ptr<toolstore::ToolGatewayStore> Store;
  std::shared_ptr<toolgateway::Manager> Manager;
  std::shared_ptr<toolsigninapi::Broker> Broker;
  // FindTokenByID of the state store.
  std::function<errs::Result<std::optional<domain::Token>>(const ctx::Context&, std::string_view)> FindToken;
  // The port the service is configured to listen on (3939 when unset).
  int Port = 3939;
  // Wakes the tool-list subscribers; may be empty.
  std::function<void()> NotifyToolListChanged;
  // The integrations' own listing and acceptance of tools, for an
  // integration whose CallerTokenID names the key whose view is asked for;
  // absent: those routes answer that the tool gateway is unavailable.
  std::function<void(http::ResponseWriter&, http::Request&, domain::ToolIntegration)> ListToolsForToken;
  std::function<void(http::ResponseWriter&, http::Request&, const domain::ToolIntegration&)> AcceptToolsForToken;
};

// The Manager as the broker's store of finished sign-ins.
std::shared_ptr<SignInAccounts> managerAccounts(std::shared_ptr<toolgateway::Manager> manager);

class ToolSignInAPI {
 public:
  explicit ToolSignInAPI(Deps deps) : deps_(std::move(deps)) {}

  void startToolTokenSignIn(http::ResponseWriter& w, http::Request& r);
  void getToolTokenSignIn(http::ResponseWriter& w, http::Request& r);
  void completeToolTokenSignIn(http::ResponseWriter& w, http::Request& r);
  void disconnectOwnToolSignIn(http::ResponseWriter& w, http::Request& r);
  void receiveToolOAuthCallback(http::ResponseWriter& w, http::Request& r);
  void listTokenToolSignIns(http::ResponseWriter& w, http::Request& r);
  void startManagedToolSignIn(http::ResponseWriter& w, http::Request& r);
  void getManagedToolSignIn(http::ResponseWriter& w, http::Request& r);
  void completeManagedToolSignIn(http::ResponseWriter& w, http::Request& r);
  void disconnectTokenToolSignIn(http::ResponseWriter& w, http::Request& r);
  void listTokenSignInTools(http::ResponseWriter& w, http::Request& r);
  void acceptTokenSignInTools(http::ResponseWriter& w, http::Request& r);

 private:
  bool available(http::ResponseWriter& w, const http::Request& r);
  std::optional<domain::ToolIntegration> findToolIntegrationByID(http::ResponseWriter& w, const http::Request& r,
                                                                 const std::string& id);
  std::optional<domain::ToolIntegration> findManagedToolSignInTarget(http::ResponseWriter& w, const http::Request& r);
  void startToolSignInForToken(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                               const domain::ToolIntegration& integration);
  void getToolSignInForToken(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                             const std::string& integration_id);
  void completeToolSignInForToken(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                                  const std::string& integration_id);
  void deleteToolSignIn(http::ResponseWriter& w, http::Request& r, const std::string& token_id,
                        const std::string& integration_id);

  Deps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ToolSignInAPI> api);

}  // namespace halyx::toolsigninapi
