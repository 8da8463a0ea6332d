#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/codingagents/codingagents.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::codingagents {

namespace json = boost::json;

namespace {

std::string json_text(std::string_view s) { return json::serialize(json::value(json::string(s))); }

}  // namespace

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // No other control character may stand in a TOML basic string.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

std::string renderClaudeSettings(const RenderParams& p) {
  const std::pair<std::string_view, std::string> env[] = {
      {"ANTHROPIC_BASE_URL", p.BaseURL},
      {"ANTHROPIC_AUTH_TOKEN", p.Token},
      {"ANTHROPIC_MODEL", p.ModelName},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", p.ModelName},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", p.ModelName},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", p.ModelName},
      {"ANTHROPIC_SMALL_FAST_MODEL", p.ModelName},
      {"CLAUDE_CODE_SUBAGENT_MODEL", p.ModelName},
      {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(p.ContextLength)},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", "8192"},
      {"API_TIMEOUT_MS", "900000"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
  };
  std::string out = "{\n  \"env\": {\n";
  for (size_t i = 0; i < std::size(env); i++) {
    out += "    " + json_text(env[i].first) + ": " + json_text(env[i].second);
    out += i + 1 < std::size(env) ? ",\n" : "\n";
  }
  out += "  }\n}\n";
  return out;
}

std::string renderCodexConfig(const RenderParams& p) {
  std::string catalog = p.Agent == "codex-app" ? "~/.halyx-agents/codex-app/catalog.json" : "~/.halyx-agents/codex/catalog.json";
  catalog = std::string(homePlaceholder) + catalog.substr(1);
  std::string out;
  out += "model_catalog_json = " + tomlString(catalog) + "\n";
  out += "model_provider = " + tomlString("halyx") + "\n";
  out += "model = " + tomlString(p.ModelName) + "\n";
  out += "\n[model_providers.halyx]\n";
  out += "name = " + tomlString("Quav Halyx") + "\n";
  out += "base_url = " + tomlString(p.BaseURL + "/v1") + "\n";
  out += "wire_api = " + tomlString("responses") + "\n";
  if (p.Agent == "codex-app") {
    out += "experimental_bearer_token = " + tomlString(p.Token) + "\n";
  } else {
    out += "env_key = " + tomlString("HALYX_API_KEY") + "\n";
  }
  out += "stream_idle_timeout_ms = 900000\n";
  return out;
}

std::vector<File> ConfigFiles(const RenderParams& p) {
  if (p.Agent == "codex") {
    return {File{"~/.halyx-agents/codex/config.toml", "0644", renderCodexConfig(p)},
            File{"~/.halyx-agents/codex/halyx-token", "0600", p.Token}};
  }
  if (p.Agent == "claude-code") return {File{"~/.halyx-agents/claude-code/settings.json", "0600", renderClaudeSettings(p)}};
  return {File{"~/.codex/config.toml", "0600", renderCodexConfig(p)}};
}

int64_t ModelContextLength(const domain::Model& model) {
  const json::value* v = model.Metadata.if_contains("contextLength");
  if (v) {
    if (v->is_int64() && v->get_int64() >= 1) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() >= 1 && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      return static_cast<int64_t>(v->get_uint64());
    }
    if (v->is_double() && v->get_double() > 0 && v->get_double() < 9.2e18) {
      auto n = static_cast<int64_t>(v->get_double());
      if (n >= 1) return n;
    }
  }
  return DefaultContextLength;
}

std::vector<CatalogEntry> BuildCatalog(const std::vector<domain::Model>& models) {
  std::vector<CatalogEntry> out;
  for (const auto& m : models) {
    if (std::find(m.EndpointFamilies.begin(), m.EndpointFamilies.end(), domain::EndpointOpenAIResponses) ==
        m.EndpointFamilies.end()) {
      continue;
    }
    std::string name = m.Aliases.empty() ? m.ID : m.Aliases.front();
    if (std::any_of(out.begin(), out.end(), [&](const CatalogEntry& e) { return e.Slug == name; })) continue;
    out.push_back(CatalogEntry{.Slug = name,
                               .DisplayName = name,
                               .Priority = static_cast<int64_t>(out.size()),
                               .ContextWindow = ModelContextLength(m)});
  }
  return out;
}

std::string CatalogJSON(const std::vector<CatalogEntry>& entries) {
  json::array models;
  for (const auto& e : entries) {
    // Members in the order of the file format the Codex agents read.
    json::object o;
    o["slug"] = e.Slug;
    o["display_name"] = e.DisplayName;
    o["description"] = "Quav Halyx model";
    o["default_reasoning_level"] = nullptr;
    o["supported_reasoning_levels"] = json::array{};
    o["shell_type"] = "default";
    o["visibility"] = "list";
    o["supported_in_api"] = true;
    o["priority"] = e.Priority;
    o["additional_speed_tiers"] = json::array{};
    o["availability_nux"] = nullptr;
    o["upgrade"] = nullptr;
    o["base_instructions"] =
        "You are Codex, a coding agent. You and the user share the same workspace and collaborate to achieve the "
        "user's goals.";
    o["model_messages"] = nullptr;
    o["supports_reasoning_summaries"] = false;
    o["default_reasoning_summary"] = "auto";
    o["support_verbosity"] = false;
    o["default_verbosity"] = nullptr;
    o["apply_patch_tool_type"] = nullptr;
    o["web_search_tool_type"] = "text";
    o["truncation_policy"] = json::object{{"mode", "bytes"}, {"limit", 10000}};
    o["supports_parallel_tool_calls"] = false;
    o["supports_image_detail_original"] = false;
    o["context_window"] = e.ContextWindow;
    o["max_context_window"] = e.ContextWindow;
    o["auto_compact_token_limit"] = nullptr;
    o["effective_context_window_percent"] = 95;
    o["experimental_supported_tools"] = json::array{};
    o["input_modalities"] = json::array{"text"};
    o["supports_search_tool"] = false;
    models.emplace_back(std::move(o));
  }
  return json::serialize(json::object{{"models", std::move(models)}});
}

}  // namespace halyx::codingagents
