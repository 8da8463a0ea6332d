#include "internal/providers/cloud.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

const char kURLShape[] = "Enter an endpoint URL without credentials or query parameters.";

void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  constexpr std::string_view kRedacted = "[redacted]";
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), kRedacted);
    pos += kRedacted.size();
  }
}

}  // namespace

errs::Result<std::string> CloudProviderBaseURL(const domain::Provider& provider) {
  std::string base(textfmt::trim_space(provider.BaseURL));
  bool bedrock = provider.Kind == domain::ProviderKindBedrock;
  bool azure = provider.Kind == domain::ProviderKindAzure;
  if (bedrock && base.empty()) {
    auto it = provider.Metadata.find("region");
    std::string region;
    if (it != provider.Metadata.end() && it->value().is_string())
      region.assign(it->value().get_string().data(), it->value().get_string().size());
    if (!bedrock_region_valid(region)) return errs::fail("Enter a valid AWS region or endpoint URL.");
    base = "https://" + bedrock_mantle_host(region) + "/v1";
  }
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return errs::fail(kURLShape);
  std::string scheme = textfmt::ascii_lower(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty() ||
      parsed->has_userinfo() || !parsed->encoded_query().empty() || !parsed->encoded_fragment().empty())
    return errs::fail(kURLShape);
  std::string path = parsed->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.find("/deployments/") != std::string::npos)
    return errs::fail("Use the Azure resource endpoint and enter deployment names separately.");
  if (path.empty()) {
    if (azure)
      path = "/openai/v1";
    else if (bedrock)
      path = std::string_view(parsed->host_address()).starts_with("bedrock-runtime.") ? "/openai/v1" : "/v1";
  } else if (azure && path == "/openai") {
    path = "/openai/v1";
  }
  boost::urls::url u(*parsed);
  u.set_scheme(scheme);
  u.set_path(path);
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

errs::Result<std::vector<std::string>> AzureDeploymentNames(const domain::Provider& provider) {
  std::vector<std::string> names;
  auto it = provider.Metadata.find("azureDeployments");
  if (it == provider.Metadata.end()) return names;
  if (!it->value().is_array()) return errs::fail("Enter one Azure deployment name per line.");
  for (const auto& item : it->value().get_array())
    if (!item.is_string()) return errs::fail("Enter one Azure deployment name per line.");
  for (const auto& item : it->value().get_array()) {
    std::string name(textfmt::trim_space(std::string_view(item.get_string().data(), item.get_string().size())));
    if (name.empty() || name.find_first_of("/\\?#") != std::string::npos || !domain::IsValidModelID(name))
      return errs::fail("Enter valid Azure deployment names.");
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::string redactBedrockSecrets(std::string_view text, const BedrockAWSCredential& credential) {
  std::string out(text);
  replace_all(out, credential.AccessKeyID);
  replace_all(out, credential.SecretAccessKey);
  replace_all(out, credential.SessionToken);
  return out;
}

void redactBedrockJSONValue(JSON& root, const BedrockAWSCredential& credential) {
  std::vector<JSON*> stack{&root};
  while (!stack.empty()) {
    JSON* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      *v = JSON::string(redactBedrockSecrets(v->text(), credential));
    } else if (v->is_array()) {
      for (auto& item : v->items()) stack.push_back(&item);
    } else if (v->is_object()) {
      for (auto& m : v->members()) {
        m.key = redactBedrockSecrets(m.key, credential);
        stack.push_back(&m.value);
      }
    }
  }
}

std::string redactBedrockErrorBody(std::string_view raw, const BedrockAWSCredential& credential) {
  auto parsed = rawjson::parse_prefix(raw);
  if (!parsed) return redactBedrockSecrets(raw, credential);
  JSON value = std::move(parsed->value);
  rawjson::collapse_duplicate_members(value);
  redactBedrockJSONValue(value, credential);
  // Keys that became equal after redaction keep the last value, as a map would.
  rawjson::collapse_duplicate_members(value);
  return encodeProviderJSON(value);
}

http::Header withoutContentLength(const http::Header& headers) {
  http::Header out = headers;
  out.del("Content-Length");
  return out;
}

Response redactBedrockInferenceError(Response response, const BedrockAWSCredential& credential) {
  if ((response.StatusCode >= 200 && response.StatusCode <= 299) || !response.Body) return response;
  std::string raw;
  bool failed = false;
  char buf[8192];
  while (raw.size() <= maxBedrockErrorBodyBytes) {
    size_t want = std::min(sizeof buf, maxBedrockErrorBodyBytes + 1 - raw.size());
    auto n = response.Body->read(buf, want);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    raw.append(buf, *n);
  }
  (void)response.Body->close();
  std::string body;
  if (failed)
    body.clear();
  else if (raw.size() > maxBedrockErrorBodyBytes)
    body = std::string(kBedrockOversizedError);
  else
    body = redactBedrockErrorBody(raw, credential);
  response.Headers = withoutContentLength(response.Headers);
  response.Body = http::string_body(std::move(body));
  return response;
}

}  // namespace halyx::providers
