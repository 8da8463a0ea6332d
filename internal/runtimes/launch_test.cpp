#include "internal/runtimes/launch.h"

#include <gtest/gtest.h>

#include "internal/runtimes/executor.h"
#include "internal/runtimes/seams.h"
#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace {

using Strings = std::vector<std::string>;

TEST(Launch, OllamaTuningVariables) {
  struct Case {
    domain::OllamaRuntimeTuning tuning;
    int64_t auto_slots;
    Strings want;
  };
  std::vector<Case> cases = {
      {{}, 0, {"OLLAMA_NUM_PARALLEL=1"}},
      {{}, 3, {"OLLAMA_NUM_PARALLEL=3"}},
      {{.FlashAttention = "auto", .KVCacheType = "q4_0"},
       0,
       {"OLLAMA_NUM_PARALLEL=1", "OLLAMA_FLASH_ATTENTION=true", "OLLAMA_KV_CACHE_TYPE=q4_0"}},
      {{.FlashAttention = "auto", .KVCacheType = "q5_1"}, 0, {"OLLAMA_NUM_PARALLEL=1"}},
      {{.FlashAttention = "disabled", .KVCacheType = "q8_0"},
       0,
       {"OLLAMA_NUM_PARALLEL=1", "OLLAMA_FLASH_ATTENTION=false", "OLLAMA_KV_CACHE_TYPE=q8_0"}},
      {{.ContextLength = 8192,
        .ParallelRequests = 2,
        .MaxLoadedModels = 3,
        .MaxQueue = 64,
        .KeepAliveMinutes = 5,
        .FlashAttention = "enabled",
        .SchedSpread = true},
       4,
       {"OLLAMA_CONTEXT_LENGTH=8192", "OLLAMA_NUM_PARALLEL=2", "OLLAMA_MAX_LOADED_MODELS=3", "OLLAMA_MAX_QUEUE=64",
        "OLLAMA_KEEP_ALIVE=5m", "OLLAMA_FLASH_ATTENTION=true", "OLLAMA_SCHED_SPREAD=true"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ollamaTuningEnv(c.tuning, c.auto_slots), c.want);
}

TEST(Launch, LlamaCppTuningFlags) {
  struct Case {
    domain::LlamaCppRuntimeTuning tuning;
    int64_t auto_slots;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.ParallelRequests = 3}, 0, " --ctx-size 12288 --parallel 3 --cache-reuse 256"},
      {{.ParallelRequests = 1}, 0, " --parallel 1 --cache-reuse 256"},
      {{.ContextLength = 8192, .ParallelRequests = 2}, 0, " --ctx-size 16384 --parallel 2 --cache-reuse 256"},
      {{.ContextLength = -1, .ParallelRequests = 2}, 0, " --parallel 2 --cache-reuse 256"},
      {{.ContextLength = 8192}, 4, " --ctx-size 8192 --parallel 4 --kv-unified --cache-reuse 256"},
      {{.ContextLength = 8192}, 0, " --ctx-size 8192 --parallel 1 --cache-reuse 256"},
      {{.FlashAttention = "auto", .CacheTypeV = "q8_0"},
       0,
       " --parallel 1 --cache-reuse 256 --flash-attn on --cache-type-v q8_0"},
      {{.CacheTypeK = "q8_0"}, 0, " --parallel 1 --cache-reuse 256 --cache-type-k q8_0"},
      {{.UseMmap = "Disabled", .GPULayers = 20, .GPUOffload = " disabled "},
       0,
       " --parallel 1 --cache-reuse 256 --device none --n-gpu-layers 0 --no-kv-offload --no-mmproj-offload"},
      {{.Threads = 8, .BatchSize = 512, .MicroBatchSize = 128, .UseMmap = "disabled", .UseMlock = true, .GPULayers = 20},
       0,
       " --parallel 1 --cache-reuse 256 --threads 8 --batch-size 512 --ubatch-size 128 --no-mmap --mlock "
       "--n-gpu-layers 20"},
  };
  for (const auto& c : cases) {
    Strings args;
    std::string display;
    appendLlamaCppTuningArgs(args, display, c.tuning, c.auto_slots);
    EXPECT_EQ(display, c.want);
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    EXPECT_EQ(joined, c.want);
  }
}

TEST(Launch, MLXMemoryGuardAndEnvironment) {
  constexpr uint64_t GiB = 1073741824ULL;
  EXPECT_EQ(mlxMemoryGuardArgs(8 * GiB), (Strings{"--memory-guard-gb", "4.5"}));
  EXPECT_EQ(mlxMemoryGuardArgs(12 * GiB), (Strings{"--memory-guard-gb", "8.5"}));
  EXPECT_EQ(mlxMemoryGuardArgs(4 * GiB), (Strings{"--memory-guard-gb", "0.5"}));
  for (uint64_t total : {3 * GiB, 16 * GiB, uint64_t{0}}) {
    EXPECT_EQ(mlxMemoryGuardArgs(total), (Strings{"--memory-guard", "balanced"})) << total;
  }
  EXPECT_EQ(mlxRuntimeEnv("quav-halyx-mlx", ""), Strings{"OMLX_HEADLESS=1"});
  EXPECT_EQ(mlxRuntimeEnv("/opt/mlx/quav-halyx-mlx", " /cache "),
            (Strings{"HF_HOME=/cache/mlx/huggingface", "HF_HUB_CACHE=/cache/mlx/huggingface/hub", "OMLX_HEADLESS=1",
                     "MLXK_PYTHON=/opt/mlx/python/bin/python3", "RESOURCES_PATH=/opt/mlx", "TRANSFORMERS_NO_TORCH=1",
                     "TRANSFORMERS_NO_TF=1", "TRANSFORMERS_NO_FLAX=1", "HF_HUB_DISABLE_TELEMETRY=1"}));
}

class FixedKey : public FoundationModelsRuntimeSupport {
 public:
  errs::Result<std::string> PrepareStart(int64_t) override { return std::string("hxa-secret"); }
};

class LaunchRecipes : public ::testing::Test {
 protected:
  std::shared_ptr<LocalActionExecutor> executor(std::string cache = "") {
    LocalActionExecutorOptions o;
    o.ModelCacheDir = std::move(cache);
    o.FoundationModels = std::make_shared<FixedKey>();
    return NewLocalActionExecutorWithOptions(std::make_shared<OSCommandStarter>(), o);
  }
  errs::Result<LaunchCommand> command(LocalActionExecutor& e, const std::string& id, int64_t port,
                                      const std::string& exe, domain::RuntimeTuningSettings tuning = {}) {
    return e.startCommand(ServiceForDescriptor(*Find(id)), *Find(id), port, exe, tuning);
  }
};

TEST_F(LaunchRecipes, OllamaPlacementVariablesFollowTheTuningOnes) {
  auto e = executor("/cache");
  ASSERT_TRUE(e->SetPlacementEnvironment(" ollama ", {{"OLLAMA_FLASH_ATTENTION", "false"}, {"CUDA_VISIBLE_DEVICES", "1"}}));
  domain::RuntimeTuningSettings tuning;
  tuning.Ollama.FlashAttention = "enabled";
  auto c = command(*e, "ollama", 40000, "/x/ollama", tuning);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->args, Strings{"serve"});
  EXPECT_EQ(c->env, (Strings{"OLLAMA_HOST=127.0.0.1:40000", "OLLAMA_MODELS=/cache/ollama", "OLLAMA_NUM_PARALLEL=1",
                             "OLLAMA_FLASH_ATTENTION=true", "CUDA_VISIBLE_DEVICES=1", "OLLAMA_FLASH_ATTENTION=false"}));
  EXPECT_EQ(mergeEnvironment({}, c->env).back(), "OLLAMA_FLASH_ATTENTION=false");

  EXPECT_EQ(e->SetPlacementEnvironment("llamacpp", {}).error().message(),
            "runtime placement environment is unsupported");
  for (const auto& bad : std::vector<std::map<std::string, std::string>>{
           {{"PATH", "/x"}}, {{"OLLAMA_VULKAN", ""}}, {{"OLLAMA_VULKAN", "a\nb"}},
           {{"OLLAMA_VULKAN", std::string(1025, '1')}}}) {
    EXPECT_EQ(e->SetPlacementEnvironment("ollama", bad).error().message(),
              "runtime placement environment contains an invalid setting");
  }
  EXPECT_EQ(e->placementEnvironmentFor("ollama"),
            (Strings{"CUDA_VISIBLE_DEVICES=1", "OLLAMA_FLASH_ATTENTION=false"}));
  ASSERT_TRUE(e->SetPlacementEnvironment("ollama", {}));
  EXPECT_TRUE(e->placementEnvironmentFor("ollama").empty());
}

TEST_F(LaunchRecipes, LlamaCppWithoutACacheAndCPUOnly) {
  auto e = executor();
  domain::RuntimeTuningSettings tuning;
  tuning.LlamaCpp.GPUOffload = "disabled";
  auto c = command(*e, "llamacpp", 39454, "/x/llama-server", tuning);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->display,
            "llama-server --no-ui --host 127.0.0.1 --port 39454 --parallel 1 --cache-reuse 256 --device none "
            "--n-gpu-layers 0 --no-kv-offload --no-mmproj-offload");
  EXPECT_TRUE(c->env.empty());

  testutil::TempDir cache;
  testutil::write_file(cache.file("llamacpp/m.gguf"), "GGUF");
  auto cached = executor(cache.path());
  c = command(*cached, "llamacpp", 39454, "/x/llama-server", tuning);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->args[2], cache.file("llamacpp/.quav-halyx-models.ini"));
  EXPECT_NE(testutil::read_file(c->args[2]).find("device = none"), std::string::npos);
}

TEST_F(LaunchRecipes, DarwinRecipesAndTheOthers) {
  auto e = executor("/cache");
  auto mlx = command(*e, "mlx", 39473, "/Applications/Quav/mlx/quav-halyx-mlx");
  ASSERT_TRUE(mlx);
  EXPECT_EQ(mlx->display,
            "quav-halyx-mlx serve --host 127.0.0.1 --port 39473 --log-level info --hf-cache --max-concurrent-requests "
            "4 --memory-guard balanced --base-path <managed> --paged-ssd-cache-dir <managed>");
  EXPECT_EQ(mlx->args.back(), "/cache/mlx/ssd-cache");
  EXPECT_EQ(mlx->env.front(), "HF_HOME=/cache/mlx/huggingface");

  auto afm = command(*e, "foundationmodels", 39493, "/x/quav-halyx-afm");
  ASSERT_TRUE(afm);
  EXPECT_EQ(afm->args, (Strings{"--port", "39493", "--api-key", "hxa-secret"}));
  EXPECT_EQ(afm->display, "quav-halyx-afm --port 39493 --api-key <managed>");

  auto images = command(*e, "images", 39494, "/x/quav-halyx-images");
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().message(), "prepare the image model before starting local images");
  auto saved = imagePipeline().StartArgs;
  imagePipeline().StartArgs = [](std::string_view cache, std::string_view host, std::string_view port)
      -> errs::Result<Strings> {
    return Strings{"--halyx-managed", "--listen-ip", std::string(host), "--listen-port", std::string(port),
                   "--model-dir", std::string(cache) + "/images/sd"};
  };
  images = command(*e, "images", 39494, "/x/quav-halyx-images");
  imagePipeline().StartArgs = saved;
  ASSERT_TRUE(images);
  EXPECT_EQ(images->display,
            "quav-halyx-images --halyx-managed --listen-ip 127.0.0.1 --listen-port 39494 --model-dir <managed>");

  auto proxy = command(*e, "cliproxy", 39490, "/x/cli-proxy-api");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(actionErrorOf(proxy.error()).Message, "CLI Proxy API runtime support is not configured.");

  auto cluster = command(*e, "cluster", 39491, "");
  ASSERT_TRUE(cluster);
  EXPECT_TRUE(cluster->args.empty());
  EXPECT_TRUE(cluster->env.empty());
  EXPECT_EQ(cluster->display, "");
}

TEST(Launch, MLXAndImagesPassTheChecksOnAppleSilicon) {
  auto os = runtimeHostGOOS, arch = runtimeHostGOARCH;
  auto version = imagePipeline().HostOSVersion;
  runtimeHostGOOS = "darwin";
  runtimeHostGOARCH = "arm64";
  imagePipeline().HostOSVersion = [] { return std::string("26.0"); };
  auto e = NewLocalActionExecutorWithOptions(std::make_shared<OSCommandStarter>(), {});
  auto mlx = e->Execute(ctx::background(), ServiceForDescriptor(*Find("mlx")), "start", {});
  auto images = e->Execute(ctx::background(), ServiceForDescriptor(*Find("images")), "start", {});
  auto cluster = e->Execute(ctx::background(), ServiceForDescriptor(*Find("cluster")), "start", {});
  runtimeHostGOOS = os;
  runtimeHostGOARCH = arch;
  imagePipeline().HostOSVersion = version;
  // Past the platform checks: mlx needs an install, images a prepared model.
  EXPECT_EQ(actionErrorOf(mlx.Err).Code, "RUNTIME_EXECUTABLE_NOT_FOUND");
  EXPECT_EQ(actionErrorOf(images.Err).Message, "The image model needs to be prepared again.");
  EXPECT_EQ(actionErrorOf(cluster.Err).Message, "Runtime kind \"cluster\" is not executable.");
}

}  // namespace
}  // namespace halyx::runtimes
