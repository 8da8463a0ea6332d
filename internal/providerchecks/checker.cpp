#include "internal/providerchecks/checker.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/http/read.h"
#include "internal/httpclient/client.h"
#include "internal/providerchecks/seams.h"
#include "internal/providers/adapters.h"
#include "internal/providers/bedrock_auth.h"
#include "internal/providers/client_bridge.h"
#include "internal/providers/cloud.h"
#include "internal/providers/kinds.h"
#include "internal/providers/upstream.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::providerchecks {

RequestBuilder newProviderCheckHTTPRequest = [](std::string method, std::string url) {
  return providers::newProviderHTTPRequest(std::move(method), std::move(url), nullptr, 0, nullptr);
};

namespace {

using JSON = rawjson::Value;

errs::Error request_error(const errs::Error& cause) { return errs::errorf("{}: {}", errProviderCheckRequest, cause); }

// The first JSON value of what was read, as a stream decoder takes it.
std::optional<JSON> first_value(http::Body& body, size_t limit) {
  auto data = http::read_at_most(body, limit);
  if (!data) return std::nullopt;
  auto parsed = rawjson::parse_prefix(*data);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

bool is_control_rune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Control characters become spaces and every run of white space one space,
// with none at either end.
std::string collapse_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = textfmt::decode_rune(text, i);
    bool space = is_control_rune(r) || textfmt::is_space_rune(r);
    if (space) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    pos = hit + what.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string default_base(std::string_view kind) {
  if (kind == domain::ProviderKindOllama) return std::string(kOllamaDefaultBaseURL);
  if (kind == domain::ProviderKindOpenAI) return std::string(providers::kOpenAIDefaultBaseURL);
  if (kind == domain::ProviderKindAnthropic) return std::string(providers::kAnthropicDefaultBaseURL);
  if (kind == domain::ProviderKindTypesafe) return std::string(providers::kTypeSafeDefaultBaseURL);
  if (kind == domain::ProviderKindOpenRouter) return std::string(providers::kOpenRouterDefaultBaseURL);
  return {};
}

ModelCount count_list(http::Body& body, std::string_view key, bool required) {
  auto doc = first_value(body, maxProviderCheckBodyBytes);
  if (!doc) return {};
  if (doc->is_null()) return {0, !required};
  if (!doc->is_object()) return {};
  const JSON* list = doc->find(key);
  if (!list || list->is_null()) return {0, !required};
  if (!list->is_array()) return {};
  return {static_cast<int64_t>(list->items().size()), true};
}

}  // namespace

std::shared_ptr<HTTPChecker> New(std::shared_ptr<httpclient::Doer> client) {
  if (!client) {
    httpclient::Options options;
    options.redirects = httpclient::Redirects::DontFollow;
    client = std::make_shared<providers::PlainClient>(std::move(options));
  }
  return std::make_shared<HTTPChecker>(providers::providerHTTPDoer(std::move(client)));
}

void providerCheckWithStatus(std::string_view status, domain::ProviderCheck& result) {
  result.Status = std::string(status);
  if (status.empty()) {
    result.MessageKey = "provider.check.unknown";
    return;
  }
  std::string key = "provider.check.";
  for (char c : status) key.push_back(c == '_' ? '.' : c);
  result.MessageKey = std::move(key);
}

void providerCheckWithError(const errs::Error& err, domain::ProviderCheck& result) {
  providerCheckWithStatus(errs::is(err, errProviderCheckRequest) ? domain::ProviderCheckInvalidConfiguration
                                                                 : domain::ProviderCheckUnreachable,
                          result);
  if (errs::as<seams::NetworkDeniedError>(err)) result.MessageKey = "provider.check.blocked.by.policy";
}

errs::Result<std::string> joinProviderCheckURL(std::string_view base, std::string_view path) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return errs::fail(errs::errorf("parse {}: {}", textfmt::quote(base), parsed.error().message()));
  if (!parsed->has_scheme() || !parsed->has_authority() || parsed->encoded_host().empty())
    return errs::fail("provider base URL must include scheme and host");
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
    return errs::fail("provider base URL must not include username, password, query, or fragment");
  boost::urls::url u(*parsed);
  std::string head(parsed->encoded_path());
  while (!head.empty() && head.back() == '/') head.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  u.set_encoded_path(head + "/" + std::string(path));
  return std::string(u.buffer());
}

errs::Result<std::string> providerModelsEndpoint(const domain::Provider& provider) {
  std::string base(textfmt::trim_space(provider.BaseURL));
  if (provider.Kind == domain::ProviderKindBedrock || provider.Kind == domain::ProviderKindAzure) {
    auto cloud = providers::CloudProviderBaseURL(provider);
    if (!cloud) return errs::fail(cloud.error());
    base = *cloud;
  }
  if (base.empty()) base = default_base(provider.Kind);
  if (base.empty()) return errs::fail(fmt::format("provider {} requires a base URL for checks", provider.Kind));
  return joinProviderCheckURL(base, "/models");
}

void setProviderCheckAuth(httpclient::Request& request, std::string_view kind, const credentials::Secret& secret) {
  const std::string& value = secret.Value();
  if (kind == domain::ProviderKindOpenAI || kind == domain::ProviderKindTypesafe ||
      kind == domain::ProviderKindOpenRouter) {
    request.header.set("Authorization", "Bearer " + value);
  } else if (kind == domain::ProviderKindAzure) {
    request.header.set("api-key", value);
  } else if (kind == domain::ProviderKindAnthropic) {
    request.header.set("x-api-key", value);
    request.header.set("anthropic-version", "2023-06-01");
  } else if (kind == domain::ProviderKindMLX || kind == domain::ProviderKindHalyx ||
             kind == domain::ProviderKindOllama || kind == domain::ProviderKindCLIProxy ||
             kind == domain::ProviderKindLlamaCpp || kind == domain::ProviderKindFoundationModels ||
             kind == domain::ProviderKindOpenAICompatibleLocal) {
    if (!value.empty()) request.header.set("Authorization", "Bearer " + value);
  }
}

errs::Result<httpclient::Response> HTTPChecker::getModels(const ctx::Context& c, const std::string& endpoint,
                                                          const credentials::Secret& secret,
                                                          const domain::Provider& provider) {
  auto req = newProviderCheckHTTPRequest("GET", endpoint);
  if (!req) return errs::fail(request_error(req.error()));
  req->header.set("Accept", "application/json");
  if (provider.Kind != domain::ProviderKindBedrock) {
    setProviderCheckAuth(*req, provider.Kind, secret);
    return client_->Do(c, std::move(*req));
  }
  auto auth = providers::ResolveBedrockAuth(provider, secret.Value());
  if (!auth) return errs::fail(request_error(auth.error()));
  if (auth->IsAWS()) {
    if (auto st = providers::SignSigV4Request(*req, "", auth->AWS.AccessKeyID, auth->AWS.SecretAccessKey,
                                              auth->AWS.SessionToken, auth->Region, auth->Service, timex::now());
        !st)
      return errs::fail(request_error(st.error()));
  } else {
    req->header.set("Authorization", "Bearer " + auth->APIKey);
  }
  return client_->Do(c, std::move(*req));
}

ModelCount decodeProviderCheckModelCount(http::Body& body) { return count_list(body, "data", false); }

ModelCount decodeTypeSafeModelCount(http::Body& body) { return count_list(body, "models", true); }

std::string redactProviderCheckDetail(std::string_view message, const std::vector<std::string>& secrets) {
  std::string text(message);
  for (const auto& s : secrets) replace_all(text, s, "[redacted]");
  text = collapse_space(text);
  for (const auto& s : secrets) {
    std::string collapsed = collapse_space(s);
    if (!collapsed.empty()) replace_all(text, collapsed, "[redacted]");
  }
  size_t runes = 0, cut = 0;
  for (size_t i = 0; i < text.size(); ++runes) {
    if (runes == maxProviderCheckDetailRunes - 3) cut = i;
    i += textfmt::decode_rune(text, i).second;
  }
  if (runes <= maxProviderCheckDetailRunes) return text;
  return std::string(textfmt::trim_space(std::string_view(text).substr(0, cut))) + "...";
}

std::string decodeProviderCheckDetailRedacting(http::Body& body, const std::vector<std::string>& secrets) {
  auto doc = first_value(body, maxProviderCheckDetailBytes);
  if (!doc || !(doc->is_object() || doc->is_null())) return {};
  std::string message;
  if (doc->is_object()) {
    const JSON* error = doc->find("error");
    const JSON* top = doc->find("message");
    if (error && !error->is_null() && !error->is_object()) return {};
    const JSON* inner = error && error->is_object() ? error->find("message") : nullptr;
    if ((inner && !inner->is_null() && !inner->is_string()) || (top && !top->is_null() && !top->is_string()))
      return {};
    message = inner && inner->is_string() ? inner->text() : "";
    if (textfmt::trim_space(message).empty()) message = top && top->is_string() ? top->text() : "";
  }
  return redactProviderCheckDetail(message, secrets);
}

std::string decodeProviderCheckDetailForProvider(http::Body& body, const credentials::Secret& secret,
                                                 const domain::Provider& provider) {
  std::vector<std::string> secrets{secret.Value()};
  if (provider.Kind == domain::ProviderKindBedrock)
    if (auto auth = providers::ResolveBedrockAuth(provider, secret.Value()); auth && auth->IsAWS()) {
      secrets.push_back(auth->AWS.AccessKeyID);
      secrets.push_back(auth->AWS.SecretAccessKey);
      secrets.push_back(auth->AWS.SessionToken);
    }
  return decodeProviderCheckDetailRedacting(body, secrets);
}

domain::ProviderCheck HTTPChecker::Check(const ctx::Context& c, const domain::Provider& provider,
                                         bool credentialPresent, const credentials::Secret& secret) {
  auto [check_ctx, release] = ctx::with_timeout(c, providerCheckTimeout);
  ctx::CancelGuard release_on_return(release);

  domain::ProviderCheck result;
  result.ProviderID = provider.ID;
  result.Kind = provider.Kind;
  result.Action = std::string(domain::ProviderActionCheck);
  result.Enabled = provider.Enabled;
  result.CredentialRequired = providers::RequiresCredential(provider.Kind);
  result.CredentialPresent = credentialPresent;
  result.EndpointFamilies = providers::EndpointFamiliesForKind(provider.Kind);

  if (!domain::IsValidProviderKind(provider.Kind)) {
    providerCheckWithStatus(domain::ProviderCheckUnsupported, result);
    return result;
  }
  if (!provider.Enabled) {
    providerCheckWithStatus(domain::ProviderCheckDisabled, result);
    return result;
  }
  if (result.CredentialRequired && !credentialPresent) {
    providerCheckWithStatus(domain::ProviderCheckMissingCredential, result);
    return result;
  }
  auto endpoint = providerModelsEndpoint(provider);
  if (!endpoint) {
    providerCheckWithStatus(domain::ProviderCheckInvalidConfiguration, result);
    return result;
  }
  auto response = getModels(check_ctx, *endpoint, secret, provider);
  if (!response) {
    providerCheckWithError(response.error(), result);
    return result;
  }

  bool body_readable = true;
  if (response->status == 404 && provider.Kind == domain::ProviderKindOpenAICompatibleLocal) {
    if (response->body) (void)response->body->close();
    body_readable = false;
    auto [fallback, ok] = providers::OpenAICompatibleV1FallbackBaseURL(textfmt::trim_space(provider.BaseURL));
    if (ok) {
      auto retry_endpoint = joinProviderCheckURL(fallback, "/models");
      if (retry_endpoint) {
        auto retry = getModels(check_ctx, *retry_endpoint, secret, provider);
        if (!retry) {
          providerCheckWithError(retry.error(), result);
          return result;
        }
        response = std::move(retry);
        body_readable = true;
      }
    }
  }

  result.StatusCode = response->status;
  std::shared_ptr<http::Body> body = response->body ? response->body : http::empty_body();
  struct Closer {
    std::shared_ptr<http::Body> b;
    ~Closer() { (void)b->close(); }
  } closer{body};

  if (response->status >= 200 && response->status <= 299) {
    ModelCount counted = body_readable ? (provider.Kind == domain::ProviderKindTypesafe
                                              ? decodeTypeSafeModelCount(*body)
                                              : decodeProviderCheckModelCount(*body))
                                       : ModelCount{};
    if (!counted.ok) {
      providerCheckWithStatus(domain::ProviderCheckInvalidResponse, result);
      return result;
    }
    if (provider.Kind == domain::ProviderKindAzure) {
      auto names = providers::AzureDeploymentNames(provider);
      if (!names) {
        providerCheckWithStatus(domain::ProviderCheckInvalidConfiguration, result);
        return result;
      }
      counted.count = static_cast<int64_t>(names->size());
    }
    result.ModelCount = counted.count;
    providerCheckWithStatus(domain::ProviderCheckReady, result);
    return result;
  }
  if (body_readable) result.Detail = decodeProviderCheckDetailForProvider(*body, secret, provider);
  providerCheckWithStatus(domain::ProviderCheckRejected, result);
  return result;
}

}  // namespace halyx::providerchecks
