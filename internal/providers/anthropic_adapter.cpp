#include <cstring>

#include "internal/providers/adapters.h"
#include "internal/providers/bedrock_auth.h"
#include "internal/providers/prompt_cache.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

std::shared_ptr<AnthropicAdapter> NewAnthropicAdapter(std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<AnthropicAdapter>(providerHTTPDoer(std::move(client)));
}

bool AnthropicAdapter::SupportsEndpoint(std::string_view family) const {
  return family == domain::EndpointAnthropicMessages || family == domain::EndpointOpenAIChatCompletions;
}

errs::Result<Response> AnthropicAdapter::Invoke(const ctx::Context& c, const credentials::Secret& secret,
                                                const Request& request) {
  if (request.Endpoint == domain::EndpointAnthropicMessages) return invokeMessages(c, secret, request);
  if (request.Endpoint == domain::EndpointOpenAIChatCompletions) return invokeOpenAIChat(c, secret, request);
  return errs::fail(fmt::format("endpoint {} is not supported by anthropic adapter", request.Endpoint));
}

errs::Result<Response> AnthropicAdapter::invokeMessages(const ctx::Context& c, const credentials::Secret& secret,
                                                        const Request& request) {
  std::string base = request.Provider.BaseURL.empty() ? std::string(kAnthropicDefaultBaseURL) : request.Provider.BaseURL;
  std::string path = request.UpstreamPath.empty() ? "/messages" : request.UpstreamPath;
  AuthStep auth = [&](httpclient::Request& out) {
    forwardProviderHeaders(out.header, request.Headers, request.Provider.Kind);
    if (request.Provider.Kind == domain::ProviderKindBedrock) {
      if (!ShouldUseBedrockSigV4(request.Provider, secret.Value()))
        out.header.set("Authorization", "Bearer " + secret.Value());
    } else {
      out.header.set("x-api-key", secret.Value());
    }
    if (textfmt::trim_space(out.header.get("anthropic-version")).empty())
      out.header.set("anthropic-version", "2023-06-01");
    setAnthropicPromptCacheHeaders(out.header, request.prompt_cache());
  };
  BodyMutator mutate = [](const Request& r, JSON& body) { applyAnthropicPromptCache(r.prompt_cache(), body); };
  return invokeJSON(c, client_, request, base, path, auth, mutate);
}

errs::Result<Response> AnthropicAdapter::invokeOpenAIChat(const ctx::Context& c, const credentials::Secret& secret,
                                                          const Request& request) {
  auto converted = anthropicMessagesBodyFromOpenAIChat(request.Body.view(), request.CacheKey);
  if (!converted) return errs::fail(converted.error());
  anthropicOpenAIChatBridge bridge = converted->bridge;
  bridge.requestID = request.RequestID;
  bridge.model = upstreamModelID(request.Model);

  Request upstream = request;
  upstream.Endpoint = std::string(domain::EndpointAnthropicMessages);
  upstream.Body = std::move(converted->body);
  upstream.BodyObject.reset();
  auto response = invokeMessages(c, secret, upstream);
  if (!response || response->StatusCode < 200 || response->StatusCode > 299) return response;
  return openAIChatResponseFromAnthropic(std::move(*response), bridge);
}

// ---- answers

bool providerResponseIsEventStream(const http::Header& headers) {
  return textfmt::ascii_lower(headers.get("Content-Type")).find("text/event-stream") != std::string::npos;
}

namespace {

// The chat completion chunks of an Anthropic event stream, converted as the
// reader asks for them; closing it closes the upstream.
class anthropicOpenAIChatStreamBody : public http::Body {
 public:
  anthropicOpenAIChatStreamBody(std::shared_ptr<http::Body> upstream, const anthropicOpenAIChatBridge& bridge)
      : upstream_(std::move(upstream)),
        converter_([up = upstream_.get()](char* buf, size_t n) { return up->read(buf, n); }, bridge) {}
  ~anthropicOpenAIChatStreamBody() override { (void)close(); }

  errs::Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return errs::fail(http::ErrBodyReadAfterClose);
    StreamWriter write = [this](std::string_view data) -> errs::Status {
      out_.append(data);
      return {};
    };
    while (pos_ == out_.size()) {
      out_.clear();
      pos_ = 0;
      if (err_) return errs::fail(err_);
      if (ended_) return size_t{0};
      auto more = converter_.step(write);
      if (!more) {
        // What was converted before the failure is still delivered.
        err_ = more.error();
        (void)upstream_->close();
      } else if (!*more) {
        ended_ = true;
        (void)upstream_->close();
      }
    }
    size_t k = std::min(n, out_.size() - pos_);
    std::memcpy(buf, out_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  errs::Status close() override {
    if (closed_) return {};
    closed_ = true;
    return upstream_->close();
  }

 private:
  std::shared_ptr<http::Body> upstream_;
  AnthropicChatStreamConverter converter_;
  std::string out_;
  size_t pos_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  errs::Error err_;
};

// The Anthropic events a plain answer would have been streamed as, so a JSON
// answer to a streamed request reaches the client as the equivalent chunks.
std::string events_of_plain_answer(const JSON& answer) {
  std::string sse;
  auto event = [&](JSON e) { sse += "data: " + encodeProviderJSON(e) + "\n\n"; };
  JSON message = JSON::object();
  for (std::string_view key : {"id", "model"})
    if (const JSON* v = member(answer, key)) message.set(key, *v);
  const JSON* usage = objectValue(member(answer, "usage"));
  if (usage) message.set("usage", *usage);
  event(json_object({{"type", json_string("message_start")}, {"message", std::move(message)}}));
  if (const JSON* content = member(answer, "content"); content && content->is_array()) {
    int64_t index = 0;
    for (const JSON& block : content->items()) {
      JSON idx = JSON::number(index++);
      std::string type = stringValue(member(block, "type"));
      if (type == "text") {
        event(json_object({{"type", json_string("content_block_delta")}, {"index", idx},
                           {"delta", json_object({{"type", json_string("text_delta")},
                                                  {"text", json_string(stringValue(member(block, "text")))}})}}));
      } else if (type == "thinking") {
        event(json_object({{"type", json_string("content_block_delta")}, {"index", idx},
                           {"delta", json_object({{"type", json_string("thinking_delta")},
                                                  {"thinking", json_string(stringValue(member(block, "thinking")))}})}}));
      } else if (type == "tool_use") {
        event(json_object({{"type", json_string("content_block_start")}, {"index", idx}, {"content_block", block}}));
        const JSON* input = member(block, "input");
        event(json_object(
            {{"type", json_string("content_block_delta")}, {"index", idx},
             {"delta", json_object({{"type", json_string("input_json_delta")},
                                    {"partial_json", JSON::string(input ? encodeProviderJSON(*input) : "null")}})}}));
      }
    }
  }
  JSON delta = json_object({{"stop_reason", JSON::string(stringValue(member(answer, "stop_reason")))}});
  JSON message_delta = json_object({{"type", json_string("message_delta")}, {"delta", std::move(delta)}});
  if (usage) message_delta.set("usage", *usage);
  event(std::move(message_delta));
  event(json_object({{"type", json_string("message_stop")}}));
  return sse;
}

}  // namespace

std::shared_ptr<http::Body> newAnthropicOpenAIChatStreamBody(std::shared_ptr<http::Body> source,
                                                             const anthropicOpenAIChatBridge& bridge) {
  if (!source) return http::empty_body();
  return std::make_shared<anthropicOpenAIChatStreamBody>(std::move(source), bridge);
}

errs::Result<Response> openAIChatResponseFromAnthropic(Response response, const anthropicOpenAIChatBridge& bridge) {
  Response out;
  out.StatusCode = response.StatusCode;
  out.Headers = response.Headers;
  out.Headers.del("Content-Length");
  bool upstream_stream = providerResponseIsEventStream(response.Headers);
  if (bridge.stream || upstream_stream) {
    out.Headers.set("Content-Type", "text/event-stream");
    if (bridge.stream && !upstream_stream && response.Body) {
      // A plain answer to a streamed request: convert it to the same chunks.
      auto raw = http::read_all(*response.Body, kAnthropicAnswerLimit);
      auto closed = response.Body->close();
      if (!raw) return errs::fail(errs::wrap(raw.error(), "read anthropic response body"));
      if (!closed) return errs::fail(errs::wrap(closed.error(), "close anthropic response body"));
      auto answer = decodeProviderJSONObject(*raw);
      if (!answer) return errs::fail(answer.error());
      std::string events = events_of_plain_answer(*answer);
      std::string converted;
      size_t pos = 0;
      auto st = convertAnthropicStreamToOpenAIChat(
          [&](char* buf, size_t n) -> errs::Result<size_t> {
            size_t k = std::min(n, events.size() - pos);
            std::copy_n(events.data() + pos, k, buf);
            pos += k;
            return k;
          },
          [&](std::string_view d) -> errs::Status {
            converted.append(d);
            return {};
          },
          bridge);
      if (!st) return errs::fail(st.error());
      out.Body = http::string_body(std::move(converted));
      return out;
    }
    out.Body = newAnthropicOpenAIChatStreamBody(response.Body, bridge);
    return out;
  }
  if (!response.Body) return out;
  auto raw = http::read_all(*response.Body, kAnthropicAnswerLimit);
  auto closed = response.Body->close();
  if (!raw) return errs::fail(errs::wrap(raw.error(), "read anthropic response body"));
  if (!closed) return errs::fail(errs::wrap(closed.error(), "close anthropic response body"));
  auto converted = anthropicMessageResponseToOpenAIChat(*raw, bridge);
  if (!converted) return errs::fail(converted.error());
  out.Headers.set("Content-Type", "application/json");
  out.Body = http::string_body(std::move(*converted));
  return out;
}

}  // namespace halyx::providers
