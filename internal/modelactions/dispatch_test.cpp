#include <gtest/gtest.h>

#include "internal/modelactions/fixture_test.h"

namespace halyx::modelactions {
namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = hostFacts();
    hostFacts().OS = "linux";
    hostFacts().Arch = "amd64";
    hostFacts().OSVersion = [] { return std::string(); };
  }
  void TearDown() override { hostFacts() = saved_; }

  std::string refusal(const std::string& kind, std::string_view action, ActionOptions o = {},
                      std::string id = "") {
    domain::Service s;
    s.ID = id.empty() ? kind : id;
    s.Kind = kind;
    s.BaseURL = "http://127.0.0.1:1";
    return failure(executor->Execute(ctx::background(), s, action, o));
  }

  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});
  HostFacts saved_;
};

TEST_F(Dispatch, RefusalsInTheirOrder) {
  ActionOptions copy;
  copy.Source = "halyx_copy";
  ActionOptions copy_with_files = copy;
  copy_with_files.Copy = CopySource{{"http://127.0.0.1:1"}, "g", "peer"};
  copy_with_files.Files = {"a.safetensors"};
  ActionOptions files;
  files.Files = {"x"};
  ActionOptions gguf_file;
  gguf_file.Source = "local_file";
  ActionOptions hub;
  hub.Source = "huggingface";
  struct Case {
    std::string kind;
    std::string action;
    ActionOptions options;
    std::string want;
    std::string id = "";
  };
  const Case cases[] = {
      {"images", "sync", {}, "MODEL_ACTION_UNSUPPORTED: Local images require macOS 26 or later on Apple Silicon."},
      {"mlx", "sync", {}, "MODEL_ACTION_UNSUPPORTED: Runtime service \"my-mlx\" is supported only on darwin, not linux.",
       "my-mlx"},
      {"cluster", "sync", {}, "MODEL_ACTION_UNSUPPORTED: Runtime service \"cluster\" is supported only on darwin, not linux."},
      {"ollama", "pull", copy, "MODEL_ACTION_UNSUPPORTED: A model copy is a pull with a copy source."},
      {"llamacpp", "pull", copy_with_files, "MODEL_ACTION_UNSUPPORTED: A model copy is a pull with a copy source."},
      {"ollama", "delete", copy, "MODEL_ACTION_UNSUPPORTED: A model copy is a pull with a copy source."},
      {"ollama", "pull", files, "MODEL_ACTION_UNSUPPORTED: Model action files and peers are only supported for MLX pull."},
      {"ollama", "rename", {}, "MODEL_ACTION_UNSUPPORTED: Model action \"rename\" is not supported."},
      {"llamacpp", "pull", gguf_file, "MODEL_ACTION_UNSUPPORTED: llama.cpp pull requires source huggingface."},
      {"llamacpp", "import", hub, "MODEL_ACTION_UNSUPPORTED: llama.cpp import requires source local_file."},
      {"cliproxy", "pull", {}, "MODEL_ACTION_UNSUPPORTED: Model action \"pull\" is not supported for CLI Proxy API."},
      {"openai", "sync", {}, "MODEL_ACTION_UNSUPPORTED: Runtime kind \"openai\" does not support model actions."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.kind, c.action, c.options, c.id), c.want) << c.kind << " " << c.action;
}

TEST_F(Dispatch, FoundationModelsAndMLXOnAppleSilicon) {
  hostFacts().OS = "darwin";
  hostFacts().Arch = "arm64";
  EXPECT_EQ(refusal("foundationmodels", "load"),
            "MODEL_ACTION_UNSUPPORTED: Model action \"load\" is not supported for Apple Foundation Models.");
  EXPECT_EQ(refusal("mlx", "import"), "MODEL_ACTION_UNSUPPORTED: MLX import is not supported.");
  ActionOptions peers;
  peers.Peers = {ActionPeer{.URL = "http://127.0.0.1:1", .Grant = "g"}};
  peers.Source = "gguf";
  EXPECT_EQ(refusal("mlx", "pull", peers), "MODEL_ACTION_UNSUPPORTED: MLX pull requires source huggingface.");
  EXPECT_EQ(refusal("cluster", "load"),
            "MODEL_ACTION_UNSUPPORTED: Model action \"load\" is not supported for a distributed cluster.");
}

// A provider sync ignores the service record: no host or platform check.
TEST_F(Dispatch, AProviderSyncRunsWhateverTheService) {
  FakeModelList fake;
  fake.route("/v1/models", raw(200, R"({"data":[{"id":"m1"}]})"));
  ActionOptions o;
  o.Provider = provider_on("loc", "openai-compatible-local", fake.base_url() + "/v1");
  domain::Service images;
  images.ID = "images";
  images.Kind = "images";
  auto r = executor->Execute(ctx::background(), images, "sync", o);
  ASSERT_TRUE(r.has_value()) << failure(r);
  EXPECT_EQ(ids(r->Models), std::vector<std::string>{"loc/m1"});
  EXPECT_TRUE(r->PruneMissingManagedModels);
  EXPECT_FALSE(r->Provider.has_value());
}

TEST(Roots, TrimmedAndReplaced) {
  auto e = NewLocalActionExecutorWithOptions(nullptr, {.ModelCacheDir = " /models ", .RuntimeDir = "\t/rt\n"});
  EXPECT_EQ(e->modelCacheRoot(), "/models");
  EXPECT_EQ(e->runtimeRoot(), "/rt");
  e->SetModelCacheDir(" /elsewhere ");
  e->SetRuntimeDir("");
  EXPECT_EQ(e->modelCacheRoot(), "/elsewhere");
  EXPECT_EQ(e->runtimeRoot(), "");
}

}  // namespace
}  // namespace halyx::modelactions
