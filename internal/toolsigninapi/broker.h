// The sign-in broker: one in-memory session per OAuth sign-in of a client
// API key to a per-token remote tool integration. A session's task probes
// the remote MCP server, runs the authorization flow, publishes the address
// the user opens, waits for the browser's redirect (handed over by a route),
// exchanges the code and stores the credential through the tool gateway.
// Sessions live at most 10 minutes and are lost when the service stops.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/ctx/oneshot.h"
#include "internal/domain/tool_gateway.h"
#include "internal/errs/errs.h"
#include "internal/http/url.h"
#include "internal/httpclient/client.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"
#include "internal/tooloauth/tooloauth.h"
#include "internal/toolgateway/toolgateway.h"

namespace halyx::toolsigninapi {

inline constexpr std::chrono::minutes toolOAuthSessionTTL{10};
inline constexpr std::string_view statusPending = "pending";
inline constexpr std::string_view statusConnected = "connected";
inline constexpr std::string_view statusFailed = "failed";
inline constexpr std::string_view msgSignInFailed = "Unable to complete sign-in.";
inline constexpr std::string_view msgSignInExpired = "Sign-in expired. Start again.";

// The exact initialize request the remote server is probed with.
inline constexpr std::string_view probeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"quav-halyx","version":"1"}}})";

inline const errs::Error& errNotPerToken = errs::sentinel("integration does not use per-token sign-in");
inline const errs::Error& errNoOAuthRequested = errs::sentinel("remote MCP server did not request OAuth sign-in");
inline const errs::Error& errInvalidAuthURL = errs::sentinel("OAuth server returned an invalid authorization URL");
inline const errs::Error& errInvalidRedirect = errs::sentinel("invalid OAuth redirect URL");
inline const errs::Error& errRedirectNotLocal = errs::sentinel("OAuth redirect must use the localhost callback");
inline const errs::Error& errSessionNotFound = errs::sentinel("sign-in session was not found");
inline const errs::Error& errSessionEnded = errs::sentinel("sign-in session has ended");
inline const errs::Error& errStateMismatch = errs::sentinel("OAuth state does not match this sign-in");
inline const errs::Error& errNoCode = errs::sentinel("OAuth redirect has no authorization code");
inline const errs::Error& errCallbackSubmitted = errs::sentinel("OAuth callback was already submitted");

// The session as the routes answer it.
struct SessionResponse {
  std::string LoginID;
  std::string IntegrationID;
  std::string Status;
  std::string URL;
  std::string Error;
  // {"loginId","integrationId","status","url"?,"error"?}
  std::string json() const;
};

// Where a finished sign-in is stored.
class SignInAccounts {
 public:
  virtual ~SignInAccounts() = default;
  virtual errs::Status SaveTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                       std::string_view token_id, const toolgateway::OAuthCredential& credential) = 0;
};

class Broker {
 public:
  struct Options {
    // The client of the probe and of every request of the flow; default one
    // that follows no redirect.
    std::shared_ptr<httpclient::Doer> HTTP;
    // Called, under the broker's lock, after a sign-in was stored.
    std::function<void(const std::string& integration_id)> OnConnected;
    std::function<timex::Time()> Now = timex::now;
  };
  Broker(std::shared_ptr<SignInAccounts> accounts, Options options);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens a session and returns once its authorization address is known;
  // c bounds only this wait.
  errs::Result<SessionResponse> start(const ctx::Context& c, const std::string& token_id,
                                      const std::string& redirect_url, const domain::ToolIntegration& integration);
  std::optional<SessionResponse> get(const std::string& login_id, const std::string& token_id,
                                     const std::string& integration_id);
  // A redirect address the user copied from the browser.
  errs::Status submit(const std::string& login_id, const std::string& token_id, const std::string& integration_id,
                      std::string_view raw_url);
  // The query values the browser brought to the public callback.
  errs::Status submitPublic(const http::Values& values);
  // Removes matching sessions; an empty argument matches every value.
  void cancel(std::string_view token_id, std::string_view integration_id);
  // Ends every session and waits for their tasks.
  void close();

 private:
  struct Session;
  struct StartSignal;
  struct Callback {
    tooloauth::AuthorizationResult result;
    errs::Error err;
  };
  void run(const ctx::Context& sc, std::shared_ptr<Session> session, domain::ToolIntegration integration,
           std::string redirect_url, std::shared_ptr<StartSignal> signal);
  struct Probe {
    int status = 0;
    std::vector<std::string> challenges;
  };
  errs::Result<Probe> oauthChallenge(const ctx::Context& sc, const std::string& url);
  void fail(const std::shared_ptr<Session>& session, const errs::Error& err);
  errs::Status submitValues(const std::string& login_id, const std::string& token_id,
                            const std::string& integration_id, const http::Values& values);
  void pruneLocked(timex::Time now);

  std::shared_ptr<SignInAccounts> accounts_;
  Options options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Last: the session tasks end before the members they use.
  taskgroup::Group tasks_;
};

}  // namespace halyx::toolsigninapi
