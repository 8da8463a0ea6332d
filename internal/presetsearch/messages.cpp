// The loop's dialect for Anthropic Messages: tools with "input_schema", the
// conversation under "messages" with tool results in a user turn, answers as
// one message or as a stream of content-block events renumbered without the
// held-back web tool blocks.
#include <map>

#include "internal/presetsearch/loop_internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetsearch::detail {
namespace {

std::string messagesToolName(const Value& entry) {
  return entry.is_object() ? stringValue(entry.find("name")) : std::string();
}

Value messagesTool(std::string name, std::string description, const Value& schema) {
  Value tool = Value::object();
  tool.set("name", str(std::move(name)));
  tool.set("description", str(std::move(description)));
  tool.set("input_schema", schema);
  return tool;
}

struct MessagesState {
  std::optional<Value> object;
  std::vector<Value> blocks;
  std::string stop;
};

// A web "tool_use" block: kept from the client, run by the loop.
bool isWebToolUse(const Value& block) {
  return block.is_object() && stringValue(block.find("type")) == "tool_use" &&
         isWebTool(stringValue(block.find("name")));
}

std::optional<int64_t> indexOf(const Value& payload) {
  const Value* index = payload.find("index");
  return index ? index->to_int64() : std::nullopt;
}

class MessagesStream : public StreamDialect {
 public:
  errs::Result<Round> round(SSEReader& events, SSEWriter& out, bool, Value& usage) override {
    struct BlockState {
      int64_t global = 0;
      bool web = false;
      std::string kind, id, name, text, thinking, signature, data, input;
    };
    std::map<int64_t, BlockState> blocks;
    auto forward = [&](Value& payload, const BlockState& b, std::string_view kind) {
      payload.set("index", Value::number(b.global));
      return out.event(kind, mustJSON(payload));
    };
    while (true) {
      auto ev = events.next();
      if (!ev) return errs::fail(ev.error());
      if (!*ev) break;
      auto parsed = rawjson::parse((*ev)->data);
      if (!parsed || !parsed->is_object()) continue;
      Value payload = std::move(*parsed);
      rawjson::collapse_duplicate_members(payload);
      std::string kind = stringValue(payload.find("type"));
      if (kind.empty()) kind = (*ev)->name;
      if (kind == "message_start") {
        if (const Value* m = payload.find("message"); m && m->is_object()) addUsageRaw(usage, m->find("usage"));
        if (!started_) {
          started_ = true;
          if (auto st = out.event("message_start", (*ev)->data); !st) return errs::fail(st.error());
        }
      } else if (kind == "content_block_start") {
        auto index = indexOf(payload);
        const Value* cb = payload.find("content_block");
        if (!index || !cb || !cb->is_object()) continue;
        BlockState b;
        b.kind = stringValue(cb->find("type"));
        b.id = stringValue(cb->find("id"));
        b.name = stringValue(cb->find("name"));
        b.data = stringValue(cb->find("data"));
        b.text = stringValue(cb->find("text"));
        b.thinking = stringValue(cb->find("thinking"));
        b.signature = stringValue(cb->find("signature"));
        b.web = b.kind == "tool_use" && isWebTool(b.name);
        if (!b.web) b.global = nextIndex_++;
        auto& stored = blocks[*index] = std::move(b);
        if (!stored.web) {
          if (auto st = forward(payload, stored, kind); !st) return errs::fail(st.error());
        }
      } else if (kind == "content_block_delta") {
        auto index = indexOf(payload);
        if (!index) continue;
        auto it = blocks.find(*index);
        if (it == blocks.end()) continue;
        if (const Value* d = payload.find("delta"); d && d->is_object()) {
          it->second.text += stringValue(d->find("text"));
          it->second.thinking += stringValue(d->find("thinking"));
          it->second.signature += stringValue(d->find("signature"));
          it->second.input += stringValue(d->find("partial_json"));
        }
        if (!it->second.web) {
          if (auto st = forward(payload, it->second, kind); !st) return errs::fail(st.error());
        }
      } else if (kind == "content_block_stop") {
        auto index = indexOf(payload);
        if (!index) continue;
        auto it = blocks.find(*index);
        if (it == blocks.end() || it->second.web) continue;
        if (auto st = forward(payload, it->second, kind); !st) return errs::fail(st.error());
      } else if (kind == "message_delta") {
        if (const Value* d = payload.find("delta"); d && d->is_object()) {
          std::string stop = stringValue(d->find("stop_reason"));
          if (!stop.empty()) stop_ = stop;
        }
        addUsageRaw(usage, payload.find("usage"));
      } else if (kind == "message_stop") {
        break;
      } else if (kind == "error") {
        (void)out.event("error", (*ev)->data);
        return errs::fail(errs::errorf("the model sent an error"));
      } else {
        if (auto st = out.event((*ev)->name, (*ev)->data); !st) return errs::fail(st.error());
      }
    }
    // collect
    Round r;
    auto state = std::make_shared<MessagesState>();
    for (auto& [index, b] : blocks) {
      Value block = Value::object();
      if (b.kind == "text") {
        block.set("type", str("text"));
        block.set("text", str(b.text));
        r.text += b.text;
      } else if (b.kind == "thinking") {
        block.set("type", str("thinking"));
        block.set("thinking", str(b.thinking));
        block.set("signature", str(b.signature));
      } else if (b.kind == "redacted_thinking") {
        block.set("type", str("redacted_thinking"));
        block.set("data", str(b.data));
      } else if (b.kind == "tool_use") {
        block.set("type", str("tool_use"));
        block.set("id", str(b.id));
        block.set("name", str(b.name));
        auto input = b.input.empty() ? errs::Result<Value>(errs::fail(std::string("empty"))) : rawjson::parse(b.input);
        block.set("input", input ? std::move(*input) : Value::object());
        if (b.web) {
          r.calls.push_back({b.id, b.name, b.input});
        } else {
          r.foreign = true;
        }
      } else {
        continue;
      }
      state->blocks.push_back(std::move(block));
    }
    state->stop = stop_;
    foreign_ = r.foreign;
    r.state = state;
    return r;
  }

  errs::Status finish(SSEWriter& out, const Value& usage, const SourceResult& sources) override {
    if (!sources.Text.empty()) {
      int64_t index = nextIndex_++;
      Value start = Value::object();
      start.set("type", str("content_block_start"));
      start.set("index", Value::number(index));
      Value cb = Value::object();
      cb.set("type", str("text"));
      cb.set("text", str(""));
      start.set("content_block", std::move(cb));
      if (auto st = out.event("content_block_start", mustJSON(start)); !st) return st;
      Value delta = Value::object();
      delta.set("type", str("content_block_delta"));
      delta.set("index", Value::number(index));
      Value d = Value::object();
      d.set("type", str("text_delta"));
      d.set("text", str(sources.Text));
      delta.set("delta", std::move(d));
      if (auto st = out.event("content_block_delta", mustJSON(delta)); !st) return st;
      Value stop = Value::object();
      stop.set("type", str("content_block_stop"));
      stop.set("index", Value::number(index));
      if (auto st = out.event("content_block_stop", mustJSON(stop)); !st) return st;
    }
    std::string reason = stop_;
    if (reason.empty() || (reason == "tool_use" && !foreign_)) reason = "end_turn";
    Value md = Value::object();
    md.set("type", str("message_delta"));
    Value d = Value::object();
    d.set("stop_reason", str(reason));
    d.set("stop_sequence", Value::null());
    md.set("delta", std::move(d));
    if (hasMembers(usage)) md.set("usage", usage);
    addWebSearchMetadata(md, sources.Sources);
    if (auto st = out.event("message_delta", mustJSON(md)); !st) return st;
    return out.event("message_stop", R"({"type":"message_stop"})");
  }

  void fail(SSEWriter& out, std::string_view message) override {
    Value err = Value::object();
    err.set("type", str("api_error"));
    err.set("message", str(std::string(message)));
    Value ev = Value::object();
    ev.set("type", str("error"));
    ev.set("error", std::move(err));
    (void)out.event("error", mustJSON(ev));
  }

 private:
  bool started_ = false;
  int64_t nextIndex_ = 0;
  std::string stop_;
  bool foreign_ = false;
};

class MessagesDialect : public Dialect {
 public:
  std::vector<std::string> toolNames(const Value& request) const override {
    std::vector<std::string> out;
    for (const auto& entry : decodeArray(request.find("tools"))) out.push_back(messagesToolName(entry));
    return out;
  }

  void setTools(Value& request, bool final) const override {
    std::vector<Value> kept;
    for (auto& entry : decodeArray(request.find("tools"))) {
      if (isWebTool(messagesToolName(entry))) continue;
      kept.push_back(std::move(entry));
    }
    if (final && kept.empty()) {
      Value none = Value::object();
      none.set("type", str("none"));
      request.set("tool_choice", std::move(none));
    }
    kept.push_back(messagesTool("web_search", searchToolDescription(), searchToolParameters()));
    kept.push_back(messagesTool("web_fetch", std::string(fetchToolDescription), fetchToolParameters()));
    request.set("tools", arrayOf(std::move(kept)));
  }

  errs::Result<Round> readJSON(std::string_view body) const override {
    auto object = decodeObject(body);
    if (!object) return errs::fail(object.error());
    Round r;
    auto state = std::make_shared<MessagesState>();
    state->blocks = decodeArray(object->find("content"));
    for (const auto& block : state->blocks) {
      if (!block.is_object()) continue;
      std::string type = stringValue(block.find("type"));
      if (type == "text") {
        r.text += stringValue(block.find("text"));
      } else if (type == "tool_use") {
        std::string name = stringValue(block.find("name"));
        if (isWebTool(name)) {
          const Value* input = block.find("input");
          r.calls.push_back({stringValue(block.find("id")), name, input ? rawjson::write(*input) : std::string()});
        } else {
          r.foreign = true;
        }
      }
    }
    state->stop = stringValue(object->find("stop_reason"));
    state->object = std::move(*object);
    r.state = state;
    return r;
  }

  void continueWith(Value& request, const Round& previous, const std::vector<std::string>& results) const override {
    std::vector<Value> messages = decodeArray(request.find("messages"));
    const auto& state = *static_cast<const MessagesState*>(previous.state.get());
    Value assistant = Value::object();
    assistant.set("role", str("assistant"));
    assistant.set("content", arrayOf(state.blocks));
    messages.push_back(std::move(assistant));
    std::vector<Value> outputs;
    for (size_t i = 0; i < previous.calls.size() && i < results.size(); ++i) {
      Value result = Value::object();
      result.set("type", str("tool_result"));
      result.set("tool_use_id", str(previous.calls[i].ID));
      result.set("content", str(results[i]));
      outputs.push_back(std::move(result));
    }
    Value user = Value::object();
    user.set("role", str("user"));
    user.set("content", arrayOf(std::move(outputs)));
    messages.push_back(std::move(user));
    request.set("messages", arrayOf(std::move(messages)));
  }

  errs::Result<std::string> finishJSON(const std::vector<Round>& rounds, const Value& usage,
                                       const SourceResult& sources) const override {
    const auto& state = *static_cast<const MessagesState*>(rounds.back().state.get());
    Value answer = state.object ? *state.object : Value::object();
    std::vector<Value> content;
    for (size_t i = 0; i + 1 < rounds.size(); ++i) {
      if (textfmt::is_blank(rounds[i].text)) continue;
      Value text = Value::object();
      text.set("type", str("text"));
      text.set("text", str(rounds[i].text));
      content.push_back(std::move(text));
    }
    bool foreign = false;
    for (const auto& block : state.blocks) {
      if (isWebToolUse(block)) continue;
      if (block.is_object() && stringValue(block.find("type")) == "tool_use") foreign = true;
      content.push_back(block);
    }
    if (!sources.Text.empty()) {
      Value text = Value::object();
      text.set("type", str("text"));
      text.set("text", str(sources.Text));
      content.push_back(std::move(text));
    }
    answer.set("content", arrayOf(std::move(content)));
    if (state.stop == "tool_use" && !foreign) answer.set("stop_reason", str("end_turn"));
    if (hasMembers(usage)) answer.set("usage", usage);
    addWebSearchMetadata(answer, sources.Sources);
    return mustJSON(answer);
  }

  std::unique_ptr<StreamDialect> newStream() const override { return std::make_unique<MessagesStream>(); }
};

}  // namespace

const Dialect& messagesDialect() {
  static const MessagesDialect d;
  return d;
}

}  // namespace halyx::presetsearch::detail
