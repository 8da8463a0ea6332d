// Tokens, the token endpoint's grants and the checks of OAuth addresses.
#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"
#include "internal/netutil/netutil.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tooloauth/tooloauth.h"
#include "internal/tooloauth/wire.h"

namespace halyx::tooloauth {

errs::Result<EndpointAnswer> callEndpoint(httpclient::Doer& http, const ctx::Context& c, httpclient::Request req) {
  auto resp = http.Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  if (resp->status >= 300 && resp->status < 400) {
    resp->body->close();
    return errs::fail(ErrRedirectRefused);
  }
  auto body = httpclient::read_body(*resp, maxOAuthResponseBytes);
  if (!body) return errs::fail(body.error());
  return EndpointAnswer{resp->status, std::move(*body)};
}

namespace {

std::string lower(std::string_view s) { return textfmt::ascii_lower(s); }

std::string answerString(const rawjson::Value& v, std::string_view key) {
  const rawjson::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

// The token of a token endpoint's JSON answer.
errs::Result<Token> tokenFromAnswer(std::string_view body, timex::Time now) {
  auto doc = rawjson::parse(body);
  if (!doc || !doc->is_object()) return errs::fail("oauth2: server response is not a JSON object");
  Token t;
  t.AccessToken = answerString(*doc, "access_token");
  t.TokenType = answerString(*doc, "token_type");
  t.RefreshToken = answerString(*doc, "refresh_token");
  if (const auto* e = doc->find("expires_in"); e != nullptr && e->is_number()) {
    if (auto n = e->to_int64(); n && *n > 0) {
      t.ExpiresIn = *n;
      t.Expiry = now + std::chrono::seconds(*n);
    }
  }
  if (t.AccessToken.empty()) return errs::fail("oauth2: server response missing access_token");
  return t;
}

errs::Result<Token> tokenRequest(httpclient::Doer& http, const ctx::Context& c, const ClientConfig& client,
                                 std::vector<std::pair<std::string, std::string>> form, bool basic, timex::Time now) {
  httpclient::Request req;
  req.method = "POST";
  req.url = client.TokenURL;
  if (basic) {
    req.header.set("Authorization",
                   "Basic " + base64::encode(formEscape(client.ClientID) + ":" + formEscape(client.ClientSecret)));
  } else {
    form.emplace_back("client_id", client.ClientID);
    if (!client.ClientSecret.empty()) form.emplace_back("client_secret", client.ClientSecret);
  }
  req.body = formEncode(form);
  req.content_length = static_cast<int64_t>(req.body.size());
  req.header.set("Content-Type", "application/x-www-form-urlencoded");
  req.header.set("Accept", "application/json");
  auto answer = callEndpoint(http, c, std::move(req));
  if (!answer) return errs::fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return errs::fail(errs::errorf("oauth2: cannot fetch token: HTTP {}", answer->status));
  }
  return tokenFromAnswer(answer->body, now);
}

errs::Result<Token> grant(httpclient::Doer& http, const ctx::Context& c, const ClientConfig& client,
                          const std::vector<std::pair<std::string, std::string>>& form, timex::Time now) {
  if (client.TokenURL.empty()) return errs::fail("oauth2: token URL is empty");
  if (client.Style == AuthStyleInParams) return tokenRequest(http, c, client, form, false, now);
  if (client.Style == AuthStyleInHeader) return tokenRequest(http, c, client, form, true, now);
  auto first = tokenRequest(http, c, client, form, true, now);
  if (first || c.done()) return first;
  return tokenRequest(http, c, client, form, false, now);
}

bool sharedRange(const netutil::IP& ip) {
  static const auto shared = *netutil::IP::parse("100.64.0.0");
  return ip.is_v4() && ip.in_prefix(shared, 10);
}

}  // namespace

std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += formEscape(k) + "=" + formEscape(v);
  }
  return out;
}

bool Token::expired(timex::Time now) const {
  if (Expiry.is_zero()) return false;
  return Expiry - now < std::chrono::duration_cast<timex::Duration>(expiryDelta);
}

std::string Token::authorization() const {
  std::string type = TokenType;
  std::string l = lower(type);
  if (l.empty() || l == "bearer") {
    type = "Bearer";
  } else if (l == "mac") {
    type = "MAC";
  } else if (l == "basic") {
    type = "Basic";
  }
  return type + " " + AccessToken;
}

errs::Result<Token> refreshToken(httpclient::Doer& http, const ctx::Context& c, const ClientConfig& client,
                                 const std::string& refresh_token, timex::Time now) {
  if (refresh_token.empty()) return errs::fail("oauth2: token expired and refresh token is not set");
  return grant(http, c, client, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}, now);
}

errs::Result<Token> exchangeCode(httpclient::Doer& http, const ctx::Context& c, const ClientConfig& client,
                                 const std::string& code, const std::string& redirect_url,
                                 const std::string& code_verifier, const std::string& resource, timex::Time now) {
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", code},
                                                           {"redirect_uri", redirect_url},
                                                           {"code_verifier", code_verifier}};
  if (!resource.empty()) form.emplace_back("resource", resource);
  return grant(http, c, client, form, now);
}

std::string Challenge::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

namespace {

bool tokenChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) ||
         std::string_view("!#$%&'*+-.^_`|~/=").find(ch) != std::string_view::npos;
}

// Challenges of one header value: "Bearer a=b, c=\"d\", Basic realm=x".
void parseChallengeValue(std::string_view s, std::vector<Challenge>& out) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto read_token = [&] {
    size_t start = i;
    while (i < s.size() && tokenChar(s[i]) && s[i] != '=') ++i;
    return std::string(s.substr(start, i - start));
  };
  while (i < s.size()) {
    skip_space();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    size_t before = i;
    std::string word = read_token();
    if (word.empty()) {
      ++i;
      continue;
    }
    skip_space();
    if (i < s.size() && s[i] == '=' && !out.empty() && before != 0) {
      // name=value of the current challenge.
      ++i;
      skip_space();
      std::string value;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value.push_back(s[i++]);
        }
        if (i < s.size()) ++i;
      } else {
        size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') ++i;
        value = std::string(s.substr(start, i - start));
      }
      out.back().params.emplace_back(lower(word), value);
      continue;
    }
    // A new scheme; a token68 after it is kept as it is nowhere needed.
    out.push_back(Challenge{lower(word), {}});
    if (i < s.size() && s[i] == '=') {
      while (i < s.size() && s[i] != ',') ++i;
    }
  }
}

}  // namespace

std::vector<Challenge> parseChallenges(const std::vector<std::string>& header_values) {
  std::vector<Challenge> out;
  for (const auto& v : header_values) {
    std::vector<Challenge> one;
    parseChallengeValue(v, one);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

bool isLoopbackURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string host = lower(std::string(u->host_address()));
  if (host == "localhost") return true;
  auto ip = netutil::IP::parse(host);
  return ip && ip->is_loopback();
}

errs::Status checkOAuthAddress(std::string_view url, bool allow_loopback) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host_address().empty()) return errs::fail(errs::errorf("invalid oauth address {}", textfmt::quote(url)));
  std::string scheme = lower(std::string(u->scheme()));
  std::string host = lower(std::string(u->host_address()));
  auto ip = netutil::IP::parse(host);
  bool loopback = host == "localhost" || (ip && ip->is_loopback());
  if (ip && (ip->is_private() || ip->is_link_local_unicast() || ip->is_multicast() || ip->is_unspecified() ||
             sharedRange(*ip))) {
    return errs::fail(errs::errorf("oauth address {} is in a refused range", textfmt::quote(host)));
  }
  if (loopback) {
    if (!allow_loopback) return errs::fail(errs::errorf("oauth address {} is a loopback address", textfmt::quote(host)));
    if (scheme == "http" || scheme == "https") return {};
  }
  if (scheme != "https") return errs::fail(ErrInsecureAddress);
  return {};
}

std::string s256Challenge(std::string_view verifier) {
  return base64::encode(hashing::bytes(hashing::sha256(verifier)), base64::Form::RawURL);
}

errs::Result<std::string> randomToken(size_t n) {
  std::string bytes(n, '\0');
  if (!entropy::read(reinterpret_cast<unsigned char*>(bytes.data()), n)) {
    return errs::fail("unable to read random bytes");
  }
  return base64::encode(bytes, base64::Form::RawURL);
}

errs::Result<PKCE> newPKCE() {
  auto verifier = randomToken(32);
  if (!verifier) return errs::fail(verifier.error());
  return PKCE{*verifier, s256Challenge(*verifier)};
}

}  // namespace halyx::tooloauth
