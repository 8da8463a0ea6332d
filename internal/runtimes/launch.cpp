#include "internal/runtimes/launch.h"

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

namespace {

void add_flag(std::vector<std::string>& args, std::string& display, std::string flag) {
  display += " " + flag;
  args.push_back(std::move(flag));
}

void add_flag(std::vector<std::string>& args, std::string& display, std::string flag, std::string value) {
  display += " " + flag + " " + value;
  args.push_back(std::move(flag));
  args.push_back(std::move(value));
}

// The shortest decimal that reads back as v, never with an exponent.
std::string plain_decimal(double v) {
  auto d = textfmt::shortest_decimal(v);
  std::string out = d.negative ? "-" : "";
  const std::string& digits = d.digits;
  if (d.point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-d.point), '0') + digits;
  } else if (static_cast<size_t>(d.point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(d.point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(d.point)) + "." + digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

}  // namespace

bool validKVCacheType(std::string_view type) { return type == "f16" || type == "q8_0" || type == "q4_0"; }

std::vector<std::string> ollamaTuningEnv(const domain::OllamaRuntimeTuning& t, int64_t auto_slots) {
  std::vector<std::string> env;
  if (t.ContextLength > 0) env.push_back(fmt::format("OLLAMA_CONTEXT_LENGTH={}", t.ContextLength));
  int64_t parallel = t.ParallelRequests > 0 ? t.ParallelRequests : (auto_slots > 0 ? auto_slots : 1);
  env.push_back(fmt::format("OLLAMA_NUM_PARALLEL={}", parallel));
  if (t.MaxLoadedModels > 0) env.push_back(fmt::format("OLLAMA_MAX_LOADED_MODELS={}", t.MaxLoadedModels));
  if (t.MaxQueue > 0) env.push_back(fmt::format("OLLAMA_MAX_QUEUE={}", t.MaxQueue));
  if (t.KeepAliveMinutes > 0) env.push_back(fmt::format("OLLAMA_KEEP_ALIVE={}m", t.KeepAliveMinutes));
  std::string kv = validKVCacheType(t.KVCacheType) ? t.KVCacheType : "";
  if (t.FlashAttention == "enabled") {
    env.push_back("OLLAMA_FLASH_ATTENTION=true");
  } else if (t.FlashAttention == "disabled") {
    env.push_back("OLLAMA_FLASH_ATTENTION=false");
  } else if (kv == "q8_0" || kv == "q4_0") {
    env.push_back("OLLAMA_FLASH_ATTENTION=true");
  }
  if (!kv.empty()) env.push_back("OLLAMA_KV_CACHE_TYPE=" + kv);
  if (t.SchedSpread) env.push_back("OLLAMA_SCHED_SPREAD=true");
  return env;
}

void appendLlamaCppTuningArgs(std::vector<std::string>& args, std::string& display,
                              const domain::LlamaCppRuntimeTuning& t, int64_t auto_slots) {
  if (t.ParallelRequests > 0) {
    int64_t slots = t.ParallelRequests;
    int64_t context = t.ContextLength;
    if (context == 0 && slots > 1) context = defaultLlamaCppContextPerRequest;
    if (slots * context > 0) add_flag(args, display, "--ctx-size", std::to_string(slots * context));
    add_flag(args, display, "--parallel", std::to_string(slots));
  } else {
    if (t.ContextLength > 0) add_flag(args, display, "--ctx-size", std::to_string(t.ContextLength));
    int64_t slots = auto_slots > 0 ? auto_slots : 1;
    add_flag(args, display, "--parallel", std::to_string(slots));
    if (slots > 1) add_flag(args, display, "--kv-unified");
  }
  add_flag(args, display, "--cache-reuse", std::to_string(llamaCppCacheReuseChunkTokens));
  if (t.Threads > 0) add_flag(args, display, "--threads", std::to_string(t.Threads));
  if (t.BatchSize > 0) add_flag(args, display, "--batch-size", std::to_string(t.BatchSize));
  if (t.MicroBatchSize > 0) add_flag(args, display, "--ubatch-size", std::to_string(t.MicroBatchSize));
  std::string cache_k = validKVCacheType(t.CacheTypeK) ? t.CacheTypeK : "";
  std::string cache_v = validKVCacheType(t.CacheTypeV) ? t.CacheTypeV : "";
  std::string flash = (t.FlashAttention == "on" || t.FlashAttention == "off") ? t.FlashAttention : "";
  if (flash.empty() && (cache_v == "q8_0" || cache_v == "q4_0")) flash = "on";
  if (!flash.empty()) add_flag(args, display, "--flash-attn", flash);
  if (!cache_k.empty()) add_flag(args, display, "--cache-type-k", cache_k);
  if (!cache_v.empty()) add_flag(args, display, "--cache-type-v", cache_v);
  if (t.UseMmap == "disabled") add_flag(args, display, "--no-mmap");
  if (t.UseMlock) add_flag(args, display, "--mlock");
  if (textfmt::trim_space(t.GPUOffload) == "disabled") {
    add_flag(args, display, "--device", "none");
    add_flag(args, display, "--n-gpu-layers", "0");
    add_flag(args, display, "--no-kv-offload");
    add_flag(args, display, "--no-mmproj-offload");
  } else if (t.GPULayers > 0) {
    add_flag(args, display, "--n-gpu-layers", std::to_string(t.GPULayers));
  }
}

uint64_t mlxMemoryCeilingBytes(uint64_t total) {
  if (total == 0 || total > mlxSmallMacMaxMemoryBytes || total <= mlxMemoryReserveBytes) return 0;
  return total - mlxMemoryReserveBytes;
}

std::vector<std::string> mlxMemoryGuardArgs(uint64_t total) {
  if (uint64_t ceiling = mlxMemoryCeilingBytes(total); ceiling > 0) {
    return {"--memory-guard-gb", plain_decimal(static_cast<double>(ceiling) / 1073741824.0)};
  }
  return {"--memory-guard", "balanced"};
}

std::vector<std::string> mlxModelCacheEnv(std::string_view model_cache_dir) {
  if (textfmt::trim_space(model_cache_dir).empty()) return {};
  return {"HF_HOME=" + MLXHuggingFaceHome(model_cache_dir), "HF_HUB_CACHE=" + MLXHubDir(model_cache_dir)};
}

std::vector<std::string> mlxRuntimeEnv(std::string_view command, std::string_view model_cache_dir) {
  auto env = mlxModelCacheEnv(model_cache_dir);
  env.push_back("OMLX_HEADLESS=1");
  auto trimmed = textfmt::trim_space(command);
  std::string bundle = trimmed.empty() ? "" : config::dir_path(trimmed);
  if (!bundle.empty() && bundle != ".") {
    env.push_back("MLXK_PYTHON=" + config::clean_path(bundle + "/python/bin/python3"));
    env.push_back("RESOURCES_PATH=" + bundle);
    env.push_back("TRANSFORMERS_NO_TORCH=1");
    env.push_back("TRANSFORMERS_NO_TF=1");
    env.push_back("TRANSFORMERS_NO_FLAX=1");
    env.push_back("HF_HUB_DISABLE_TELEMETRY=1");
  }
  return env;
}

std::vector<std::string> managedRuntimeBackendEnvironment(const domain::Service&) { return {}; }

}  // namespace halyx::runtimes
