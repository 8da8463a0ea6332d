// What the suggestion engine is told about a model: its provider's kind and
// the capability rules, the publisher's sampling values (stored with the
// model, else read from its files or runtime), and a speculative decoding
// setup that the acceleration validator accepts. Reading files, runtimes or
// draft candidates never fails a suggestion: the fact stays empty.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <boost/json/parse.hpp>

#include "internal/fileio/fileio.h"
#include "internal/filesampling/filesampling.h"
#include "internal/modelactions/file_sampling.h"
#include "internal/modelcaps/rules.h"
#include "internal/modelcaps/thinking.h"
#include "internal/presetapi/preset_api.h"
#include "internal/presetsuggestapi/suggestion_api.h"
#include "internal/providers/upstream.h"
#include "internal/runtimemodelsapi/concurrency_recommendations.h"
#include "internal/runtimes/llamacpp_preset.h"
#include "internal/runtimes/mlx_facts.h"

namespace halyx::presetsuggestapi {

namespace json = boost::json;

namespace {

// A snapshot's JSON files are a few KiB; anything far larger is not one.
constexpr size_t maxModelFactFileBytes = size_t{1} << 20;
constexpr auto draftSearchTimeout = std::chrono::seconds(5);
constexpr size_t maxDraftCandidates = 12;
// A draft model pays off only when it is much smaller than its target.
constexpr int64_t minDraftSizeRatio = 4;

// An integer metadata value, or a float cut to an integer.
std::optional<int64_t> whole_number(const json::object& metadata, std::string_view key) {
  const auto* v = metadata.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double() && std::isfinite(v->get_double()) && std::abs(v->get_double()) < 9.2e18) {
    return static_cast<int64_t>(v->get_double());
  }
  return std::nullopt;
}

int64_t model_size(const domain::Model& m) {
  auto size_of = [&](std::string_view key) -> int64_t {
    auto n = whole_number(m.Metadata, key);
    return n && *n > 0 ? *n : 0;
  };
  int64_t size = size_of("sizeBytes");
  return size >= 1 ? size : size_of("downloadedBytes");
}

bool serves_chat_or_draft(const domain::Model& m) {
  if (const auto* d = m.Metadata.if_contains("speculativeDraft"); d && d->is_bool() && d->get_bool()) return true;
  return std::ranges::any_of(m.EndpointFamilies, [](const std::string& f) {
    return f == "openai.chat_completions" || f == "anthropic.messages" || f == "openai.responses";
  });
}

std::optional<json::object> json_file(const std::string& path) {
  auto text = fileio::read_file(path, maxModelFactFileBytes);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// The header scalars of a managed llama.cpp model file; links are followed.
std::optional<ggufmeta::ScalarKV> llama_cpp_header_scalars(std::string_view cache_dir, const domain::Model& model) {
  auto path = runtimes::LlamaCppManagedModelPath(cache_dir, model);
  if (!path) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::canonical(*path, ec);
  if (ec) return std::nullopt;
  auto header = modelactions::llamaCppHeaderScalars(target.string());
  if (!header) return std::nullopt;
  return std::move(header->scalars);
}

}  // namespace

errs::Result<GatheredFacts> SuggestionAPI::presetSuggestionFacts(const ctx::Context& c, const domain::Model& model) {
  auto provider = deps_.Store->FindProvider(c, model.ProviderID);
  if (!provider) return errs::fail(provider.error());
  const std::string kind = *provider ? (*provider)->Kind : std::string();
  const std::string upstream = providers::upstreamModelID(model);

  GatheredFacts out;
  auto& f = out.engine;
  f.TemperatureOnly =
      kind == "anthropic" || (kind == "bedrock" && modelcaps::IsBedrockClaudeModel(upstream, model.Metadata));
  static constexpr std::array<std::string_view, 6> localKinds{"mlx",     "ollama",           "cluster",
                                                              "llamacpp", "foundationmodels", "openai-compatible-local"};
  f.Local = model.IsLocal && std::ranges::find(localKinds, kind) != localKinds.end();
  f.Relay = kind == "cliproxy" || kind == "halyx";
  f.Thinking = modelcaps::ThinkingForModel(kind, upstream, model.Metadata);
  f.ThinkingOffSafe = f.TemperatureOnly || kind == "llamacpp" || kind == "mlx";
  f.PromptCache = modelcaps::PromptCacheSupportedForModel(kind, upstream);
  f.MaxOutputTokens = whole_number(model.Metadata, "maxTokens").value_or(0);
  f.ModelID = model.ID;
  if (f.Local) {
    auto [publisher, architecture] = localModelFileFacts(kind, model);
    f.Publisher = publisher;
    // These models cannot answer without their reasoning channel.
    if (architecture == "gpt-oss" || architecture == "gpt_oss") f.Thinking.CanDisable = false;
    f.AccelerationSupported = kind == "mlx" || kind == "llamacpp";
    f.Acceleration = suggestPresetAcceleration(c, kind, model);
  }
  out.modelMaxContext = runtimemodelsapi::modelMaxContext(model);
  return out;
}

std::pair<presetsuggest::Sampling, std::string> SuggestionAPI::localModelFileFacts(std::string_view kind,
                                                                                   const domain::Model& model) {
  const auto stored = filesampling::StoredFileSampling(model.Metadata);
  presetsuggest::Sampling file;
  std::string architecture;
  if (kind == "mlx") {
    if (auto dir = runtimes::MLXManagedModelPath(deps_.ModelCacheDir, model)) {
      if (auto config = json_file(*dir + "/config.json")) {
        if (const auto* t = config->if_contains("model_type"); t && t->is_string()) {
          architecture = std::string(t->get_string());
        }
      }
      if (!stored) {
        if (auto generation = json_file(*dir + "/generation_config.json")) {
          file = filesampling::FromGenerationConfig(*generation);
        }
      }
    }
  } else if (kind == "llamacpp") {
    auto scalars = llama_cpp_header_scalars(deps_.ModelCacheDir, model);
    if (scalars) {
      if (auto it = scalars->find("general.architecture"); it != scalars->end()) {
        if (const auto* s = std::get_if<std::string>(&it->second)) architecture = *s;
      }
    }
    if (!stored) file = filesampling::FromGGUF(scalars ? &*scalars : nullptr);
  }
  // An Ollama model's parameters are stored with it when the models are
  // synced; the service has no placement planner to ask the runtime again.
  return {(stored ? *stored : file).Recommended(), architecture};
}

std::optional<presetsuggest::Acceleration> SuggestionAPI::suggestPresetAcceleration(const ctx::Context& c,
                                                                                    std::string_view kind,
                                                                                    const domain::Model& model) {
  if (!deps_.Acceleration) return std::nullopt;
  if (kind == "mlx") {
    presetapi::PresetAccelerationInput native{.Enabled = true,
                                              .Mode = std::string(domain::AccelerationModeOMLXNativeMTP)};
    auto checked = deps_.Acceleration->Validate(c, "", model, native);
    if (checked && checked->second) {
      return presetsuggest::Acceleration{std::string(domain::AccelerationModeOMLXNativeMTP), {}, {}};
    }
    return suggestDraftModel(c, domain::AccelerationModeOMLXDFlash, model);
  }
  if (kind == "llamacpp") return suggestDraftModel(c, domain::AccelerationModeClassicDraft, model);
  return std::nullopt;
}

std::optional<presetsuggest::Acceleration> SuggestionAPI::suggestDraftModel(const ctx::Context& c,
                                                                            std::string_view mode,
                                                                            const domain::Model& target) {
  if (!deps_.Acceleration) return std::nullopt;
  auto [bounded, cancel] = ctx::with_timeout(c, draftSearchTimeout);
  ctx::CancelGuard guard(cancel);
  auto models = deps_.Store->ListModels(bounded);
  if (!models) return std::nullopt;
  const int64_t target_size = model_size(target);
  if (target_size <= 0) return std::nullopt;
  std::vector<std::pair<int64_t, const domain::Model*>> candidates;
  for (const auto& m : *models) {
    if (m.ID == target.ID || m.ProviderID != target.ProviderID || !m.IsLocal || m.Hidden) continue;
    if (!serves_chat_or_draft(m)) continue;
    const int64_t size = model_size(m);
    if (size <= 0 || target_size / minDraftSizeRatio < size) continue;
    candidates.emplace_back(size, &m);
  }
  std::ranges::stable_sort(candidates, {}, &std::pair<int64_t, const domain::Model*>::first);
  if (candidates.size() > maxDraftCandidates) candidates.resize(maxDraftCandidates);
  for (const auto& [size, m] : candidates) {
    if (bounded.done()) return std::nullopt;
    presetapi::PresetAccelerationInput input{.Enabled = true, .Mode = std::string(mode), .DraftModelID = m->ID};
    auto checked = deps_.Acceleration->Validate(bounded, "", target, input);
    if (checked && checked->second && checked->first.Warnings.empty()) {
      return presetsuggest::Acceleration{std::string(mode), m->ID, m->Name};
    }
  }
  return std::nullopt;
}

}  // namespace halyx::presetsuggestapi
