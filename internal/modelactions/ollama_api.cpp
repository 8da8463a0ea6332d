#include "internal/modelactions/ollama_api.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/http/body.h"
#include "internal/modelactions/action.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/runtimes/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace ollama_api_detail {

// The trimmed text of an {"error": "..."} body; empty for anything else.
std::string ollama_error_message(std::string_view body) {
  auto parsed = jsonx::parse(body);
  if (!parsed || !parsed->is_object()) return "";
  const auto* e = parsed->get_object().if_contains("error");
  if (!e || !e->is_string()) return "";
  return std::string(textfmt::trim_space(std::string_view(e->get_string())));
}

// The details as the model actions report them: a body that cannot be read
// as details is their invalid-response failure.
errs::Result<ollamaShowResponse> decode_show(std::string_view body) {
  auto shown = providermodels::decodeOllamaShow(body);
  if (!shown) return errs::fail(providerModelListError(shown.error()));
  return shown;
}

}  // namespace ollama_api_detail

errs::Result<std::string> ollamaAPIURL(const domain::Service& service, std::string_view path) {
  std::string base(textfmt::trim_space(service.BaseURL));
  if (base.empty()) {
    auto entry = runtimes::Find(service.ID);
    if (!entry || entry->DefaultPort <= 0) return errs::fail("service has no base URL or default port");
    base = runtimes::BaseURLForPort(entry->DefaultPort);
  }
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return errs::fail(parsed.error().message());
  if (!parsed->has_scheme() || parsed->host().empty()) return errs::fail("base URL must include scheme and host");
  boost::urls::url u(*parsed);
  std::string root(textfmt::trim_right(stripGatewayPath(u.encoded_path()), '/'));
  while (path.starts_with('/')) path.remove_prefix(1);
  u.set_encoded_path(root + "/" + std::string(path));
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

errs::Result<httpclient::Response> doOllamaWithSecret(httpclient::Doer& client, const ctx::Context& c,
                                                      const domain::Service& service, const credentials::Secret& secret,
                                                      std::string_view method, std::string_view path,
                                                      const std::optional<json::value>& body) {
  auto url = ollamaAPIURL(service, path);
  if (!url) return errs::fail(newActionError(CodeUnsupported, "Ollama service base URL is invalid.", url.error()));
  std::string payload = body ? json::serialize(*body) : std::string();
  auto req = newModelHTTPRequest()(std::string(method), *url, payload);
  if (!req) return errs::fail(req.error());
  req->header.set("Accept", "application/json");
  if (body) req->header.set("Content-Type", "application/json");
  if (!secret.Value().empty()) req->header.set("Authorization", "Bearer " + secret.Value());
  auto response = client.Do(c, std::move(*req));
  if (!response) return errs::fail(newActionError(CodeRequestFailed, "Unable to reach Ollama model API.", response.error()));
  const int status = response->status;
  if (status >= 200 && status <= 299) return response;
  std::string text;
  if (response->body) {
    http::LimitedBody limited(response->body, maxOllamaErrorBytes);
    char buf[4096];
    for (;;) {
      auto n = limited.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    (void)response->body->close();
  }
  json::object md{{"statusCode", status}};
  if (std::string message = ollama_api_detail::ollama_error_message(text); !message.empty()) {
    md["runtimeStatus"] = message;
  }
  return errs::fail(newActionError(CodeRequestFailed, "Ollama model API rejected the action.", {}, std::move(md)));
}

errs::Result<ollamaShowResponse> showOllamaModel(httpclient::Doer& client, const ctx::Context& c,
                                                 const domain::Service& service, const credentials::Secret& secret,
                                                 std::string_view model) {
  auto response = doOllamaWithSecret(client, c, service, secret, "POST", "/api/show",
                                     json::value(json::object{{"model", model}}));
  if (!response) return errs::fail(response.error());
  auto body = response->body;
  if (!body) return ollama_api_detail::decode_show("");
  auto text = http::read_all(*body, maxOllamaShowBytes);
  (void)body->close();
  if (!text) {
    if (errs::is(text.error(), http::ErrBodyTooLarge)) {
      return errs::fail(newActionError(CodeInvalidResponse, "Ollama model details response was too large."));
    }
    return errs::fail(newActionError(CodeInvalidResponse, "Ollama model details response could not be read.",
                                     text.error()));
  }
  return ollama_api_detail::decode_show(*text);
}

}  // namespace halyx::modelactions
