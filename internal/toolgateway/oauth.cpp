// Per-token OAuth sign-ins: the stored credential, its saves and removals,
// and the access token of a call, refreshed once per credential however many
// calls find it expired at the same time.
#include <fmt/format.h>

#include "internal/actionjobs/audit.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolgateway/toolgateway.h"

namespace halyx::toolgateway {

struct Manager::OAuthRefresh {
  ctx::OneShot done;
  // Written before done fires.
  errs::Error err;
};

namespace {

rawjson::Value jsonText(std::string_view s) { return rawjson::Value::string(std::string(s)); }

bool complete(const OAuthCredential& c) {
  return !c.ClientID.empty() && !c.AuthURL.empty() && !c.TokenURL.empty() && !c.Token.AccessToken.empty();
}

std::string newSignInRef(std::string_view integration_id, std::string_view token_id) {
  return fmt::format("credential://tool-integration/{}/{}/oauth-{}", integration_id, token_id,
                     actionjobs::new_uuid());
}

errs::Result<std::string> stringField(const rawjson::Value& doc, std::string_view key) {
  const rawjson::Value* v = doc.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return errs::fail(errStoredOAuthInvalid);
  return v->text();
}

}  // namespace

std::string legacyTokenSignInRef(std::string_view integration_id, std::string_view token_id) {
  return fmt::format("credential://tool-integration/{}/token/{}/oauth", integration_id, token_id);
}

errs::Result<std::string> EncodeOAuthCredential(const OAuthCredential& credential) {
  if (!complete(credential)) return errs::fail(ErrOAuthCredentialIncomplete);
  rawjson::Value doc = rawjson::Value::object();
  doc.set("clientId", jsonText(credential.ClientID));
  if (!credential.ClientSecret.empty()) doc.set("clientSecret", jsonText(credential.ClientSecret));
  doc.set("authUrl", jsonText(credential.AuthURL));
  doc.set("tokenUrl", jsonText(credential.TokenURL));
  if (credential.AuthStyle != 0) doc.set("authStyle", rawjson::Value::number(credential.AuthStyle));
  if (!credential.Scopes.empty()) {
    rawjson::Value scopes = rawjson::Value::array();
    for (const auto& s : credential.Scopes) scopes.items().push_back(jsonText(s));
    doc.set("scopes", std::move(scopes));
  }
  const auto& t = credential.Token;
  rawjson::Value token = rawjson::Value::object();
  token.set("access_token", jsonText(t.AccessToken));
  if (!t.TokenType.empty()) token.set("token_type", jsonText(t.TokenType));
  if (!t.RefreshToken.empty()) token.set("refresh_token", jsonText(t.RefreshToken));
  token.set("expiry", jsonText(timex::format_rfc3339nano(t.Expiry)));
  if (t.ExpiresIn != 0) token.set("expires_in", rawjson::Value::number(t.ExpiresIn));
  doc.set("token", std::move(token));
  return rawjson::write(doc, {.escape_html = false});
}

errs::Result<OAuthCredential> decodeOAuthCredential(std::string_view secret) {
  auto doc = rawjson::parse(secret);
  if (!doc || !doc->is_object()) return errs::fail(errStoredOAuthInvalid);
  OAuthCredential out;
  for (auto [key, dst] : {std::pair{"clientId", &out.ClientID}, std::pair{"clientSecret", &out.ClientSecret},
                          std::pair{"authUrl", &out.AuthURL}, std::pair{"tokenUrl", &out.TokenURL}}) {
    auto v = stringField(*doc, key);
    if (!v) return errs::fail(v.error());
    *dst = std::move(*v);
  }
  if (const auto* style = doc->find("authStyle"); style != nullptr && !style->is_null()) {
    auto n = style->is_number() ? style->to_int64() : std::nullopt;
    if (!n) return errs::fail(errStoredOAuthInvalid);
    out.AuthStyle = *n;
  }
  if (const auto* scopes = doc->find("scopes"); scopes != nullptr && !scopes->is_null()) {
    if (!scopes->is_array()) return errs::fail(errStoredOAuthInvalid);
    for (const auto& s : scopes->items()) {
      if (!s.is_string()) return errs::fail(errStoredOAuthInvalid);
      out.Scopes.push_back(s.text());
    }
  }
  const rawjson::Value* token = doc->find("token");
  if (token != nullptr && !token->is_null()) {
    if (!token->is_object()) return errs::fail(errStoredOAuthInvalid);
    for (auto [key, dst] : {std::pair{"access_token", &out.Token.AccessToken},
                            std::pair{"token_type", &out.Token.TokenType},
                            std::pair{"refresh_token", &out.Token.RefreshToken}}) {
      auto v = stringField(*token, key);
      if (!v) return errs::fail(v.error());
      *dst = std::move(*v);
    }
    auto expiry = stringField(*token, "expiry");
    if (!expiry) return errs::fail(expiry.error());
    // Year 1 is the written form of "no expiry".
    if (!expiry->empty() && !expiry->starts_with("0001-01-01T00:00:00")) {
      auto t = timex::parse_rfc3339(*expiry);
      if (!t) return errs::fail(errStoredOAuthInvalid);
      out.Token.Expiry = *t;
    }
    if (const auto* in = token->find("expires_in"); in != nullptr && !in->is_null()) {
      auto n = in->is_number() ? in->to_int64() : std::nullopt;
      if (!n) return errs::fail(errStoredOAuthInvalid);
      out.Token.ExpiresIn = *n;
    }
  }
  if (token == nullptr || token->is_null() || !complete(out)) return errs::fail(errStoredOAuthIncomplete);
  return out;
}

errs::Status Manager::SaveTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                      std::string_view token_id, const OAuthCredential& credential) {
  auto encoded = EncodeOAuthCredential(credential);
  if (!encoded) return errs::fail(encoded.error());
  auto secret = credentials::NewSecret(std::move(*encoded));
  if (!secret) return errs::fail(secret.error());
  std::lock_guard lock(oauth_mu_);
  auto existing = store_->FindToolTokenSignIn(c, integration_id, token_id);
  if (!existing) return errs::fail(existing.error());
  std::string ref = newSignInRef(integration_id, token_id);
  if (auto st = vault_->Store(c, ref, *secret); !st) return st;
  auto now = timex::now();
  domain::ToolTokenSignIn row;
  row.IntegrationID = std::string(integration_id);
  row.TokenID = std::string(token_id);
  row.CredentialRef = ref;
  row.CreatedAt = *existing ? (*existing)->CreatedAt : now;
  row.UpdatedAt = now;
  if (auto st = store_->PutToolTokenSignIn(c, row); !st) {
    cleanupOAuthCredential(ref);
    return st;
  }
  if (*existing && !(*existing)->CredentialRef.empty() && (*existing)->CredentialRef != ref) {
    cleanupOAuthCredential((*existing)->CredentialRef);
  }
  return {};
}

errs::Status Manager::DeleteTokenSignIn(const ctx::Context& c, std::string_view integration_id,
                                        std::string_view token_id) {
  std::lock_guard lock(oauth_mu_);
  auto existing = store_->FindToolTokenSignIn(c, integration_id, token_id);
  if (!existing) return errs::fail(existing.error());
  std::string ref = *existing && !(*existing)->CredentialRef.empty() ? (*existing)->CredentialRef
                                                                      : legacyTokenSignInRef(integration_id, token_id);
  if (auto st = vault_->Delete(c, ref); !st && !credentials::IsNotFound(st.error())) return st;
  return store_->DeleteToolTokenSignIn(c, integration_id, token_id);
}

void Manager::cleanupOAuthCredential(const std::string& ref) {
  auto st = vault_->Delete(ctx::background(), ref);
  if (!st && !credentials::IsNotFound(st.error())) {
    logging::warn("unused tool OAuth credential cleanup failed", {{"error", st.error()}});
  }
}

errs::Result<OAuthCredential> Manager::readCurrentOAuthCredential(const ctx::Context& c,
                                                                  const domain::ToolTokenSignIn& expected) {
  auto found = store_->FindToolTokenSignIn(c, expected.IntegrationID, expected.TokenID);
  if (!found) return errs::fail(found.error());
  if (!*found || (*found)->CredentialRef != expected.CredentialRef) return errs::fail(ErrAuthenticationRequired);
  auto secret = vault_->Resolve(c, expected.CredentialRef);
  if (!secret) {
    if (credentials::IsNotFound(secret.error())) return errs::fail(ErrAuthenticationRequired);
    return errs::fail(secret.error());
  }
  return decodeOAuthCredential(secret->Value());
}

errs::Result<tooloauth::Token> Manager::accountOAuthToken(const ctx::Context& c,
                                                          const domain::ToolTokenSignIn& expected) {
  while (true) {
    if (c.done()) return errs::fail(c.err());
    std::shared_ptr<OAuthRefresh> refresh;
    {
      std::lock_guard lock(oauth_mu_);
      if (lifecycle_.done()) return errs::fail(lifecycle_.err());
      auto current = readCurrentOAuthCredential(c, expected);
      if (!current) return errs::fail(current.error());
      if (current->Token.valid(timex::now())) return current->Token;
      auto it = oauth_refreshes_.find(expected.CredentialRef);
      if (it != oauth_refreshes_.end()) {
        refresh = it->second;
      } else {
        refresh = std::make_shared<OAuthRefresh>();
        oauth_refreshes_[expected.CredentialRef] = refresh;
        bool started = tasks_.go([this, expected, before = *current, refresh](const ctx::Context& tc) {
          refreshOAuthCredential(tc, expected, before, refresh);
        });
        if (!started) {
          oauth_refreshes_.erase(expected.CredentialRef);
          return errs::fail(ctx::ErrCanceled);
        }
      }
    }
    if (!refresh->done.wait(c)) return errs::fail(c.err());
    std::lock_guard lock(oauth_mu_);
    if (refresh->err) return errs::fail(refresh->err);
  }
}

void Manager::refreshOAuthCredential(const ctx::Context& task_ctx, domain::ToolTokenSignIn expected,
                                     OAuthCredential before, std::shared_ptr<OAuthRefresh> refresh) {
  // Bound by shut-down and its own deadline only: callers that stop waiting
  // do not end it.
  auto [rc, cancel] = ctx::with_timeout(lifecycle_, oauthRefreshTimeout);
  ctx::CancelGuard guard(cancel);
  (void)task_ctx;
  errs::Error err;
  tooloauth::Token next = before.Token;
  if (!before.Token.valid(timex::now())) {
    tooloauth::ClientConfig client{before.ClientID, before.ClientSecret, before.AuthURL,
                                   before.TokenURL, before.AuthStyle,    before.Scopes};
    auto got = tooloauth::refreshToken(*http_, rc, client, before.Token.RefreshToken, timex::now());
    if (!got) {
      err = got.error();
    } else {
      next = std::move(*got);
      if (next.RefreshToken.empty()) next.RefreshToken = before.Token.RefreshToken;
      if (!next.valid(timex::now())) err = errOAuthRefreshUnusable;
    }
  }
  std::lock_guard lock(oauth_mu_);
  if (!err) {
    // Written back only while the record still names this credential.
    auto current = readCurrentOAuthCredential(rc, expected);
    if (!current) {
      err = current.error();
    } else {
      OAuthCredential updated = before;
      updated.Token = next;
      auto encoded = EncodeOAuthCredential(updated);
      if (!encoded) {
        err = encoded.error();
      } else if (auto secret = credentials::NewSecret(std::move(*encoded)); !secret) {
        err = secret.error();
      } else if (auto st = vault_->Store(rc, expected.CredentialRef, *secret); !st) {
        err = st.error();
      }
    }
  }
  refresh->err = err;
  oauth_refreshes_.erase(expected.CredentialRef);
  refresh->done.fire();
}

errs::Result<std::map<std::string, std::string>> Manager::remoteHeaders(const ctx::Context& c,
                                                                        const domain::ToolIntegration& integration) {
  if (integration.AuthMode != domain::ToolAuthModePerToken) {
    auto secret = resolveSecret(c, integration.CredentialRef);
    if (!secret) return errs::fail(secret.error());
    return std::move(secret->Headers);
  }
  std::string token_id = textfmt::trimmed(integration.CallerTokenID);
  if (token_id.empty()) return errs::fail(ErrAuthenticationRequired);
  auto found = store_->FindToolTokenSignIn(c, integration.ID, token_id);
  if (!found) return errs::fail(found.error());
  if (!*found) return errs::fail(ErrAuthenticationRequired);
  auto token = accountOAuthToken(c, **found);
  if (!token) return errs::fail(token.error());
  // The shared secret headers are not sent in this mode.
  return std::map<std::string, std::string>{{"Authorization", token->authorization()}};
}

}  // namespace halyx::toolgateway
