#include "internal/dataprotection/request.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/dataprotection/view.h"

namespace halyx::dataprotection {

namespace {

using rawjson::Value;

struct Collector {
  std::vector<protectedText>& out;

  void add(Value* v, textRole role, bool current) {
    if (v == nullptr || !v->is_string()) return;
    protectedText t;
    t.ref = textReference::slot(v);
    t.role = role;
    t.currentTurn = current;
    out.push_back(std::move(t));
  }
  void addReadOnly(std::string text, textRole role, bool current) {
    protectedText t;
    t.ref = textReference::readOnly(std::move(text));
    t.role = role;
    t.currentTurn = current;
    out.push_back(std::move(t));
  }
};

Value* member(Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->find(key);
}

Value* member(Value* object, std::string_view key, std::string_view inner) { return member(member(object, key), inner); }

bool stringIs(Value* v, std::string_view s) { return v != nullptr && v->is_string() && v->text() == s; }

std::vector<Value>* items(Value* v) {
  if (v == nullptr || !v->is_array()) return nullptr;
  return &v->items();
}

// Member indices of an object in ascending byte order of their names.
std::vector<size_t> sortedMembers(const Value& object) {
  std::vector<size_t> order(object.members().size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return object.members()[a].key < object.members()[b].key; });
  return order;
}

void recurseStrings(Value& v, Collector& c, textRole role, bool current) {
  if (v.is_object()) {
    for (size_t i : sortedMembers(v)) {
      Value& child = v.members()[i].value;
      if (child.is_string()) {
        c.add(&child, role, current);
      } else {
        recurseStrings(child, c, role, current);
      }
    }
  } else if (v.is_array()) {
    for (auto& child : v.items()) {
      if (child.is_string()) {
        c.add(&child, role, current);
      } else {
        recurseStrings(child, c, role, current);
      }
    }
  }
}

// Every string value at any depth inside v; a string v itself gives nothing.
void recursiveStringReferences(Value* v, Collector& c, textRole role, bool current) {
  if (v == nullptr || v->is_string()) return;
  recurseStrings(*v, c, role, current);
}

void memberNames(const Value& v, Collector& c, textRole role, bool current) {
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      c.addReadOnly(m.key, role, current);
      memberNames(m.value, c, role, current);
    }
  } else if (v.is_array()) {
    for (const auto& child : v.items()) memberNames(child, c, role, current);
  }
}

void evaluationTextReferences(Value* v, Collector& c, textRole role, bool current) {
  if (v == nullptr || v->is_string()) return;
  recursiveStringReferences(v, c, role, current);
  memberNames(*v, c, role, current);
}

// The index of the last element whose "role" is exactly "user", or -1.
int64_t currentUserIndex(std::vector<Value>* list) {
  if (list == nullptr) return -1;
  for (size_t i = list->size(); i-- > 0;)
    if (stringIs(member(&(*list)[i], "role"), "user")) return static_cast<int64_t>(i);
  return -1;
}

textRole chatRole(Value* message) {
  Value* role = member(message, "role");
  if (role == nullptr || !role->is_string()) return textRoleTool;
  const std::string& r = role->text();
  if (r == "system" || r == "developer") return textRoleSystem;
  if (r == "user") return textRoleUser;
  if (r == "assistant") return textRoleAssistant;
  return textRoleTool;
}

textRole anthropicRole(Value* message) {
  Value* role = member(message, "role");
  if (stringIs(role, "user")) return textRoleUser;
  if (stringIs(role, "assistant")) return textRoleAssistant;
  return textRoleTool;
}

// A string member is one text; a list gives what part picks from each element.
template <class Part>
void contentTexts(Value* object, std::string_view key, Collector& c, textRole role, bool current, Part part) {
  Value* content = member(object, key);
  if (content == nullptr) return;
  if (content->is_string()) {
    c.add(content, role, current);
  } else if (auto* list = items(content)) {
    for (auto& element : *list) part(element);
  }
}

void openAIChatContentTextReferences(Value* object, std::string_view key, Collector& c, textRole role, bool current) {
  contentTexts(object, key, c, role, current, [&](Value& part) {
    if (stringIs(member(&part, "type"), "text")) c.add(member(&part, "text"), role, current);
  });
}

void openAIChatToolCallArgumentReferences(Value* message, Collector& c) {
  c.add(member(message, "function_call", "arguments"), textRoleAssistant, false);
  if (auto* calls = items(member(message, "tool_calls"))) {
    for (auto& call : *calls)
      if (stringIs(member(&call, "type"), "function")) c.add(member(&call, "function", "arguments"), textRoleAssistant, false);
  }
}

void openAIResponsesContentTextReferences(Value* object, std::string_view key, Collector& c, textRole role,
                                          bool current) {
  contentTexts(object, key, c, role, current, [&](Value& part) {
    Value* type = member(&part, "type");
    if (type == nullptr || !type->is_string()) return;
    const std::string& t = type->text();
    if (t == "input_text" || t == "output_text" || t == "text" || t == "summary_text" || t == "reasoning_text") {
      c.add(member(&part, "text"), role, current);
    } else if (t == "refusal") {
      c.add(member(&part, "refusal"), role, current);
    }
  });
}

void responseInputTextReferences(Value* body, Collector& c) {
  auto* list = items(member(body, "input"));
  if (list == nullptr) return;
  int64_t currentIndex = currentUserIndex(list);
  for (size_t i = 0; i < list->size(); ++i) {
    Value* item = &(*list)[i];
    openAIResponsesContentTextReferences(item, "content", c, chatRole(item), static_cast<int64_t>(i) == currentIndex);
    Value* type = member(item, "type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string& t = type->text();
    if (t == "function_call") {
      c.add(member(item, "arguments"), textRoleAssistant, false);
    } else if (t == "function_call_output") {
      openAIResponsesContentTextReferences(item, "output", c, textRoleTool, false);
    } else if (t == "custom_tool_call") {
      c.add(member(item, "input"), textRoleAssistant, false);
    } else if (t == "custom_tool_call_output" || t == "mcp_call") {
      openAIResponsesContentTextReferences(item, "output", c, textRoleTool, false);
      c.add(member(item, "arguments"), textRoleAssistant, false);
    } else if (t == "reasoning") {
      openAIResponsesContentTextReferences(item, "summary", c, textRoleAssistant, false);
    }
  }
}

void anthropicDocumentTextReferences(Value* document, Collector& c) {
  c.add(member(document, "title"), textRoleTool, false);
  c.add(member(document, "context"), textRoleTool, false);
  if (stringIs(member(document, "source", "type"), "text")) c.add(member(document, "source", "data"), textRoleTool, false);
}

void anthropicContentTextReferences(Value* object, std::string_view key, Collector& c, textRole role, bool current) {
  contentTexts(object, key, c, role, current, [&](Value& block) {
    Value* type = member(&block, "type");
    if (type == nullptr || !type->is_string()) return;
    const std::string& t = type->text();
    if (t == "text") {
      c.add(member(&block, "text"), role, current);
    } else if (t == "tool_result") {
      anthropicContentTextReferences(&block, "content", c, textRoleTool, false);
    } else if (t == "document") {
      anthropicDocumentTextReferences(&block, c);
    } else if (t == "search_result") {
      c.add(member(&block, "title"), textRoleTool, false);
      anthropicContentTextReferences(&block, "content", c, textRoleTool, false);
    } else if (t == "tool_use" || t == "server_tool_use") {
      recursiveStringReferences(member(&block, "input"), c, textRoleAssistant, false);
    }
  });
}

void stringOrStringArrayReferences(Value* object, std::string_view key, Collector& c, textRole role, bool current) {
  contentTexts(object, key, c, role, current, [&](Value& e) { c.add(&e, role, current); });
}

bool pathAccepted(std::string_view path, std::initializer_list<std::string_view> accepted) {
  if (path.empty()) return true;
  return std::find(accepted.begin(), accepted.end(), path) != accepted.end();
}

std::string_view kindName(rawjson::Kind k) {
  switch (k) {
    case rawjson::Kind::Array: return "array";
    case rawjson::Kind::String: return "string";
    case rawjson::Kind::Number: return "number";
    case rawjson::Kind::Bool: return "bool";
    default: return "value";
  }
}

}  // namespace

std::string_view textReference::value() const {
  if (readOnly_) return text_;
  if (slot_ == nullptr || !slot_->is_string()) return {};
  return slot_->text();
}

void textReference::replace(std::string value) {
  if (readOnly_ || slot_ == nullptr) return;
  *slot_ = rawjson::Value::string(std::move(value));
}

textTreatment protectedText::treatment() const {
  bool current = role == textRoleUser && currentTurn;
  return {current, current};
}

errs::Result<std::vector<protectedText>> protectedTextReferences(std::string_view endpoint,
                                                                 std::string_view upstreamPath, Value& body) {
  std::vector<protectedText> out;
  Collector c{out};
  Value* b = &body;
  auto routeError = [&] { return errs::fail(fmt::format("data protection does not support route {}", upstreamPath)); };
  if (endpoint == "openai.chat_completions") {
    if (!pathAccepted(upstreamPath, {})) return routeError();
    auto* messages = items(member(b, "messages"));
    int64_t currentIndex = currentUserIndex(messages);
    if (messages != nullptr) {
      for (size_t i = 0; i < messages->size(); ++i) {
        Value* m = &(*messages)[i];
        openAIChatContentTextReferences(m, "content", c, chatRole(m), static_cast<int64_t>(i) == currentIndex);
        openAIChatToolCallArgumentReferences(m, c);
      }
    }
    evaluationTextReferences(member(b, "questions"), c, textRoleSystem, false);
  } else if (endpoint == "openai.responses") {
    if (!pathAccepted(upstreamPath, {"/responses/input_tokens", "/responses/compact"})) return routeError();
    c.add(member(b, "instructions"), textRoleSystem, false);
    if (Value* prompt = member(b, "prompt"); prompt != nullptr && prompt->is_object()) {
      recursiveStringReferences(member(prompt, "variables"), c, textRoleUser, true);
    }
    Value* input = member(b, "input");
    if (input != nullptr && input->is_string()) {
      c.add(input, textRoleUser, true);
    } else {
      responseInputTextReferences(b, c);
    }
  } else if (endpoint == "anthropic.messages") {
    if (!pathAccepted(upstreamPath, {"/messages/count_tokens"})) return routeError();
    anthropicContentTextReferences(b, "system", c, textRoleSystem, false);
    auto* messages = items(member(b, "messages"));
    int64_t currentIndex = currentUserIndex(messages);
    if (messages != nullptr) {
      for (size_t i = 0; i < messages->size(); ++i) {
        Value* m = &(*messages)[i];
        anthropicContentTextReferences(m, "content", c, anthropicRole(m), static_cast<int64_t>(i) == currentIndex);
      }
    }
  } else if (endpoint == "openai.embeddings") {
    if (!pathAccepted(upstreamPath, {})) return routeError();
    stringOrStringArrayReferences(b, "input", c, textRoleUser, true);
  } else if (endpoint == "rerank.documents") {
    if (!pathAccepted(upstreamPath, {})) return routeError();
    c.add(member(b, "query"), textRoleUser, true);
    if (auto* docs = items(member(b, "documents"))) {
      for (auto& d : *docs) {
        if (d.is_string()) {
          c.add(&d, textRoleTool, false);
        } else {
          c.add(member(&d, "text"), textRoleTool, false);
        }
      }
    }
  } else if (endpoint == "openai.audio_speech") {
    if (!pathAccepted(upstreamPath, {})) return routeError();
    c.add(member(b, "input"), textRoleUser, true);
  } else if (endpoint == "openai.audio_transcriptions") {
    if (!pathAccepted(upstreamPath, {})) return routeError();
    c.add(member(b, "prompt"), textRoleUser, true);
  } else if (endpoint == "evaluation.systemone") {
    if (!pathAccepted(upstreamPath, {})) return routeError();
    c.add(member(b, "state"), textRoleUser, true);
    evaluationTextReferences(member(b, "state"), c, textRoleUser, true);
    evaluationTextReferences(member(b, "questions"), c, textRoleSystem, false);
  } else if (endpoint == "openai.images") {
    if (!pathAccepted(upstreamPath, {})) return routeError();
  } else {
    return errs::fail(fmt::format("data protection does not support endpoint {}", endpoint));
  }
  return out;
}

errs::Result<std::vector<RedactionResult>> redactAll(const ctx::Context& c, Processor* processor,
                                                     const std::vector<protectedText>& items) {
  std::vector<RedactionResult> results;
  if (items.empty()) return results;
  if (auto* batch = dynamic_cast<BatchProcessor*>(processor)) {
    std::vector<std::string_view> texts;
    texts.reserve(items.size());
    for (const auto& item : items) texts.push_back(item.ref.value());
    auto out = batch->RedactBatch(c, texts);
    if (!out) return errs::fail(out.error());
    if (out->size() != texts.size()) return errs::fail(ErrUnavailable);
    return std::move(*out);
  }
  results.reserve(items.size());
  for (const auto& item : items) {
    auto r = processor->Redact(c, item.ref.value());
    if (!r) return errs::fail(r.error());
    results.push_back(std::move(*r));
  }
  return results;
}

std::pair<Summary, errs::Error> protectTexts(const ctx::Context& c, Processor* processor, const Policy& policy,
                                             std::vector<protectedText>& texts) {
  if (processor == nullptr) return {Summary{}, ErrUnavailable};
  std::vector<protectedText*> active;
  int64_t bytes = 0;
  for (auto& t : texts) {
    std::string_view v = t.ref.value();
    if (v.empty()) continue;
    active.push_back(&t);
    bytes += static_cast<int64_t>(v.size());
  }
  if (active.size() > maxProtectedTextFields || bytes > maxProtectedTextBytes) return {Summary{}, ErrRequestTooLarge};

  auto [pc, cancel] = ctx::with_timeout(c, protectionTimeout);
  ctx::CancelGuard guard(cancel);

  Summary summary;
  summary.Applied = true;
  summary.ProcessorModel = ProcessorModelID;
  summary.ProcessorVariant = ProcessorVariant;

  std::vector<protectedText> activeItems;
  activeItems.reserve(active.size());
  for (auto* t : active) {
    protectedText item;
    item.ref = t->ref;
    activeItems.push_back(std::move(item));
  }
  auto results = redactAll(pc, processor, activeItems);
  activeItems.clear();
  if (!results) {
    const errs::Error& err = results.error();
    if (errs::is(err, ErrProcessingTimeout) || errs::is(err, ctx::ErrDeadlineExceeded) ||
        errs::is(err, ctx::ErrCanceled)) {
      return {Summary{}, ErrProcessingTimeout};
    }
    if (errs::is(err, ErrProcessingFailed)) return {Summary{}, ErrProcessingFailed};
    return {Summary{}, ErrUnavailable};
  }
  summary.FieldsChecked = static_cast<int64_t>(active.size());
  summary.BytesChecked = bytes;
  for (const auto& r : *results)
    if (r.Memoized) ++summary.CacheHits;

  compiledPolicy compiled = compile(policy);
  summaryCollector collector(&summary);
  bool unrewritable = false;
  for (size_t i = 0; i < active.size(); ++i) {
    protectedText& t = *active[i];
    std::string found(t.ref.value());
    textOutcome outcome = compiled.evaluateWithLabel(found, t.label, (*results)[i].Spans, collector, t.treatment());
    if (outcome.err) {
      collector.finish();
      return {std::move(summary), outcome.err};
    }
    if (outcome.redacted == found) continue;
    if (t.ref.isReadOnly()) {
      unrewritable = true;
      continue;
    }
    if (t.preserveJSON && isJSONDocument(found) && !rawjson::valid(outcome.redacted)) {
      unrewritable = true;
      continue;
    }
    t.ref.replace(std::move(outcome.redacted));
    summary.Changed = true;
  }
  collector.finish();
  if (unrewritable) return {std::move(summary), ErrUnrewritableValue};
  return {std::move(summary), {}};
}

errs::Result<ProtectedRequest> ProtectRequest(const ctx::Context& c, Processor* processor, const Policy& policy,
                                              std::string_view endpoint, std::string_view upstreamPath,
                                              std::string_view raw) {
  if (processor == nullptr) return errs::fail(ErrUnavailable);
  rawjson::Options opts;
  opts.max_depth = maxProtectedJSONDepth;
  auto parsed = rawjson::parse_prefix(raw, opts);
  if (!parsed) return errs::fail(parsed.error());
  Value body = std::move(parsed->value);
  if (!body.is_object() && !body.is_null()) {
    return errs::fail(fmt::format("json: cannot unmarshal {} into an object", kindName(body.kind())));
  }
  rawjson::collapse_duplicate_members(body);
  auto texts = protectedTextReferences(endpoint, upstreamPath, body);
  if (!texts) return errs::fail(texts.error());
  auto [summary, err] = protectTexts(c, processor, policy, *texts);
  if (err) return errs::fail(err);
  rawjson::WriteOptions wo;
  wo.escape_html = true;
  wo.sort_keys = true;
  return ProtectedRequest{rawjson::write(body, wo), std::move(summary)};
}

}  // namespace halyx::dataprotection
