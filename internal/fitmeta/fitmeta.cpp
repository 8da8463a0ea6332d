#include "internal/fitmeta/fitmeta.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace halyx::fitmeta {

namespace json = boost::json;
using fitcalc::ModelDims;

namespace {

constexpr double two63 = 9223372036854775808.0;

bool wholeInRange(double f) { return std::isfinite(f) && std::trunc(f) == f && f >= -two63 && f < two63; }

// A non-empty text of the digits 0-9 only, within signed 64-bit.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- GGUF key/values

int64_t scalarInt(const ggufmeta::ScalarKV& kv, const std::string& key) {
  auto it = kv.find(key);
  if (it == kv.end()) return 0;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (const auto* f = std::get_if<double>(&it->second)) return wholeInRange(*f) ? static_cast<int64_t>(*f) : 0;
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    // A runtime's JSON number held in text form, possibly signed.
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (!s->empty() && ec == std::errc() && p == s->data() + s->size()) return v;
  }
  return 0;
}

// ---- JSON configuration

const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

int64_t anyIntValue(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return v.get_uint64() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v.get_uint64()) : 0;
  if (v.is_double()) return wholeInRange(v.get_double()) ? static_cast<int64_t>(v.get_double()) : 0;
  if (v.is_string()) return parseInt64(v.get_string()).value_or(0);
  return 0;
}

int64_t anyInt(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v ? anyIntValue(*v) : 0;
}

int64_t anyInt64(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return v->get_uint64() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v->get_uint64()) : 0;
  if (v->is_double()) {
    const double f = v->get_double();
    return std::isfinite(f) && std::trunc(f) == f && f > 0 && f < two63 ? static_cast<int64_t>(f) : 0;
  }
  return 0;
}

std::optional<std::vector<int64_t>> anyInts(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& e : v->get_array()) {
    const bool whole = e.is_int64() || e.is_uint64() || (e.is_double() && wholeInRange(e.get_double()));
    if (!whole) return std::nullopt;
    out.push_back(anyIntValue(e));
  }
  return out;
}

std::string text(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

const json::object* object(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

int64_t whenZero(int64_t a, int64_t b) { return a != 0 ? a : b; }

// "quantization"'s value when above 0, else "quantization_config"'s.
int64_t quantField(const json::object& top, std::string_view key) {
  for (std::string_view section : {"quantization", "quantization_config"}) {
    if (const json::object* q = object(top, section)) {
      if (int64_t v = anyInt(*q, key); v > 0) return v;
    }
  }
  return 0;
}

std::optional<fitcalc::CompressedAttention> compressedAttention(const json::object& cfg) {
  auto ratios = anyInts(cfg, "compress_ratios");
  auto kv = anyInts(cfg, "kv_source_layer_ids");
  if (!ratios || ratios->empty() || !kv || kv->empty()) return std::nullopt;
  fitcalc::CompressedAttention c;
  c.Ratios = std::move(*ratios);
  c.KVSources = std::move(*kv);
  if (auto idx = anyInts(cfg, "index_source_layer_ids")) c.IndexSources = std::move(*idx);
  c.CandidateSource = member(cfg, "candidate_source_layer_id") ? anyInt(cfg, "candidate_source_layer_id") : -1;
  c.Window = anyInt(cfg, "sliding_window");
  c.HeadDim = anyInt(cfg, "head_dim");
  c.IndexHeadDim = anyInt(cfg, "index_head_dim");
  return c;
}

errs::Error textList(const json::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return errs::New("fitmeta: invalid GLM indexer schedule");
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return errs::New("fitmeta: invalid GLM indexer schedule");
    out.emplace_back(e.get_string());
  }
  return {};
}

errs::Result<std::vector<int64_t>> glmPipelineStarts(const json::object& cfg, int64_t n) {
  if (n <= 0) return errs::fail("fitmeta: GLM needs a positive layer count");
  std::vector<std::string> kinds;
  const json::value* types = member(cfg, "indexer_types");
  const json::value* pattern = member(cfg, "index_topk_pattern");
  if (types && !types->is_null()) {
    if (auto e = textList(*types, kinds)) return errs::fail(e);
  } else if (pattern && !pattern->is_null()) {
    if (pattern->is_string()) {
      for (char ch : pattern->get_string()) {
        if (ch == 'F') kinds.emplace_back("full");
        else if (ch == 'S') kinds.emplace_back("shared");
        else return errs::fail("fitmeta: invalid GLM indexer pattern");
      }
    } else if (auto e = textList(*pattern, kinds)) {
      return errs::fail(e);
    }
  } else {
    int64_t f = anyInt(cfg, "index_topk_freq");
    if (f <= 0) f = 1;
    const int64_t o = member(cfg, "index_skip_topk_offset") ? anyInt(cfg, "index_skip_topk_offset") : 2;
    for (int64_t i = 0; i < n; ++i) kinds.emplace_back(std::max<int64_t>(0, i - o + 1) % f == 0 ? "full" : "shared");
  }
  if (static_cast<int64_t>(kinds.size()) != n || kinds.front() != "full")
    return errs::fail("fitmeta: invalid GLM indexer schedule length or first layer");
  std::vector<int64_t> starts;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == "full") starts.push_back(static_cast<int64_t>(i));
    else if (kinds[i] != "shared") return errs::fail("fitmeta: invalid GLM indexer layer type");
  }
  return starts;
}

std::map<int64_t, uint64_t> engramLayerBytes(const json::object& top, const json::object& cfg) {
  std::map<int64_t, uint64_t> out;
  auto layers = anyInts(cfg, "engram_layer_ids");
  auto rows = anyInts(cfg, "engram_num_embeddings");
  const int64_t width = anyInt(cfg, "engram_head_dim");
  if (!layers || layers->empty() || !rows || rows->size() != layers->size() || width <= 0) return out;
  const json::object* tables = nullptr;
  if (const json::object* section = object(top, "omlx_deepseek_v41")) tables = object(*section, "engram_tables");
  for (size_t k = 0; k < layers->size(); ++k) {
    const json::object* entry =
        tables ? object(*tables, "language_model.layers." + std::to_string((*layers)[k]) + ".engram.embed") : nullptr;
    double per_param = 2;
    if (entry && anyInt(*entry, "bits") > 0) {
      int64_t g = anyInt(*entry, "group_size");
      if (g <= 0) g = 1;
      per_param = static_cast<double>(anyInt(*entry, "bits")) / 8 + 4.0 / static_cast<double>(g);
    }
    const double bytes = per_param * static_cast<double>((*rows)[k]) * static_cast<double>(width);
    out[(*layers)[k]] = bytes > 0 && bytes < 18446744073709551616.0 ? static_cast<uint64_t>(bytes) : 0;
  }
  return out;
}

fitcalc::WeightSource mlxWeightSource(const json::object& m, uint64_t file_bytes) {
  if (file_bytes > 0) return {.FileBytes = file_bytes};
  int64_t count = anyInt64(m, "num_params");
  if (count <= 0) {
    if (const json::value* v = member(m, "num_params"); v && v->is_string())
      count = parseInt64(v->get_string()).value_or(0);
  }
  if (count <= 0) return {};
  fitcalc::MLXQuantWeights q{.NumParams = count, .Bits = 4, .GroupSize = 128};
  if (const json::object* qc = object(m, "quantization_config")) {
    const int64_t bits = anyInt(*qc, "bits");
    const int64_t group = anyInt(*qc, "group_size");
    q.Bits = bits > 0 && bits <= INT32_MAX ? static_cast<int>(bits) : 4;
    q.GroupSize = group > 0 && group <= INT32_MAX ? static_cast<int>(group) : 128;
  }
  return {.QuantizedMLX = q};
}

}  // namespace

errs::Result<ModelDims> FromGGUF(const ggufmeta::ScalarKV& kv, std::string_view arch_prefix, uint64_t file_bytes) {
  std::string arch(arch_prefix);
  if (arch.empty()) {
    auto it = kv.find("general.architecture");
    if (it != kv.end()) {
      if (const auto* s = std::get_if<std::string>(&it->second)) arch = *s;
    }
  }
  if (arch.empty()) return errs::fail("fitmeta: gguf has no general.architecture");
  const std::string p = arch + ".";
  auto get = [&](std::string_view key) { return scalarInt(kv, p + std::string(key)); };
  ModelDims d;
  d.Architecture = arch;
  d.NLayers = whenZero(get("block_count"), get("layers"));
  d.NHeads = get("attention.head_count");
  d.NKVHeads = get("attention.head_count_kv");
  d.HeadDim = get("attention.key_length");
  d.HiddenSize = get("embedding_length");
  d.MaxContext = get("context_length");
  const int64_t lora = get("attention.kv_lora_rank");
  const int64_t mla_key = get("attention.key_length_mla");
  if (lora > 0) d.KVLoraRank = lora;
  if (mla_key > 0) d.HeadDim = 0;
  if (lora > 0 || mla_key > 0 || fitcalc::IsMLA(d)) {
    const int64_t rope = get("attention.qk_rope_head_dim");
    const int64_t dims = get("rope.dimension_count");
    d.QKRopeHeadDim = rope > 0 ? rope : (dims > 0 ? dims : 0);
  }
  if (int64_t w = get("attention.sliding_window"); w > 0) d.SlidingWindow = w;
  d.WeightSource = {.FileBytes = file_bytes};
  return d;
}

errs::Result<ModelDims> FromMLXConfig(const json::object& top, uint64_t file_bytes) {
  const json::object* nested = object(top, "text_config");
  const json::object& cfg = nested ? *nested : top;
  ModelDims d;
  d.Architecture = text(cfg, "model_type");
  d.NLayers = whenZero(anyInt(cfg, "num_hidden_layers"), anyInt(cfg, "num_layers"));
  d.NHeads = anyInt(cfg, "num_attention_heads");
  d.NKVHeads = anyInt(cfg, "num_key_value_heads");
  d.HeadDim = anyInt(cfg, "head_dim");
  d.HiddenSize = anyInt(cfg, "hidden_size");
  if (int64_t r = anyInt(cfg, "kv_lora_rank"); r > 0) d.KVLoraRank = r;
  if (fitcalc::IsMLA(d)) d.QKRopeHeadDim = anyInt(cfg, "qk_rope_head_dim");
  if (int64_t w = anyInt(cfg, "sliding_window"); w > 0) d.SlidingWindow = w;
  d.MaxContext = whenZero(anyInt(cfg, "max_position_embeddings"), anyInt(cfg, "max_context_length"));
  d.IntermediateSize = anyInt(cfg, "intermediate_size");
  d.MoEIntermediateSize = anyInt(cfg, "moe_intermediate_size");
  d.QuantGroupSize = quantField(top, "group_size");
  d.ModelType = text(top, "model_type");
  d.VocabSize = whenZero(anyInt(cfg, "vocab_size"), anyInt(top, "vocab_size"));
  if (const json::value* t = member(cfg, "tie_word_embeddings"); t && t->is_bool()) d.TiedEmbeddings = t->get_bool();
  else if (const json::value* u = member(top, "tie_word_embeddings"); u && u->is_bool()) d.TiedEmbeddings = u->get_bool();
  d.QuantBits = quantField(top, "bits");
  d.DenseLayers = anyInt(cfg, "first_k_dense_replace");
  d.RoutedExperts = whenZero(whenZero(anyInt(cfg, "n_routed_experts"), anyInt(cfg, "num_experts")),
                                  anyInt(cfg, "num_local_experts"));
  d.SharedExperts = anyInt(cfg, "n_shared_experts");
  d.ActiveExperts = whenZero(anyInt(cfg, "num_experts_per_tok"), anyInt(cfg, "experts_per_token"));
  d.CompressedAttention = compressedAttention(cfg);
  if (d.Architecture == "glm_moe_dsa") {
    auto starts = glmPipelineStarts(cfg, d.NLayers);
    if (!starts) return errs::fail(starts.error());
    d.PipelineStarts = std::move(*starts);
  }
  d.LayerExtraBytes = engramLayerBytes(top, cfg);
  d.WeightSource = mlxWeightSource(cfg, file_bytes);
  if (nested && d.WeightSource.empty()) d.WeightSource = mlxWeightSource(top, file_bytes);
  return d;
}

}  // namespace halyx::fitmeta
