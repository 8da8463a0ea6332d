// The OAuth 2.0 client of remote tool servers: the token object kept with a
// sign-in, the token endpoint's two grants (authorization code with PKCE, and
// refresh), and the MCP authorization flow that finds the authorization
// server of a remote MCP server, registers a client with it and builds the
// authorization address. Every address the flow reaches must use HTTPS
// unless the MCP server itself is on the loopback interface; no redirect is
// ever followed, and every answer is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "internal/httpclient/client.h"
#include "internal/timex/timex.h"

namespace halyx::tooloauth {

// How a client authenticates at the token endpoint.
enum AuthStyle : int64_t {
  // HTTP Basic first; when that request fails, the form parameters.
  AuthStyleAutoDetect = 0,
  AuthStyleInParams = 1,
  AuthStyleInHeader = 2,
};

// A token stays usable until this close to its expiry.
inline constexpr std::chrono::seconds expiryDelta{10};
// The most an OAuth answer (metadata, registration, token) may hold.
inline constexpr size_t maxOAuthResponseBytes = 1 << 20;

inline const errs::Error& ErrRedirectRefused = errs::sentinel("oauth endpoints may not redirect");
inline const errs::Error& ErrInsecureAddress = errs::sentinel("oauth address must use https");

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // Zero: no expiry.
  timex::Time Expiry;
  int64_t ExpiresIn = 0;

  // Has an expiry that is less than 10 s away or past.
  bool expired(timex::Time now) const;
  bool valid(timex::Time now) const { return !AccessToken.empty() && !expired(now); }
  // The Authorization header value: "Bearer" for an empty or any-case
  // "bearer" type, "MAC" and "Basic" likewise, other types as stored.
  std::string authorization() const;
  friend bool operator==(const Token&, const Token&) = default;
};

struct ClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  int64_t Style = AuthStyleAutoDetect;
  std::vector<std::string> Scopes;
};

// The token endpoint's grants. Form parameters as RFC 6749 defines them; an
// answer without an access token fails.
errs::Result<Token> refreshToken(httpclient::Doer& http, const ctx::Context& c, const ClientConfig& client,
                                 const std::string& refresh_token, timex::Time now);
errs::Result<Token> exchangeCode(httpclient::Doer& http, const ctx::Context& c, const ClientConfig& client,
                                 const std::string& code, const std::string& redirect_url,
                                 const std::string& code_verifier, const std::string& resource, timex::Time now);

// One challenge of a WWW-Authenticate header: its scheme and parameters.
struct Challenge {
  std::string scheme;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  std::string param(std::string_view name) const;
};
std::vector<Challenge> parseChallenges(const std::vector<std::string>& header_values);

// Whether the address may be reached by the flow: https, or http to a
// loopback host when loopback is allowed; IP literals in private,
// link-local, multicast, unspecified or shared ranges never.
errs::Status checkOAuthAddress(std::string_view url, bool allow_loopback);
bool isLoopbackURL(std::string_view url);

// The PKCE pair: a random verifier and its S256 challenge.
struct PKCE {
  std::string verifier;
  std::string challenge;
};
errs::Result<PKCE> newPKCE();
// RFC 7636's S256: unpadded base64url of SHA-256 of the verifier.
std::string s256Challenge(std::string_view verifier);

// What the browser brought back.
struct AuthorizationResult {
  std::string code;
  std::string state;
  std::string iss;
};

struct FlowConfig {
  std::shared_ptr<httpclient::Doer> http;
  std::string redirect_url;
  // The MCP server's address (the protected resource).
  std::string server_url;
  // The probe's answer: 401 or 403 and its challenges.
  int probe_status = 0;
  std::vector<std::string> www_authenticate;
  // Called once with the authorization address; returns the redirect's
  // values or the reason there are none.
  std::function<errs::Result<AuthorizationResult>(const std::string& auth_url)> fetch_code;
  std::function<timex::Time()> now = timex::now;
};

struct FlowResult {
  ClientConfig client;
  Token token;
};

// Runs the flow. nullopt: the server refused for a reason a sign-in cannot
// mend (a 403 that asks for no more scope), so nothing was authorized.
errs::Result<std::optional<FlowResult>> authorize(const ctx::Context& c, const FlowConfig& config);

}  // namespace halyx::tooloauth
