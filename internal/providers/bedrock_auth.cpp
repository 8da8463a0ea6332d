#include "internal/providers/bedrock_auth.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

constexpr std::string_view kMantlePrefix = "bedrock-mantle.";
constexpr std::string_view kRuntimePrefix = "bedrock-runtime.";
// AWS's published domains of the two endpoint families.
constexpr std::string_view kMantleDomain = ".api.aws";
constexpr std::string_view kRuntimeDomain = ".amazonaws.com";

const char kCredentialShape[] =
    "Bedrock AWS credential must be JSON with accessKeyId, secretAccessKey, and optional sessionToken.";

const RE2& region_pattern() {
  static const RE2 re("^[a-z]{2}(?:-[a-z]+)+-[0-9]+$");
  return re;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

bool bedrock_region_valid(std::string_view text) { return RE2::FullMatch(text, region_pattern()); }

std::string bedrock_mantle_host(std::string_view region) {
  return std::string(kMantlePrefix) + std::string(region) + std::string(kMantleDomain);
}

errs::Result<BedrockAWSCredential> ParseBedrockAWSCredential(std::string_view raw) {
  auto parsed = jsonx::parse(textfmt::trim_space(raw));
  if (!parsed) return errs::fail(kCredentialShape);
  BedrockAWSCredential cred;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return errs::fail(kCredentialShape);
    for (const auto& kv : parsed->get_object()) {
      std::string key = textfmt::ascii_lower(std::string_view(kv.key().data(), kv.key().size()));
      std::string* target = nullptr;
      if (key == "accesskeyid")
        target = &cred.AccessKeyID;
      else if (key == "secretaccesskey")
        target = &cred.SecretAccessKey;
      else if (key == "sessiontoken")
        target = &cred.SessionToken;
      else
        return errs::fail(kCredentialShape);
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) return errs::fail(kCredentialShape);
      target->assign(kv.value().get_string().data(), kv.value().get_string().size());
    }
  }
  cred.AccessKeyID = std::string(textfmt::trim_space(cred.AccessKeyID));
  cred.SecretAccessKey = std::string(textfmt::trim_space(cred.SecretAccessKey));
  cred.SessionToken = std::string(textfmt::trim_space(cred.SessionToken));
  if (cred.AccessKeyID.empty()) return errs::fail("Bedrock AWS Access Key ID is missing.");
  if (cred.SecretAccessKey.empty()) return errs::fail("Bedrock AWS Secret Access Key is missing.");
  auto n_id = cred.AccessKeyID.size();
  auto n_secret = cred.SecretAccessKey.size();
  if (n_id < 16 || n_id > 128 || n_secret < 16 || n_secret > 256 || cred.SessionToken.size() > 4096)
    return errs::fail("Bedrock AWS credential is invalid.");
  return cred;
}

bool LooksLikeBedrockAWSCredential(std::string_view raw) { return ParseBedrockAWSCredential(raw).has_value(); }

std::string bedrockEndpointHost(std::string_view raw_url) {
  // A bare host ("bedrock-mantle.eu-west-1.api.aws") is read as an https URL.
  std::string text = textfmt::ascii_lower(textfmt::trim_space(raw_url));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) return "";
  std::string host = u->host_address();
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string bedrockRegionFromEndpoint(std::string_view raw_url) {
  std::string host = bedrockEndpointHost(raw_url);
  std::string_view rest(host);
  if (rest.starts_with(kMantlePrefix)) {
    rest.remove_prefix(kMantlePrefix.size());
    if (rest.ends_with(kMantleDomain)) rest.remove_suffix(kMantleDomain.size());
  } else if (rest.starts_with(kRuntimePrefix)) {
    rest.remove_prefix(kRuntimePrefix.size());
    if (rest.ends_with(kRuntimeDomain)) rest.remove_suffix(kRuntimeDomain.size());
  } else {
    return {};
  }
  rest = rest.substr(0, rest.find('.'));
  if (!bedrock_region_valid(rest)) return {};
  return std::string(rest);
}

std::string BedrockSigV4ServiceForEndpoint(std::string_view raw_url, std::string_view region) {
  std::string host = bedrockEndpointHost(raw_url);
  std::string_view r = textfmt::trim_space(region);
  if (host.empty() && !r.empty()) host = bedrock_mantle_host(r);
  if (std::string_view(host).starts_with(kMantlePrefix)) return "bedrock-mantle";
  return "bedrock";
}

BedrockAuthFailureKind ClassifyBedrockAuthFailure(int status_code, std::string_view snippet) {
  if (status_code != 400 && status_code != 401 && status_code != 403) return "unknown";
  std::string s = textfmt::ascii_lower(snippet);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (contains(s, w)) return true;
    return false;
  };
  if (contains(s, "expiredtoken") || (contains(s, "token") && contains(s, "expir"))) return "expired_credentials";
  if (any({"invalidclienttokenid", "invalid client token", "invalid access key", "invalid secret",
           "unrecognizedclientexception"}))
    return "invalid_credentials";
  if (contains(s, "signaturedoesnotmatch") || (contains(s, "signature") && contains(s, "does not match")) ||
      contains(s, "signature does not match") || contains(s, "invalid signature"))
    return "invalid_signature";
  if (any({"accessdenied", "access denied", "not authorized", "unauthorizedoperation", "forbidden"}))
    return "insufficient_access";
  if (contains(s, "invalid region") || (contains(s, "authorizationheaderismalformed") && contains(s, "region")) ||
      contains(s, "incorrect region"))
    return "invalid_region";
  return "unknown";
}

errs::Result<BedrockAuthMethod> BedrockAuthMethodFromMetadata(const boost::json::object& metadata) {
  auto it = metadata.find("authMethod");
  if (it == metadata.end() || it->value().is_null()) return std::string(kBedrockAuthAPIKey);
  if (it->value().is_string()) {
    std::string_view v = textfmt::trim_space(std::string_view(it->value().get_string().data(), it->value().get_string().size()));
    if (v == kBedrockAuthAWS || v == kBedrockAuthAPIKey) return std::string(v);
  }
  return errs::fail("Bedrock authentication must be \"apiKey\" or \"aws\".");
}

errs::Result<BedrockAuthMethod> BedrockAuthMethodForProvider(const domain::Provider& provider) {
  return BedrockAuthMethodFromMetadata(provider.Metadata);
}

errs::Result<std::string> BedrockRegionForProvider(const domain::Provider& provider) {
  if (auto it = provider.Metadata.find("region"); it != provider.Metadata.end() && it->value().is_string()) {
    std::string_view v =
        textfmt::trim_space(std::string_view(it->value().get_string().data(), it->value().get_string().size()));
    if (bedrock_region_valid(v)) return std::string(v);
  }
  if (std::string region = bedrockRegionFromEndpoint(provider.BaseURL); !region.empty()) return region;
  return errs::fail("Enter a valid AWS region or endpoint URL.");
}

errs::Result<BedrockAuth> ResolveBedrockAuth(const domain::Provider& provider, std::string_view secret) {
  auto method = BedrockAuthMethodForProvider(provider);
  if (!method) return errs::fail(method.error());
  if (*method == kBedrockAuthAPIKey && LooksLikeBedrockAWSCredential(secret)) *method = kBedrockAuthAWS;
  BedrockAuth auth;
  if (*method == kBedrockAuthAWS) {
    auto region = BedrockRegionForProvider(provider);
    if (!region) return errs::fail(region.error());
    auto cred = ParseBedrockAWSCredential(secret);
    if (!cred) return errs::fail(cred.error());
    auth.Method = std::string(kBedrockAuthAWS);
    auth.AWS = std::move(*cred);
    auth.Region = *region;
    auth.Service = BedrockSigV4ServiceForEndpoint(provider.BaseURL, *region);
    return auth;
  }
  if (textfmt::trim_space(secret).empty()) return errs::fail("Bedrock API key is missing.");
  auth.Method = std::string(kBedrockAuthAPIKey);
  auth.APIKey = std::string(secret);
  auth.Region = BedrockRegionForProvider(provider).value_or("");
  auth.Service = "bedrock";
  return auth;
}

bool ShouldUseBedrockSigV4(const domain::Provider& provider, std::string_view secret) {
  if (provider.Kind != domain::ProviderKindBedrock) return false;
  auto auth = ResolveBedrockAuth(provider, secret);
  return auth && auth->IsAWS();
}

errs::Status ValidateBedrockProviderCredential(const domain::Provider& existing, const boost::json::object& metadata,
                                               std::optional<std::string_view> credential) {
  auto method = BedrockAuthMethodFromMetadata(metadata);
  if (!method) return errs::fail(method.error());
  std::string stored = BedrockAuthMethodForProvider(existing).value_or(std::string(kBedrockAuthAPIKey));
  if (credential) {
    if (*method == kBedrockAuthAWS) {
      if (auto cred = ParseBedrockAWSCredential(*credential); !cred) return errs::fail(cred.error());
    }
    return {};
  }
  if (*method != stored) return errs::fail("Enter a new credential when changing Bedrock authentication.");
  return {};
}

}  // namespace halyx::providers
