// The loop's dialect for Responses: function tools at the top level of
// "tools", the conversation carried in "input", answers as one response or as
// a stream of "response." events with output indexes and sequence numbers
// renumbered around the held-back web calls.
#include <map>

#include "internal/presetsearch/loop_internal.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::presetsearch::detail {
namespace {

constexpr std::string_view noteStart = "You can search the web with the web_search";
constexpr std::string_view sourcesItemID = "msg_halyx_sources";

std::string toolName(const Value& entry) { return entry.is_object() ? stringValue(entry.find("name")) : std::string(); }

Value responsesFunctionTool(std::string name, std::string description, const Value& parameters) {
  Value tool = Value::object();
  tool.set("type", str("function"));
  tool.set("name", str(std::move(name)));
  tool.set("description", str(std::move(description)));
  tool.set("parameters", parameters);
  return tool;
}

std::string itemType(const Value& item) { return item.is_object() ? stringValue(item.find("type")) : std::string(); }

bool isWebCall(const Value& item) {
  return itemType(item) == "function_call" && isWebTool(stringValue(item.find("name")));
}

struct ResponsesState {
  Value object;
  std::vector<Value> items;
};

// Text, web calls and foreign calls of a list of output items.
void readResponsesOutput(const std::vector<Value>& items, Round& r) {
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string type = itemType(item);
    if (type == "message") {
      for (const auto& part : decodeArray(item.find("content"))) {
        if (part.is_object() && stringValue(part.find("type")) == "output_text") r.text += stringValue(part.find("text"));
      }
    } else if (type == "function_call") {
      std::string name = stringValue(item.find("name"));
      if (isWebTool(name)) {
        r.calls.push_back({stringValue(item.find("call_id")), name, stringValue(item.find("arguments"))});
      } else {
        r.foreign = true;
      }
    }
  }
}

std::vector<Value> withoutWebCalls(const std::vector<Value>& items) {
  std::vector<Value> out;
  for (const auto& item : items) {
    if (!isWebCall(item)) out.push_back(item);
  }
  return out;
}

Value sourcesItem(const std::string& text, std::string_view status) {
  Value part = Value::object();
  part.set("type", str("output_text"));
  part.set("text", str(text));
  part.set("annotations", Value::array());
  Value item = Value::object();
  item.set("type", str("message"));
  item.set("id", str(std::string(sourcesItemID)));
  item.set("status", str(std::string(status)));
  item.set("role", str("assistant"));
  item.set("content", text.empty() && status == "in_progress" ? Value::array() : arrayOf({std::move(part)}));
  return item;
}

// The echoed request settings without the loop's tools and note.
void hideWebTools(Value& response) {
  if (const Value* tools = response.find("tools")) {
    std::vector<Value> kept;
    for (const auto& entry : decodeArray(tools)) {
      if (!isWebTool(toolName(entry))) kept.push_back(entry);
    }
    response.set("tools", arrayOf(std::move(kept)));
  }
  if (const Value* instructions = response.find("instructions"); instructions && instructions->is_string()) {
    const std::string& text = instructions->text();
    size_t at = text.find(noteStart);
    if (at != std::string::npos) {
      std::string rest = text.substr(0, at);
      while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
      response.set("instructions", rest.empty() ? Value::null() : str(std::move(rest)));
    }
  }
}

class ResponsesStream : public StreamDialect {
 public:
  errs::Result<Round> round(SSEReader& events, SSEWriter& out, bool first, Value& usage) override {
    struct OutputState {
      int64_t global = 0;
      bool web = false;
    };
    std::map<int64_t, OutputState> outputs;
    while (true) {
      auto ev = events.next();
      if (!ev) return errs::fail(ev.error());
      if (!*ev) return errs::fail(errs::errorf("the response stream ended before it completed"));
      auto parsed = rawjson::parse((*ev)->data);
      if (!parsed || !parsed->is_object()) continue;
      Value payload = std::move(*parsed);
      rawjson::collapse_duplicate_members(payload);
      std::string kind = stringValue(payload.find("type"));
      if (kind.empty()) kind = (*ev)->name;
      if (kind == "response.created" || kind == "response.in_progress") {
        if (!started_) {
          started_ = true;
          if (auto st = send(out, kind, payload); !st) return errs::fail(st.error());
        } else if (first && kind == "response.in_progress") {
          if (auto st = send(out, kind, payload); !st) return errs::fail(st.error());
        }
      } else if (kind == "response.completed") {
        Value response = Value::object();
        if (const Value* r = payload.find("response"); r && r->is_object()) response = *r;
        addUsageRaw(usage, response.find("usage"));
        Round r;
        auto state = std::make_shared<ResponsesState>();
        state->items = decodeArray(response.find("output"));
        readResponsesOutput(state->items, r);
        state->object = response;
        last_ = std::move(response);
        r.state = state;
        return r;
      } else if (kind == "error" || kind == "response.failed" || kind == "response.incomplete") {
        (void)send(out, kind, payload);
        return errs::fail(errs::errorf("the model did not complete the response"));
      } else if (const Value* index = payload.find("output_index"); index && index->to_int64()) {
        int64_t upstream = *index->to_int64();
        auto it = outputs.find(upstream);
        if (it == outputs.end()) {
          OutputState s;
          const Value* item = payload.find("item");
          s.web = item && isWebCall(*item);
          if (!s.web) s.global = nextOutput_++;
          it = outputs.emplace(upstream, s).first;
        }
        if (it->second.web) continue;
        if (kind == "response.output_item.done") {
          if (const Value* item = payload.find("item")) items_.push_back(*item);
        }
        payload.set("output_index", Value::number(it->second.global));
        if (auto st = send(out, kind, payload); !st) return errs::fail(st.error());
      } else {
        if (auto st = send(out, kind, payload); !st) return errs::fail(st.error());
      }
    }
  }

  errs::Status finish(SSEWriter& out, const Value& usage, const SourceResult& sources) override {
    if (!sources.Text.empty()) {
      int64_t index = nextOutput_++;
      auto event = [&](std::string_view kind) {
        Value v = Value::object();
        v.set("type", str(std::string(kind)));
        v.set("output_index", Value::number(index));
        return v;
      };
      auto part = [](const std::string& text) {
        Value p = Value::object();
        p.set("type", str("output_text"));
        p.set("text", str(text));
        p.set("annotations", Value::array());
        return p;
      };
      Value added = event("response.output_item.added");
      added.set("item", sourcesItem("", "in_progress"));
      Value partAdded = event("response.content_part.added");
      partAdded.set("item_id", str(std::string(sourcesItemID)));
      partAdded.set("content_index", Value::number(int64_t{0}));
      partAdded.set("part", part(""));
      Value delta = event("response.output_text.delta");
      delta.set("item_id", str(std::string(sourcesItemID)));
      delta.set("content_index", Value::number(int64_t{0}));
      delta.set("delta", str(sources.Text));
      Value textDone = event("response.output_text.done");
      textDone.set("item_id", str(std::string(sourcesItemID)));
      textDone.set("content_index", Value::number(int64_t{0}));
      textDone.set("text", str(sources.Text));
      Value partDone = event("response.content_part.done");
      partDone.set("item_id", str(std::string(sourcesItemID)));
      partDone.set("content_index", Value::number(int64_t{0}));
      partDone.set("part", part(sources.Text));
      Value itemDone = event("response.output_item.done");
      itemDone.set("item", sourcesItem(sources.Text, "completed"));
      for (Value* v : {&added, &partAdded, &delta, &textDone, &partDone, &itemDone}) {
        std::string kind = stringValue(v->find("type"));
        if (auto st = send(out, kind, *v); !st) return st;
      }
      items_.push_back(sourcesItem(sources.Text, "completed"));
    }
    Value response = last_;
    if (!response.is_object()) {
      response = Value::object();
      response.set("object", str("response"));
      response.set("status", str("completed"));
    }
    response.set("output", arrayOf(items_));
    if (hasMembers(usage)) response.set("usage", usage);
    addWebSearchMetadata(response, sources.Sources);
    Value completed = Value::object();
    completed.set("type", str("response.completed"));
    completed.set("response", std::move(response));
    return send(out, "response.completed", completed);
  }

  void fail(SSEWriter& out, std::string_view message) override {
    Value v = Value::object();
    v.set("type", str("error"));
    v.set("message", str(std::string(message)));
    (void)send(out, "error", v);
  }

 private:
  errs::Status send(SSEWriter& out, std::string_view kind, Value& payload) {
    if (Value* response = payload.find("response"); response && response->is_object()) hideWebTools(*response);
    payload.set("sequence_number", Value::number(sequence_++));
    return out.event(kind, mustJSON(payload));
  }

  bool started_ = false;
  int64_t sequence_ = 0;
  int64_t nextOutput_ = 0;
  std::vector<Value> items_;
  Value last_;  // null until a "response.completed" was read
};

class ResponsesDialect : public Dialect {
 public:
  std::vector<std::string> toolNames(const Value& request) const override {
    std::vector<std::string> out;
    for (const auto& entry : decodeArray(request.find("tools"))) out.push_back(toolName(entry));
    return out;
  }

  void setTools(Value& request, bool final) const override {
    std::vector<Value> kept;
    for (auto& entry : decodeArray(request.find("tools"))) {
      if (isWebTool(toolName(entry))) continue;
      kept.push_back(std::move(entry));
    }
    if (final && kept.empty()) request.set("tool_choice", str("none"));
    kept.push_back(responsesFunctionTool("web_search", searchToolDescription(), searchToolParameters()));
    kept.push_back(responsesFunctionTool("web_fetch", std::string(fetchToolDescription), fetchToolParameters()));
    request.set("tools", arrayOf(std::move(kept)));
  }

  errs::Result<Round> readJSON(std::string_view body) const override {
    auto object = decodeObject(body);
    if (!object) return errs::fail(object.error());
    Round r;
    auto state = std::make_shared<ResponsesState>();
    state->items = decodeArray(object->find("output"));
    readResponsesOutput(state->items, r);
    state->object = std::move(*object);
    r.state = state;
    return r;
  }

  void continueWith(Value& request, const Round& previous, const std::vector<std::string>& results) const override {
    std::vector<Value> input;
    if (const Value* in = request.find("input"); in && in->is_string()) {
      Value message = Value::object();
      message.set("role", str("user"));
      message.set("content", *in);
      input.push_back(std::move(message));
    } else {
      input = decodeArray(in);
    }
    const Value* store = request.find("store");
    bool stored = !(store && store->is_bool() && !store->get_bool());
    const auto& state = *static_cast<const ResponsesState*>(previous.state.get());
    for (const auto& item : state.items) {
      // Without storage, reasoning the model cannot read back is not sent.
      if (!stored && itemType(item) == "reasoning" && !item.find("encrypted_content")) continue;
      input.push_back(item);
    }
    for (size_t i = 0; i < previous.calls.size() && i < results.size(); ++i) {
      Value output = Value::object();
      output.set("type", str("function_call_output"));
      output.set("call_id", str(previous.calls[i].ID));
      output.set("output", str(results[i]));
      input.push_back(std::move(output));
    }
    request.set("input", arrayOf(std::move(input)));
  }

  errs::Result<std::string> finishJSON(const std::vector<Round>& rounds, const Value& usage,
                                       const SourceResult& sources) const override {
    const auto& last = *static_cast<const ResponsesState*>(rounds.back().state.get());
    Value response = last.object;
    std::vector<Value> output;
    for (size_t i = 0; i < rounds.size(); ++i) {
      const auto& state = *static_cast<const ResponsesState*>(rounds[i].state.get());
      for (auto& item : withoutWebCalls(state.items)) {
        bool lastRound = i + 1 == rounds.size();
        if (lastRound || !item.is_object() || itemType(item) == "message") output.push_back(std::move(item));
      }
    }
    if (!sources.Text.empty()) output.push_back(sourcesItem(sources.Text, "completed"));
    response.set("output", arrayOf(std::move(output)));
    hideWebTools(response);
    if (hasMembers(usage)) response.set("usage", usage);
    addWebSearchMetadata(response, sources.Sources);
    return mustJSON(response);
  }

  std::unique_ptr<StreamDialect> newStream() const override { return std::make_unique<ResponsesStream>(); }
};

}  // namespace

const Dialect& responsesDialect() {
  static const ResponsesDialect d;
  return d;
}

}  // namespace halyx::presetsearch::detail
