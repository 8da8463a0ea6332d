#include "internal/toolsigninapi/broker.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::toolsigninapi {

struct Broker::Session {
  std::string id;
  std::string integrationID;
  std::string tokenID;
  timex::Time createdAt;
  std::string authURL;
  std::string oauthState;
  std::string status;
  std::string err;
  // The one redirect the flow may be handed (a queue of capacity 1).
  std::optional<Callback> callback;
  ctx::OneShot callbackReady;
  ctx::CancelFunc cancel;
};

// The first of: the authorization address, or the failure before it.
struct Broker::StartSignal {
  std::mutex mu;
  std::optional<std::string> url;
  errs::Error err;
  ctx::OneShot fired;
  void publish(std::string u) {
    std::lock_guard lock(mu);
    if (fired.fired()) return;
    url = std::move(u);
    fired.fire();
  }
  void failed(errs::Error e) {
    std::lock_guard lock(mu);
    if (fired.fired()) return;
    err = std::move(e);
    fired.fire();
  }
};

std::string SessionResponse::json() const {
  boost::json::object o;
  o["loginId"] = LoginID;
  o["integrationId"] = IntegrationID;
  o["status"] = Status;
  if (!URL.empty()) o["url"] = URL;
  if (!Error.empty()) o["error"] = Error;
  return boost::json::serialize(o);
}

Broker::Broker(std::shared_ptr<SignInAccounts> accounts, Options options)
    : accounts_(std::move(accounts)), options_(std::move(options)) {
  if (!options_.HTTP) {
    httpclient::Options o;
    o.redirects = httpclient::Redirects::DontFollow;
    o.user_agent = "quav-halyx";
    options_.HTTP = std::make_shared<httpclient::Client>(o);
  }
  if (!options_.Now) options_.Now = timex::now;
}

Broker::~Broker() { close(); }

void Broker::close() {
  cancel("", "");
  tasks_.close();
}

void Broker::pruneLocked(timex::Time now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->createdAt > toolOAuthSessionTTL) {
      it->second->cancel();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

errs::Result<SessionResponse> Broker::start(const ctx::Context& c, const std::string& token_id,
                                            const std::string& redirect_url,
                                            const domain::ToolIntegration& integration) {
  std::string mode = integration.AuthMode.empty() ? "shared" : integration.AuthMode;
  if (mode != domain::ToolAuthModePerToken || integration.Transport != domain::ToolTransportStreamableHTTP) {
    return errs::fail(errNotPerToken);
  }
  auto uuid = actionjobs::new_uuid();
  std::erase(uuid, '-');
  auto session = std::make_shared<Session>();
  session->id = "toauth_" + uuid;
  session->integrationID = integration.ID;
  session->tokenID = token_id;
  session->createdAt = options_.Now();
  session->status = statusPending;
  // Independent of the request: the session outlives it.
  auto [sc, cancel] = ctx::with_timeout(tasks_.context(), toolOAuthSessionTTL);
  session->cancel = cancel;
  {
    std::lock_guard lock(mu_);
    pruneLocked(options_.Now());
    sessions_[session->id] = session;
  }
  auto signal = std::make_shared<StartSignal>();
  bool started = tasks_.go([this, sc = sc, session, integration, redirect_url, signal](const ctx::Context&) {
    run(sc, session, integration, redirect_url, signal);
  });
  if (!started) {
    cancel();
    std::lock_guard lock(mu_);
    sessions_.erase(session->id);
    return errs::fail(ctx::ErrCanceled);
  }
  if (!signal->fired.wait(c)) {
    cancel();
    return errs::fail(c.err());
  }
  std::lock_guard lock(signal->mu);
  if (!signal->url) {
    cancel();
    return errs::fail(signal->err);
  }
  return SessionResponse{session->id, integration.ID, std::string(statusPending), *signal->url, ""};
}

errs::Result<Broker::Probe> Broker::oauthChallenge(const ctx::Context& sc, const std::string& url) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.header.set("Accept", "application/json, text/event-stream");
  req.header.set("Content-Type", "application/json");
  req.body = std::string(probeBody);
  req.content_length = static_cast<int64_t>(req.body.size());
  auto resp = options_.HTTP->Do(sc, std::move(req));
  if (!resp) return errs::fail(resp.error());
  (void)httpclient::read_body(*resp, tooloauth::maxOAuthResponseBytes);
  if (resp->status != 401 && resp->status != 403) return errs::fail(errNoOAuthRequested);
  return Probe{resp->status, resp->header.values("WWW-Authenticate")};
}

void Broker::fail(const std::shared_ptr<Session>& session, const errs::Error& err) {
  std::lock_guard lock(mu_);
  if (session->status != statusPending) return;
  session->status = statusFailed;
  session->err = errs::is(err, ctx::ErrDeadlineExceeded) ? msgSignInExpired : msgSignInFailed;
}

void Broker::run(const ctx::Context& sc, std::shared_ptr<Session> session, domain::ToolIntegration integration,
                 std::string redirect_url, std::shared_ptr<StartSignal> signal) {
  auto ended = [&](const errs::Error& err) {
    fail(session, err);
    signal->failed(err);
  };
  auto probe = oauthChallenge(sc, integration.URL);
  if (!probe) return ended(probe.error());

  std::optional<toolgateway::OAuthCredential> credential;
  tooloauth::FlowConfig flow;
  flow.http = options_.HTTP;
  flow.redirect_url = redirect_url;
  flow.server_url = integration.URL;
  flow.probe_status = probe->status;
  flow.www_authenticate = probe->challenges;
  flow.now = options_.Now;
  flow.fetch_code = [&](const std::string& auth_url) -> errs::Result<tooloauth::AuthorizationResult> {
    auto u = boost::urls::parse_uri_reference(auth_url);
    std::string state;
    if (u) {
      auto params = u->params();
      if (auto it = params.find("state"); it != params.end()) state = std::string((*it).value);
    }
    if (state.empty()) return errs::fail(errInvalidAuthURL);
    ctx::OneShot ready;
    {
      std::lock_guard lock(mu_);
      session->authURL = auth_url;
      session->oauthState = state;
      ready = session->callbackReady;
    }
    signal->publish(auth_url);
    if (!ready.wait(sc)) return errs::fail(sc.err());
    std::lock_guard lock(mu_);
    if (session->callback->err) return errs::fail(session->callback->err);
    return session->callback->result;
  };
  auto result = tooloauth::authorize(sc, flow);
  if (!result) return ended(result.error());
  // Nothing was authorized: there is no credential to store.
  if (!*result) return ended(toolgateway::ErrOAuthCredentialIncomplete);
  const auto& got = **result;
  toolgateway::OAuthCredential cred{got.client.ClientID, got.client.ClientSecret, got.client.AuthURL,
                                    got.client.TokenURL, got.client.Style,        got.client.Scopes,
                                    got.token};
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session->id);
  if (it == sessions_.end() || it->second != session || session->status != statusPending) return;
  if (auto st = accounts_->SaveTokenSignIn(sc, integration.ID, session->tokenID, cred); !st) {
    session->status = statusFailed;
    session->err = msgSignInFailed;
  } else {
    session->status = statusConnected;
    session->err.clear();
    if (options_.OnConnected) options_.OnConnected(integration.ID);
  }
  signal->failed(errs::New("sign-in ended before its address was published"));
}

std::optional<SessionResponse> Broker::get(const std::string& login_id, const std::string& token_id,
                                           const std::string& integration_id) {
  std::lock_guard lock(mu_);
  pruneLocked(options_.Now());
  auto it = sessions_.find(login_id);
  if (it == sessions_.end() || it->second->tokenID != token_id || it->second->integrationID != integration_id) {
    return std::nullopt;
  }
  const auto& s = *it->second;
  return SessionResponse{login_id, integration_id, s.status, s.authURL, s.err};
}

errs::Status Broker::submit(const std::string& login_id, const std::string& token_id,
                            const std::string& integration_id, std::string_view raw_url) {
  auto u = boost::urls::parse_uri(textfmt::trim_space(raw_url));
  if (!u || u->host_address().empty()) return errs::fail(errInvalidRedirect);
  auto parsed = http::parse_query(u->encoded_query());
  if (parsed.values.get("state").empty()) return errs::fail(errInvalidRedirect);
  std::string host = textfmt::ascii_lower(std::string(u->host_address()));
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return errs::fail(errRedirectNotLocal);
  return submitValues(login_id, token_id, integration_id, parsed.values);
}

errs::Status Broker::submitPublic(const http::Values& values) {
  std::string state = values.get("state");
  std::string login, token, integration;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (!state.empty() && s->oauthState == state) {
        login = id;
        token = s->tokenID;
        integration = s->integrationID;
        break;
      }
    }
  }
  if (login.empty()) return errs::fail(errSessionNotFound);
  return submitValues(login, token, integration, values);
}

errs::Status Broker::submitValues(const std::string& login_id, const std::string& token_id,
                                  const std::string& integration_id, const http::Values& values) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(login_id);
  if (it == sessions_.end() || it->second->tokenID != token_id || it->second->integrationID != integration_id ||
      it->second->status != statusPending) {
    return errs::fail(errSessionEnded);
  }
  auto& s = *it->second;
  if (values.get("state") != s.oauthState || s.oauthState.empty()) return errs::fail(errStateMismatch);
  Callback cb;
  cb.result = {values.get("code"), values.get("state"), values.get("iss")};
  if (std::string e = values.get("error"); !e.empty()) {
    // The provider's own text stays out of the session.
    cb.err = errs::New("OAuth provider rejected sign-in: " + e);
  } else if (cb.result.code.empty()) {
    return errs::fail(errNoCode);
  }
  if (s.callback) return errs::fail(errCallbackSubmitted);
  s.callback = std::move(cb);
  s.callbackReady.fire();
  return {};
}

void Broker::cancel(std::string_view token_id, std::string_view integration_id) {
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& s = *it->second;
    if ((token_id.empty() || s.tokenID == token_id) && (integration_id.empty() || s.integrationID == integration_id)) {
      s.cancel();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace halyx::toolsigninapi
