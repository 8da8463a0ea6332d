// Bodies of the model list and retrieve: OpenAI list items and retrieve
// objects, the Anthropic model objects and their paged list.
#include <algorithm>
#include <charconv>

#include "internal/modelsapi/models_api.h"
#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelsapi {

namespace json = boost::json;

namespace models_shapes_detail {

json::value model_record_json(const domain::Model& model) {
  auto v = jsonx::parse(jsonx::encode(model));
  return v ? *v : json::value(json::object());
}

json::array string_array(const std::vector<std::string>& list) {
  json::array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

std::string display_name(const domain::Model& model) { return textfmt::is_blank(model.Name) ? model.ID : model.Name; }

}  // namespace models_shapes_detail

bool wantsAnthropicModelShape(const http::Request& r) {
  return !textfmt::trim_space(r.header.get("anthropic-version")).empty();
}

json::object openAIModelListItem(const domain::Model& model) {
  using namespace models_shapes_detail;
  json::object item;
  item["id"] = model.ID;
  item["object"] = "model";
  item["created"] = modelCreatedUnix(model);
  item["owned_by"] = model.ProviderID;
  item["name"] = display_name(model);
  item["quav_model"] = model_record_json(model);
  item["provider_id"] = model.ProviderID;
  if (const auto* v = model.Metadata.if_contains("providerName"); v && v->is_string() && !v->get_string().empty()) {
    item["provider_name"] = *v;
  } else {
    item["provider_name"] = model.ProviderID;
  }
  if (const auto* v = model.Metadata.if_contains("providerKind"); v && v->is_string() && !v->get_string().empty()) {
    item["provider_type"] = *v;
  }
  item["endpoint_families"] = string_array(model.EndpointFamilies);
  if (const auto* v = model.Metadata.if_contains("providerCapabilities")) {
    item["capabilities"] = *v;
  } else if (const auto* rv = model.Metadata.if_contains("runtimeCapabilities")) {
    item["capabilities"] = *rv;
  }
  const std::pair<std::string_view, std::string_view> twins[] = {
      {"supportedParameters", "supported_parameters"},
      {"contextLength", "context_length"},
      {"inputModalities", "input_modalities"},
      {"outputModalities", "output_modalities"},
  };
  for (const auto& [key, member] : twins) {
    if (const auto* v = model.Metadata.if_contains(key)) item[member] = *v;
  }
  return item;
}

json::object openAIModelRetrieveResponse(const domain::Model& model) {
  using namespace models_shapes_detail;
  json::object out = openAIModelListItem(model);
  out["providerId"] = model.ProviderID;
  out["scope"] = model.Scope;
  out["endpointFamilies"] = string_array(model.EndpointFamilies);
  out["isLocal"] = model.IsLocal;
  out["hidden"] = model.Hidden;
  if (model.CanLeaveMachine) out["canLeaveMachine"] = *model.CanLeaveMachine;
  if (!model.Aliases.empty()) out["aliases"] = string_array(model.Aliases);
  if (!model.Metadata.empty()) out["metadata"] = model.Metadata;
  return out;
}

json::object openAIModelListResponse(const std::vector<modelDiscoveryEntry>& entries,
                                     const std::function<modelcaps::Summary(const domain::Model&)>& summarize) {
  using namespace models_shapes_detail;
  json::array data;
  data.reserve(entries.size());
  for (const auto& e : entries) {
    json::object item = openAIModelListItem(e.Model);
    item["quav_capabilities"] = summarize(e.Model).toJSON();
    item["id"] = e.ID;
    item["name"] = e.Name;
    if (!e.AliasFor.empty()) item["quav_alias_for"] = e.AliasFor;
    data.emplace_back(std::move(item));
  }
  json::object out;
  out["data"] = std::move(data);
  out["object"] = "list";
  return out;
}

json::object anthropicModelInfo(const domain::Model& model) {
  using namespace models_shapes_detail;
  json::object out;
  json::object caps;
  if (const auto* v = model.Metadata.if_contains("providerCapabilities"); v && v->is_object()) caps = v->get_object();
  out["capabilities"] = std::move(caps);
  out["created_at"] = modelCreatedRFC3339(model);
  out["display_name"] = display_name(model);
  out["id"] = model.ID;
  out["max_input_tokens"] = integerMetadataOrZero(model.Metadata, {"maxInputTokens", "contextLength"});
  out["max_tokens"] = integerMetadataOrZero(model.Metadata, {"maxTokens"});
  out["type"] = "model";
  return out;
}

namespace models_shapes_detail {

std::variant<int64_t, modelListRefusal> anthropic_limit(const http::Values& q) {
  const std::string text = q.get("limit");
  std::string_view raw = textfmt::trim_space(text);
  if (raw.empty()) return anthropicDefaultModelLimit;
  int64_t n = 0;
  size_t start = raw.front() == '+' ? 1 : 0;
  auto [p, ec] = std::from_chars(raw.data() + start, raw.data() + raw.size(), n);
  if (start == raw.size() || ec != std::errc() || p != raw.data() + raw.size() || n < 1 ||
      n > anthropicMaximumModelLimit) {
    return modelListRefusal{"limit", "Anthropic model list limit must be between 1 and 1000."};
  }
  return n;
}

}  // namespace models_shapes_detail

std::variant<json::object, modelListRefusal> anthropicModelListResponse(const std::vector<modelDiscoveryEntry>& entries,
                                                                        const http::Request& r) {
  using namespace models_shapes_detail;
  const http::Values q = r.query();
  auto limit_or = anthropic_limit(q);
  if (auto* refusal = std::get_if<modelListRefusal>(&limit_or)) return *refusal;
  const int64_t limit = std::get<int64_t>(limit_or);
  std::string after(textfmt::trim_space(q.get("after_id")));
  std::string before(textfmt::trim_space(q.get("before_id")));
  if (!after.empty() && !before.empty()) {
    return modelListRefusal{"cursor", "Use either after_id or before_id, not both."};
  }
  const int64_t count = static_cast<int64_t>(entries.size());
  auto find = [&](const std::string& id) -> int64_t {
    for (int64_t i = 0; i < count; i++) {
      if (entries[static_cast<size_t>(i)].ID == id) return i;
    }
    return -1;
  };
  int64_t from = 0, to = 0;
  bool has_more = false;
  if (!after.empty()) {
    int64_t i = find(after);
    if (i >= 0) {
      from = i + 1;
      to = std::min(i + 1 + limit, count);
      has_more = to < count;
    }
  } else if (!before.empty()) {
    int64_t i = find(before);
    if (i >= 0) {
      from = std::max<int64_t>(i - limit, 0);
      to = i;
      has_more = i - limit > 0;
    }
  } else {
    to = std::min(limit, count);
    has_more = to < count;
  }
  json::array data;
  for (int64_t i = from; i < to; i++) {
    const auto& e = entries[static_cast<size_t>(i)];
    domain::Model m = e.Model;
    m.ID = e.ID;
    m.Name = e.Name;
    data.emplace_back(anthropicModelInfo(m));
  }
  json::object out;
  out["data"] = std::move(data);
  out["first_id"] = from < to ? json::value(entries[static_cast<size_t>(from)].ID) : json::value(nullptr);
  out["has_more"] = has_more;
  out["last_id"] = from < to ? json::value(entries[static_cast<size_t>(to - 1)].ID) : json::value(nullptr);
  return out;
}

}  // namespace halyx::modelsapi
