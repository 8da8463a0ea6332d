// Conversion between the OpenAI chat shape and the Anthropic messages shape:
// chat requests become messages requests, and messages answers (plain or as
// an event stream) become chat completions or chunk streams.
#pragma once

#include <memory>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/providers/json_body.h"

namespace halyx::providers {

// What the answer conversion needs to know about the bridged request.
struct anthropicOpenAIChatBridge {
  bool stream = false;
  bool includeUsage = false;
  std::string requestID;
  std::string model;
  int64_t created = 0;
};

inline constexpr int64_t anthropicOpenAIChatDefaultMax = 4096;
inline constexpr size_t anthropicMetadataUserIDMaxBytes = 256;

struct AnthropicMessagesBody {
  std::string body;
  anthropicOpenAIChatBridge bridge;
};

// The messages body for an OpenAI chat body; created is stamped from now_unix
// (the current time when absent).
errs::Result<AnthropicMessagesBody> anthropicMessagesBodyFromOpenAIChat(std::string_view raw,
                                                                        std::string_view cacheKey,
                                                                        std::optional<int64_t> now_unix = {});

struct AnthropicMessages {
  JSON messages;                // array
  std::optional<JSON> system;  // string or array of text blocks
};
errs::Result<AnthropicMessages> anthropicMessagesFromOpenAIChat(const JSON* messages);

std::vector<JSON> openAIChatSystemBlocks(const JSON* content);
JSON anthropicAssistantMessageFromOpenAI(const JSON& message);
JSON anthropicToolResultMessageFromOpenAI(const JSON& message);
JSON anthropicContentFromOpenAIChat(const JSON* content);
std::vector<JSON> anthropicContentBlocksFromOpenAIChat(const JSON& content);
std::optional<JSON> anthropicImageBlockFromOpenAI(const JSON& part);
std::vector<JSON> anthropicToolsFromOpenAIChat(const JSON* tools);
std::optional<JSON> anthropicToolChoiceFromOpenAIChat(const JSON* choice);
std::optional<JSON> anthropicMetadataFromOpenAIChat(const JSON& body, std::string_view cacheKey);
std::optional<JSON> anthropicOutputConfigFromOpenAIChat(const JSON& body);
JSON anthropicMaxTokensFromOpenAIChat(const JSON& body);
bool openAIChatIncludesStreamUsage(const JSON& body);

// ---- answers

// A plain messages answer as an encoded chat.completion object.
errs::Result<std::string> anthropicMessageResponseToOpenAIChat(std::string_view raw,
                                                               const anthropicOpenAIChatBridge& bridge);

std::string openAIFinishReasonFromAnthropic(std::string_view reason);
std::string anthropicMessageText(const JSON* content);
std::string anthropicMessageReasoningContent(const JSON* content);
std::vector<JSON> openAIToolCallsFromAnthropicContent(const JSON* content);
JSON openAIUsageFromAnthropicUsage(const JSON& usage);
JSON openAIUsage(int64_t input, int64_t output, int64_t cacheRead, int64_t cacheWrite);
std::string firstNonEmptyString(std::initializer_list<std::string_view> values);

// ---- streams

inline constexpr size_t kAnthropicStreamLineStart = 64 * 1024;
inline constexpr size_t kAnthropicStreamLineMax = 4 * 1024 * 1024;

// One converted stream's state; owned by the task that converts it.
struct openAIChatStreamState {
  std::string id;
  std::string model;
  int64_t created = 0;
  std::string requestID;
  bool includeUsage = false;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cacheReadTokens = 0;
  int64_t cacheWriteTokens = 0;
  bool hasPromptTokens = false;
  bool hasOutputTokens = false;
  std::string finishReason;
  bool finished = false;
};

// Reads up to n bytes into buf; 0 means the end of the stream.
using StreamReader = std::function<errs::Result<size_t>(char* buf, size_t n)>;
// Writes one piece of the converted stream.
using StreamWriter = std::function<errs::Status(std::string_view data)>;

openAIChatStreamState new_openai_chat_stream_state(const anthropicOpenAIChatBridge& bridge);

// Converts an Anthropic event stream into chat completion chunks a line at a
// time, at the pace of whoever asks.
class AnthropicChatStreamConverter {
 public:
  AnthropicChatStreamConverter(StreamReader source, const anthropicOpenAIChatBridge& bridge);
  ~AnthropicChatStreamConverter();
  // Reads the next line of the source and writes the chunks it completes;
  // false once the stream has ended and its closing chunks are written.
  errs::Result<bool> step(const StreamWriter& destination);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Converts a whole Anthropic event stream into chat completion chunks.
errs::Status convertAnthropicStreamToOpenAIChat(const StreamReader& source, const StreamWriter& destination,
                                                const anthropicOpenAIChatBridge& bridge);
errs::Status handleAnthropicStreamPayload(const StreamWriter& destination, openAIChatStreamState& state,
                                          std::string_view payload);
errs::Status writeOpenAIChatStreamChunk(const StreamWriter& destination, const openAIChatStreamState& state,
                                        JSON choices, const JSON* usage);
errs::Status writeOpenAIChatStreamFinish(const StreamWriter& destination, openAIChatStreamState& state);
errs::Status writeOpenAIChatSSEData(const StreamWriter& destination, const JSON& value);
errs::Status writeOpenAIChatStreamDone(const StreamWriter& destination);
void observeAnthropicStreamUsage(openAIChatStreamState& state, const JSON& usage, bool includeOutput);

// The error of a line longer than the stream line limit.
inline const errs::Error& ErrStreamLineTooLong = errs::sentinel("anthropic stream line is longer than 4 MiB");

}  // namespace halyx::providers
