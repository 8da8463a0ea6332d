#include "internal/providers/decision_chat.h"

#include "internal/timex/timex.h"

namespace halyx::providers {

namespace {

JSON choices_of(std::vector<JSON> items) {
  JSON a = JSON::array();
  a.items() = std::move(items);
  return a;
}

}  // namespace

errs::Result<Response> decisionChatResponse(const Request& request, const JSON& body,
                                            const decision::Result& result, const http::Header* headers,
                                            std::optional<int64_t> now_unix) {
  static const domain::DecisionPreset kNoPreset;
  auto content = decision::Content(result, request.Decision ? *request.Decision : kNoPreset);
  if (!content) return errs::fail(content.error());

  Response out;
  out.StatusCode = 200;
  if (headers) out.Headers = *headers;
  for (auto name : {"Content-Length", "Content-Encoding", "ETag"}) out.Headers.del(name);

  std::string id = "chatcmpl-" + request.RequestID;
  int64_t created = now_unix ? *now_unix : timex::now().unix();
  std::string model = request.ResponseModel.empty() ? request.Model.ID : request.ResponseModel;
  std::optional<JSON> usage;
  if (result.Usage)
    usage = json_object({{"prompt_tokens", JSON::number(result.Usage->InputTokens)},
                         {"completion_tokens", JSON::number(result.Usage->OutputTokens)},
                         {"total_tokens", JSON::number(result.Usage->InputTokens + result.Usage->OutputTokens)}});

  if (boolValue(member(body, "stream"))) {
    auto chunk = [&](JSON choices, const JSON* chunk_usage) {
      JSON c = json_object({{"id", JSON::string(id)},
                            {"object", json_string("chat.completion.chunk")},
                            {"created", JSON::number(created)},
                            {"model", JSON::string(model)},
                            {"choices", std::move(choices)}});
      if (chunk_usage) c.set("usage", *chunk_usage);
      return "data: " + encodeProviderJSON(c) + "\n\n";
    };
    std::string sse;
    sse += chunk(choices_of({json_object({{"index", JSON::number(int64_t{0})},
                                        {"delta", json_object({{"role", json_string("assistant")},
                                                               {"content", JSON::string(*content)}})},
                                        {"finish_reason", JSON::null()}})}),
                 nullptr);
    sse += chunk(choices_of({json_object({{"index", JSON::number(int64_t{0})},
                                        {"delta", JSON::object()},
                                        {"finish_reason", json_string("stop")}})}),
                 nullptr);
    if (boolValue(member(objectValue(member(body, "stream_options")), "include_usage")) && usage) sse += chunk(JSON::array(), &*usage);
    sse += "data: [DONE]\n\n";
    out.Headers.set("Content-Type", "text/event-stream");
    out.Body = http::string_body(std::move(sse));
    return out;
  }

  auto evaluation = rawjson::parse(result.json());
  if (!evaluation) return errs::fail(evaluation.error());
  JSON doc = json_object(
      {{"id", JSON::string(id)},
       {"object", json_string("chat.completion")},
       {"created", JSON::number(created)},
       {"model", JSON::string(model)},
       {"choices", choices_of({json_object({{"index", JSON::number(int64_t{0})},
                                           {"message", json_object({{"role", json_string("assistant")},
                                                                    {"content", JSON::string(*content)}})},
                                           {"finish_reason", json_string("stop")}})})},
       {"halyx_evaluation", std::move(*evaluation)}});
  if (usage) doc.set("usage", std::move(*usage));
  out.Headers.set("Content-Type", "application/json");
  out.Body = http::string_body(encodeProviderJSON(doc));
  return out;
}

}  // namespace halyx::providers
