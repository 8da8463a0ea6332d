// The loop's dialect for Chat Completions: tools under "tools" as functions,
// the conversation under "messages", answers as one completion or as a
// stream of "chat.completion.chunk" events.
#include <map>

#include "internal/presetsearch/loop_internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetsearch::detail {
namespace {

struct ToolCall {
  int64_t Index = 0;
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Arguments;
};

// A member that is absent or null reads as empty; one of another type fails
// the record, as a typed decoder would.
bool readString(const Value& object, std::string_view key, std::string& into) {
  const Value* v = object.find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  into = v->text();
  return true;
}

std::optional<ToolCall> readToolCall(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  ToolCall out;
  if (const Value* index = v.find("index"); index && !index->is_null()) {
    auto n = index->to_int64();
    if (!n) return std::nullopt;
    out.Index = *n;
  }
  if (!readString(v, "id", out.ID) || !readString(v, "type", out.Type)) return std::nullopt;
  if (const Value* fn = v.find("function"); fn && !fn->is_null()) {
    if (!fn->is_object()) return std::nullopt;
    if (!readString(*fn, "name", out.Name) || !readString(*fn, "arguments", out.Arguments)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> readDefinitionName(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::string type, name;
  if (!readString(v, "type", type)) return std::nullopt;
  if (const Value* fn = v.find("function"); fn && !fn->is_null()) {
    if (!fn->is_object() || !readString(*fn, "name", name)) return std::nullopt;
  }
  return name;
}

Value chatFunctionTool(std::string name, std::string description, const Value& parameters) {
  Value fn = Value::object();
  fn.set("name", str(std::move(name)));
  fn.set("description", str(std::move(description)));
  fn.set("parameters", parameters);
  Value tool = Value::object();
  tool.set("type", str("function"));
  tool.set("function", std::move(fn));
  return tool;
}

struct ChatState {
  std::optional<Value> object;
  std::vector<Value> webCalls;
  std::string finish;
};

// The first choice of an answer, read as the record the dialect needs.
struct FirstChoice {
  Value choice;
  Value message;
};

errs::Result<FirstChoice> readFirstChoice(const Value& first) {
  if (!first.is_object()) {
    return errs::fail(errs::errorf("json: cannot unmarshal {} into the first choice", rawjson::kind_name(first.kind())));
  }
  FirstChoice out{first, Value::object()};
  if (const Value* m = first.find("message"); m && m->is_object()) out.message = *m;
  return out;
}

bool chatDeltaEmpty(const Value& delta) {
  const auto& members = delta.members();
  if (members.empty()) return true;
  if (members.size() != 1 || members.front().key != "content") return false;
  const Value& content = members.front().value;
  return content.is_null() || (content.is_string() && content.text().empty());
}

class ChatStream : public StreamDialect {
 public:
  errs::Result<Round> round(SSEReader& events, SSEWriter& out, bool first, Value& usage) override {
    finishReason_.clear();
    std::string text;
    struct CallState {
      std::string id, name, args;
      bool web = false;
    };
    std::map<int64_t, CallState> states;
    while (true) {
      auto ev = events.next();
      if (!ev) return errs::fail(ev.error());
      if (!*ev) break;
      std::string_view data = textfmt::trim_space((*ev)->data);
      if (data == "[DONE]") break;
      auto parsed = rawjson::parse(data);
      if (!parsed || !parsed->is_object()) continue;
      Value chunk = std::move(*parsed);
      rawjson::collapse_duplicate_members(chunk);
      if (const Value* err = chunk.find("error"); err && !err->is_null()) {
        (void)out.data(data);
        return errs::fail(errs::errorf("the model sent an error"));
      }
      if (!id_) {
        if (const Value* id = chunk.find("id")) {
          id_ = *id;
          if (const Value* v = chunk.find("created")) created_ = *v;
          if (const Value* v = chunk.find("model")) model_ = *v;
        }
      } else {
        chunk.set("id", *id_);
        if (created_) chunk.set("created", *created_);
      }
      addUsageRaw(usage, chunk.find("usage"));
      chunk.erase("usage");
      Value* choices = chunk.find("choices");
      if (!choices || !choices->is_array() || choices->items().empty()) continue;
      Value& choice = choices->items().front();
      if (!choice.is_object()) continue;
      Value delta = Value::object();
      if (const Value* d = choice.find("delta"); d && d->is_object()) delta = *d;
      if (const Value* calls = delta.find("tool_calls")) {
        std::vector<Value> kept;
        for (const auto& entry : decodeArray(calls)) {
          auto call = readToolCall(entry);
          if (!call) {
            kept.push_back(entry);
            continue;
          }
          CallState& st = states[call->Index];
          if (!call->ID.empty()) st.id = call->ID;
          if (!call->Name.empty()) {
            st.name = call->Name;
            st.web = isWebTool(call->Name);
          }
          st.args += call->Arguments;
          if (!st.web) kept.push_back(entry);
        }
        if (kept.empty()) {
          delta.erase("tool_calls");
        } else {
          delta.set("tool_calls", arrayOf(std::move(kept)));
        }
      }
      if (const Value* content = delta.find("content"); content && content->is_string()) text += content->text();
      if (!first) delta.erase("role");
      std::string reason = stringValue(choice.find("finish_reason"));
      if (!reason.empty()) finishReason_ = reason;
      if (choice.find("finish_reason")) choice.set("finish_reason", Value::null());
      if (chatDeltaEmpty(delta)) continue;
      choice.set("delta", std::move(delta));
      if (auto st = out.data(mustJSON(chunk)); !st) return errs::fail(st.error());
    }
    Round r;
    r.text = std::move(text);
    auto state = std::make_shared<ChatState>();
    for (auto& [index, st] : states) {
      if (!st.web) {
        r.foreign = true;
        continue;
      }
      r.calls.push_back({st.id, st.name, st.args});
      Value fn = Value::object();
      fn.set("name", str(st.name));
      fn.set("arguments", str(st.args));
      Value entry = Value::object();
      entry.set("id", str(st.id));
      entry.set("type", str("function"));
      entry.set("function", std::move(fn));
      state->webCalls.push_back(std::move(entry));
    }
    state->finish = finishReason_;
    foreign_ = r.foreign;
    r.state = state;
    return r;
  }

  errs::Status finish(SSEWriter& out, const Value& usage, const SourceResult& sources) override {
    if (!sources.Text.empty()) {
      Value delta = Value::object();
      delta.set("content", str(sources.Text));
      if (auto st = out.data(mustJSON(chunk(std::move(delta), ""))); !st) return st;
    }
    std::string reason = finishReason_;
    if (reason.empty() || (reason == "tool_calls" && !foreign_)) reason = "stop";
    Value last = chunk(Value::object(), reason);
    addWebSearchMetadata(last, sources.Sources);
    if (auto st = out.data(mustJSON(last)); !st) return st;
    if (hasMembers(usage)) {
      Value u = Value::object();
      u.set("object", str("chat.completion.chunk"));
      u.set("choices", Value::array());
      u.set("usage", usage);
      stamp(u);
      if (auto st = out.data(mustJSON(u)); !st) return st;
    }
    return out.data("[DONE]");
  }

  void fail(SSEWriter& out, std::string_view message) override {
    Value err = Value::object();
    err.set("message", str(std::string(message)));
    err.set("type", str("server_error"));
    Value ev = Value::object();
    ev.set("error", std::move(err));
    (void)out.data(mustJSON(ev));
    (void)out.data("[DONE]");
  }

 private:
  void stamp(Value& v) const {
    if (!id_) return;
    v.set("id", *id_);
    v.set("created", created_ ? *created_ : Value::null());
    v.set("model", model_ ? *model_ : Value::null());
  }

  Value chunk(Value delta, std::string_view reason) const {
    Value choice = Value::object();
    choice.set("index", Value::number(int64_t{0}));
    choice.set("delta", std::move(delta));
    choice.set("finish_reason", reason.empty() ? Value::null() : str(std::string(reason)));
    Value c = Value::object();
    c.set("object", str("chat.completion.chunk"));
    c.set("choices", arrayOf({std::move(choice)}));
    stamp(c);
    return c;
  }

  std::optional<Value> id_, created_, model_;
  std::string finishReason_;
  bool foreign_ = false;
};

class ChatDialect : public Dialect {
 public:
  std::vector<std::string> toolNames(const Value& request) const override {
    std::vector<std::string> out;
    for (const auto& entry : decodeArray(request.find("tools"))) {
      if (auto name = readDefinitionName(entry)) out.push_back(std::move(*name));
    }
    return out;
  }

  void setTools(Value& request, bool final) const override {
    std::vector<Value> kept;
    for (auto& entry : decodeArray(request.find("tools"))) {
      auto name = readDefinitionName(entry);
      if (name && isWebTool(*name)) continue;
      kept.push_back(std::move(entry));
    }
    if (final && kept.empty()) request.set("tool_choice", str("none"));
    kept.push_back(chatFunctionTool("web_search", searchToolDescription(), searchToolParameters()));
    kept.push_back(chatFunctionTool("web_fetch", std::string(fetchToolDescription), fetchToolParameters()));
    request.set("tools", arrayOf(std::move(kept)));
  }

  errs::Result<Round> readJSON(std::string_view body) const override {
    auto object = decodeObject(body);
    if (!object) return errs::fail(object.error());
    Round r;
    auto state = std::make_shared<ChatState>();
    std::vector<Value> choices = decodeArray(object->find("choices"));
    if (!choices.empty()) {
      auto first = readFirstChoice(choices.front());
      if (!first) return errs::fail(first.error());
      if (const Value* content = first->message.find("content"); content && content->is_string()) {
        r.text = content->text();
      }
      for (const auto& entry : decodeArray(first->message.find("tool_calls"))) {
        auto call = readToolCall(entry);
        if (!call) continue;
        if (isWebTool(call->Name)) {
          r.calls.push_back({call->ID, call->Name, call->Arguments});
          state->webCalls.push_back(entry);
        } else {
          r.foreign = true;
        }
      }
      state->finish = stringValue(first->choice.find("finish_reason"));
    }
    state->object = std::move(*object);
    r.state = state;
    return r;
  }

  void continueWith(Value& request, const Round& previous, const std::vector<std::string>& results) const override {
    std::vector<Value> messages = decodeArray(request.find("messages"));
    const auto& state = *static_cast<const ChatState*>(previous.state.get());
    Value assistant = Value::object();
    assistant.set("role", str("assistant"));
    assistant.set("content", previous.text.empty() ? Value::null() : str(previous.text));
    assistant.set("tool_calls", arrayOf(state.webCalls));
    messages.push_back(std::move(assistant));
    for (size_t i = 0; i < previous.calls.size() && i < results.size(); ++i) {
      Value tool = Value::object();
      tool.set("role", str("tool"));
      tool.set("tool_call_id", str(previous.calls[i].ID));
      tool.set("content", str(results[i]));
      messages.push_back(std::move(tool));
    }
    request.set("messages", arrayOf(std::move(messages)));
  }

  errs::Result<std::string> finishJSON(const std::vector<Round>& rounds, const Value& usage,
                                       const SourceResult& sources) const override {
    const auto& state = *static_cast<const ChatState*>(rounds.back().state.get());
    Value answer = state.object ? *state.object : Value::object();
    Value* choices = answer.find("choices");
    if (!choices || !choices->is_array() || choices->items().empty()) return mustJSON(answer);
    auto first = readFirstChoice(choices->items().front());
    if (!first) return errs::fail(first.error());
    std::string text;
    for (const auto& r : rounds) {
      if (!textfmt::is_blank(r.text)) text = joinText(std::move(text), r.text);
    }
    text += sources.Text;
    Value message = std::move(first->message);
    message.set("content", str(std::move(text)));
    std::vector<Value> kept;
    for (const auto& entry : decodeArray(message.find("tool_calls"))) {
      auto call = readToolCall(entry);
      if (!call || isWebTool(call->Name)) continue;
      kept.push_back(entry);
    }
    Value choice = std::move(first->choice);
    if (!kept.empty()) {
      message.set("tool_calls", arrayOf(std::move(kept)));
    } else {
      message.erase("tool_calls");
      if (state.finish == "tool_calls") choice.set("finish_reason", str("stop"));
    }
    choice.set("message", std::move(message));
    choices->items().front() = std::move(choice);
    if (hasMembers(usage)) answer.set("usage", usage);
    addWebSearchMetadata(answer, sources.Sources);
    return mustJSON(answer);
  }

  std::unique_ptr<StreamDialect> newStream() const override { return std::make_unique<ChatStream>(); }
};

}  // namespace

const Dialect& chatDialect() {
  static const ChatDialect d;
  return d;
}

}  // namespace halyx::presetsearch::detail
