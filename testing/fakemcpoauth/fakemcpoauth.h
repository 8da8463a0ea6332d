// A remote MCP server on a loopback port that asks for OAuth sign-in, with its
// own authorization server: protected-resource and authorization-server
// metadata, dynamic client registration, an authorization endpoint that
// approves at once, and a token endpoint (authorization code with PKCE S256,
// refresh). MCP requests without a token it issued get the scripted
// challenge; with one, the modern protocol and one tool "whoami" that
// answers the token it was called with.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback/loopback.h"

namespace halyx::testing {

class FakeMCPOAuth {
 public:
  struct Options {
    // The status of an MCP request without a valid token (401 or 403; 200
    // serves it without any token).
    int challenge_status = 401;
    // The WWW-Authenticate value; empty: Bearer with resource_metadata and
    // scope "tools:read".
    std::string challenge;
    // Lifetime of issued access tokens, seconds (0: none given).
    int64_t expires_in = 3600;
    // Refresh answers carry a new refresh token.
    bool rotate_refresh = true;
    // The authorization server advertises the "iss" response parameter.
    bool iss_supported = true;
    // The registration answer's token_endpoint_auth_method.
    std::string auth_method = "client_secret_basic";
  };
  explicit FakeMCPOAuth(Options options);
  std::string base() const { return base_; }
  std::string url() const { return base_ + "/mcp"; }

  // What the browser would end on after approving the authorization
  // address: the redirect address with code, state and (when advertised)
  // iss. Empty when the address is not this server's.
  std::string approve(const std::string& auth_url);

  // Counts and what the server saw.
  int registrations();
  int refreshes();
  int codeExchanges();
  // The last authorization address's query values.
  std::map<std::string, std::string> lastAuthorization();
  // The Authorization headers of MCP requests, in order.
  std::vector<std::string> mcpAuthorizations();
  // Ends every access token it issued, so the next call must refresh.
  void expireAccessTokens();

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  void serveMCP(http::ResponseWriter& w, http::Request& r);
  void serveToken(http::ResponseWriter& w, http::Request& r);
  std::string issueToken(std::string& refresh_out);

  Options options_;
  std::string base_;
  std::mutex mu_;
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
  };
  std::map<std::string, Grant> codes_;
  std::map<std::string, bool> access_;
  std::map<std::string, bool> refresh_;
  std::map<std::string, std::string> last_auth_;
  std::vector<std::string> mcp_auth_;
  int registrations_ = 0;
  int refreshes_ = 0;
  int exchanges_ = 0;
  int next_ = 1;
  std::optional<LoopbackServer> server_;
};

}  // namespace halyx::testing
