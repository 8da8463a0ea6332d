// OpenAI chat request → Anthropic messages request.
#include <utility>

#include "internal/providers/anthropic_convert.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::providers {

namespace {

JSON text_block(std::string text) { return json_object({{"type", json_string("text")}, {"text", JSON::string(std::move(text))}}); }

JSON array_of(std::vector<JSON> items) {
  JSON a = JSON::array();
  a.items() = std::move(items);
  return a;
}

// Adds the part's cache_control to a converted block when it is present and not null.
void carry_cache_control(const JSON& from, JSON& block) {
  if (const JSON* cc = present(from, "cache_control")) block.set("cache_control", *cc);
}

}  // namespace

std::optional<JSON> anthropicImageBlockFromOpenAI(const JSON& part) {
  const JSON* image = objectValue(member(part, "image_url"));
  const JSON* url = member(image, "url");
  if (!url || !url->is_string()) return std::nullopt;
  std::string_view rest = url->text();
  if (rest.starts_with("data:")) rest.remove_prefix(5);
  constexpr std::string_view kSep = ";base64,";
  auto at = rest.find(kSep);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view media = rest.substr(0, at);
  std::string_view data = rest.substr(at + kSep.size());
  if (media.empty() || data.empty()) return std::nullopt;
  return json_object({{"type", json_string("image")},
                      {"source", json_object({{"type", json_string("base64")},
                                              {"media_type", json_string(media)},
                                              {"data", json_string(data)}})}});
}

std::vector<JSON> anthropicContentBlocksFromOpenAIChat(const JSON& content) {
  std::vector<JSON> blocks;
  for (const JSON& part : content.items()) {
    if (!part.is_object()) continue;
    std::string type = stringValue(member(part, "type"));
    std::optional<JSON> block;
    if (type == "text") {
      const JSON* text = member(part, "text");
      if (text && text->is_string() && !text->text().empty()) block = text_block(text->text());
    } else if (type == "image_url") {
      block = anthropicImageBlockFromOpenAI(part);
    }
    if (!block) continue;
    carry_cache_control(part, *block);
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

JSON anthropicContentFromOpenAIChat(const JSON* content) {
  if (!content || content->is_null()) return JSON::string("");
  if (content->is_array()) {
    auto blocks = anthropicContentBlocksFromOpenAIChat(*content);
    if (!blocks.empty()) return array_of(std::move(blocks));
  }
  return *content;
}

std::vector<JSON> openAIChatSystemBlocks(const JSON* content) {
  std::vector<JSON> blocks;
  if (!content) return blocks;
  if (content->is_string()) {
    if (!textfmt::is_blank(content->text())) blocks.push_back(text_block(textfmt::trimmed(content->text())));
  } else if (content->is_array()) {
    for (const JSON& part : content->items()) {
      if (!part.is_object() || stringValue(member(part, "type")) != "text") continue;
      const JSON* text = member(part, "text");
      if (!text || !text->is_string() || textfmt::is_blank(text->text())) continue;
      JSON block = text_block(textfmt::trimmed(text->text()));
      carry_cache_control(part, block);
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

JSON anthropicAssistantMessageFromOpenAI(const JSON& message) {
  std::vector<JSON> blocks;
  const JSON* content = member(message, "content");
  if (content && content->is_array()) {
    blocks = anthropicContentBlocksFromOpenAIChat(*content);
  }
  const JSON* calls = member(message, "tool_calls");
  bool has_calls = false;
  if (calls && calls->is_array()) {
    for (const JSON& call : calls->items()) {
      if (!call.is_object()) continue;
      const JSON* fn = objectValue(member(call, "function"));
      JSON input = JSON::object();
      std::string args = textfmt::trimmed(stringValue(member(fn, "arguments")));
      if (!args.empty()) {
        // Argument numbers keep their text so large ids reach the model unchanged.
        auto parsed = decode_provider_json_value(args);
        if (parsed && parsed->is_object()) input = std::move(*parsed);
      }
      if (!has_calls && content && content->is_string() && !content->text().empty()) {
        // A text answer given beside tool calls stays ahead of them.
        blocks.push_back(text_block(content->text()));
      }
      has_calls = true;
      blocks.push_back(json_object({{"type", json_string("tool_use")},
                                    {"id", json_string(stringValue(member(call, "id")))},
                                    {"name", json_string(stringValue(member(fn, "name")))},
                                    {"input", std::move(input)}}));
    }
  }
  JSON out = JSON::object();
  out.set("role", json_string("assistant"));
  if (!blocks.empty())
    out.set("content", array_of(std::move(blocks)));
  else
    out.set("content", anthropicContentFromOpenAIChat(content));
  return out;
}

JSON anthropicToolResultMessageFromOpenAI(const JSON& message) {
  JSON result = json_object({{"type", json_string("tool_result")},
                             {"tool_use_id", json_string(stringValue(member(message, "tool_call_id")))},
                             {"content", anthropicContentFromOpenAIChat(member(message, "content"))}});
  return json_object({{"role", json_string("user")}, {"content", array_of({std::move(result)})}});
}

errs::Result<AnthropicMessages> anthropicMessagesFromOpenAIChat(const JSON* messages) {
  if (!messages || !messages->is_array())
    return errs::fail("decode OpenAI chat request body: messages must be an array");
  AnthropicMessages out{JSON::array(), std::nullopt};
  std::vector<JSON> system_blocks;
  std::vector<std::string> system_texts;
  bool system_marked = false;
  for (const JSON& message : messages->items()) {
    if (!message.is_object()) return errs::fail("decode OpenAI chat request body: messages must contain objects");
    std::string role = textfmt::trimmed(stringValue(member(message, "role")));
    if (role == "system" || role == "developer") {
      auto blocks = openAIChatSystemBlocks(member(message, "content"));
      if (blocks.empty()) continue;
      std::string text;
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (i) text.push_back('\n');
        text += stringValue(member(blocks[i], "text"));
        if (member(blocks[i], "cache_control")) system_marked = true;
        system_blocks.push_back(std::move(blocks[i]));
      }
      system_texts.push_back(std::move(text));
    } else if (role == "assistant") {
      out.messages.items().push_back(anthropicAssistantMessageFromOpenAI(message));
    } else if (role == "tool" || role == "function") {
      out.messages.items().push_back(anthropicToolResultMessageFromOpenAI(message));
    } else {
      out.messages.items().push_back(json_object(
          {{"role", json_string("user")}, {"content", anthropicContentFromOpenAIChat(member(message, "content"))}}));
    }
  }
  if (!system_blocks.empty()) {
    if (system_marked) {
      out.system = array_of(std::move(system_blocks));
    } else {
      std::string joined;
      for (size_t i = 0; i < system_texts.size(); ++i) {
        if (i) joined += "\n\n";
        joined += system_texts[i];
      }
      out.system = JSON::string(std::move(joined));
    }
  }
  return out;
}

std::vector<JSON> anthropicToolsFromOpenAIChat(const JSON* tools) {
  std::vector<JSON> out;
  if (!tools || !tools->is_array()) return out;
  for (const JSON& tool : tools->items()) {
    if (!tool.is_object() || stringValue(member(tool, "type")) != "function") continue;
    const JSON* fn = objectValue(member(tool, "function"));
    if (!fn) continue;
    const JSON* name = member(fn, "name");
    if (!name || !name->is_string() || textfmt::is_blank(name->text())) continue;
    JSON converted = JSON::object();
    converted.set("name", *name);
    if (const JSON* params = present(*fn, "parameters"))
      converted.set("input_schema", *params);
    else
      converted.set("input_schema", json_object({{"type", json_string("object")}}));
    const JSON* description = member(fn, "description");
    if (description && description->is_string() && !textfmt::is_blank(description->text()))
      converted.set("description", *description);
    if (const JSON* cc = present(tool, "cache_control"))
      converted.set("cache_control", *cc);
    else if (const JSON* fcc = present(*fn, "cache_control"))
      converted.set("cache_control", *fcc);
    out.push_back(std::move(converted));
  }
  return out;
}

std::optional<JSON> anthropicToolChoiceFromOpenAIChat(const JSON* choice) {
  if (!choice) return std::nullopt;
  if (choice->is_object()) {
    if (stringValue(member(choice, "type")) != "function") return std::nullopt;
    const JSON* fn = objectValue(member(choice, "function"));
    const JSON* name = member(fn, "name");
    if (!name || !name->is_string() || textfmt::is_blank(name->text())) return std::nullopt;
    return json_object({{"type", json_string("tool")}, {"name", *name}});
  }
  if (choice->is_string()) {
    if (choice->text() == "auto") return json_object({{"type", json_string("auto")}});
    if (choice->text() == "required") return json_object({{"type", json_string("any")}});
  }
  return std::nullopt;
}

std::optional<JSON> anthropicMetadataFromOpenAIChat(const JSON& body, std::string_view cacheKey) {
  const JSON* metadata = objectValue(member(body, "metadata"));
  const JSON* user_id = member(metadata, "user_id");
  if (user_id && user_id->is_string() && !textfmt::is_blank(user_id->text())) return std::nullopt;
  if (cacheKey.empty() || cacheKey.size() > anthropicMetadataUserIDMaxBytes) return std::nullopt;
  JSON out = metadata ? *metadata : JSON::object();
  out.set("user_id", json_string(cacheKey));
  return out;
}

std::optional<JSON> anthropicOutputConfigFromOpenAIChat(const JSON& body) {
  const JSON* config = member(body, "output_config");
  if (config && !config->is_null() && !config->is_object()) return *config;
  JSON out = config && config->is_object() ? *config : JSON::object();
  if (const JSON* effort = member(body, "effort")) {
    if (effort->is_null())
      out.erase("effort");
    else
      out.set("effort", *effort);
  }
  if (out.members().empty()) return std::nullopt;
  return out;
}

JSON anthropicMaxTokensFromOpenAIChat(const JSON& body) {
  if (const JSON* v = present(body, "max_tokens")) return *v;
  if (const JSON* v = present(body, "max_completion_tokens")) return *v;
  return JSON::number(anthropicOpenAIChatDefaultMax);
}

bool openAIChatIncludesStreamUsage(const JSON& body) {
  return boolValue(member(objectValue(member(body, "stream_options")), "include_usage"));
}

errs::Result<AnthropicMessagesBody> anthropicMessagesBodyFromOpenAIChat(std::string_view raw, std::string_view cacheKey,
                                                                        std::optional<int64_t> now_unix) {
  auto decoded = decodeProviderJSONObject(raw);
  if (!decoded) return errs::fail(decoded.error());
  const JSON& chat = *decoded;
  auto converted = anthropicMessagesFromOpenAIChat(member(chat, "messages"));
  if (!converted) return errs::fail(converted.error());

  JSON out = JSON::object();
  out.set("messages", std::move(converted->messages));
  out.set("max_tokens", anthropicMaxTokensFromOpenAIChat(chat));
  bool stream = boolValue(member(chat, "stream"));
  if (stream) out.set("stream", JSON::boolean(true));
  if (converted->system) out.set("system", std::move(*converted->system));
  for (std::string_view key : {"temperature", "top_p", "top_k", "metadata", "thinking"})
    if (const JSON* v = present(chat, key)) out.set(key, *v);
  if (auto metadata = anthropicMetadataFromOpenAIChat(chat, cacheKey)) out.set("metadata", std::move(*metadata));
  if (auto config = anthropicOutputConfigFromOpenAIChat(chat)) out.set("output_config", std::move(*config));
  if (const JSON* stop = present(chat, "stop")) {
    // Messages takes a list of stop sequences; a single string becomes a list of one.
    out.set("stop_sequences", stop->is_string() ? array_of({*stop}) : *stop);
  }
  if (auto tools = anthropicToolsFromOpenAIChat(member(chat, "tools")); !tools.empty())
    out.set("tools", array_of(std::move(tools)));
  if (auto choice = anthropicToolChoiceFromOpenAIChat(member(chat, "tool_choice"))) out.set("tool_choice", *choice);

  AnthropicMessagesBody result;
  result.body = encodeProviderJSON(out);
  result.bridge.stream = stream;
  result.bridge.includeUsage = openAIChatIncludesStreamUsage(chat);
  result.bridge.created = now_unix ? *now_unix : timex::now().unix();
  return result;
}

}  // namespace halyx::providers
