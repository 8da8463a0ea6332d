// The copy check against a real target cache: which plans fit which
// runtime, the order files are placed in, the bytes still missing and the
// free-space rule.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/modelactions/executor.h"
#include "internal/runtimes/seams.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace copy_target_test {

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

std::string reason_of(const errs::Error& err) {
  const auto* p = modelcopy::problem_of(err);
  return p ? p->Reason : "not a problem: " + err.message();
}

modelcopy::File file(std::string root, std::string path, int64_t size, std::string digest = "") {
  return {std::move(root), std::move(path), size, std::move(digest)};
}

modelcopy::Plan plan_of(std::string kind, std::string model, std::vector<modelcopy::File> files) {
  modelcopy::Plan p;
  p.Object = std::string(modelcopy::PlanObject);
  p.ServiceKind = kind;
  p.Model = model;
  p.ModelID = kind + "/" + model;
  p.Files = std::move(files);
  for (const auto& f : p.Files) p.TotalBytes += f.SizeBytes;
  return p;
}

domain::Service service_of(std::string kind) {
  domain::Service s;
  s.ID = kind;
  s.Kind = kind;
  return s;
}

struct CopyCheckTest : ::testing::Test {
  void SetUp() override {
    executor->SetModelCacheDir(dir.path());
    saved = copyDiskSpace();
    copyDiskSpace() = [this](std::string_view) { return std::pair<uint64_t, bool>{free_bytes, known}; };
  }
  void TearDown() override { copyDiskSpace() = saved; }
  halyx::testing::TempDir dir{"halyx-copy-check"};
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});
  CopyDiskSpace saved;
  uint64_t free_bytes = uint64_t{1} << 40;
  bool known = true;
};

TEST_F(CopyCheckTest, PlansThatDoNotFitTheRuntimeAreInvalid) {
  const std::string blob(64, 'a');
  const std::string manifest = "manifests/registry.ollama.ai/library/qwen/latest";
  struct Case {
    std::string name;
    std::string service;
    modelcopy::Plan plan;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"llama caps suffix", "llamacpp", plan_of("llamacpp", "org/m.gguf", {file("llamacpp", "org/P.GGUF", 2), file("llamacpp", "org/m.gguf", 3)}), ""},
      {"llama bin file", "llamacpp", plan_of("llamacpp", "org/m.gguf", {file("llamacpp", "org/x.bin", 2), file("llamacpp", "org/m.gguf", 3)}), "invalid_plan"},
      {"llama no primary", "llamacpp", plan_of("llamacpp", "org/m.gguf", {file("llamacpp", "org/x.gguf", 2)}), "invalid_plan"},
      {"ollama untagged", "ollama", plan_of("ollama", "qwen", {file("ollama", manifest, 2)}), "invalid_plan"},
      {"ollama tagged", "ollama", plan_of("ollama", "qwen:latest", {file("ollama", "blobs/sha256-" + blob, 2, "sha256:" + blob), file("ollama", manifest, 2)}), ""},
      {"ollama blob digest", "ollama", plan_of("ollama", "qwen:latest", {file("ollama", "blobs/sha256-" + blob, 2, "sha256:" + std::string(64, 'b')), file("ollama", manifest, 2)}), "invalid_plan"},
      {"ollama two manifests", "ollama", plan_of("ollama", "qwen:latest", {file("ollama", manifest, 2), file("ollama", manifest, 2)}), "invalid_plan"},
      {"kind mismatch", "ollama", plan_of("llamacpp", "org/m.gguf", {file("llamacpp", "org/m.gguf", 3)}), "invalid_plan"},
  };
  for (const auto& c : cases) {
    auto check = executor->CheckModelCopy(ctx::background(), service_of(c.service), c.plan, "http://10.0.0.1:3939");
    EXPECT_EQ(check ? std::string() : reason_of(check.error()), c.want) << c.name;
  }
  auto external = service_of("ollama");
  external.Metadata["runtimeOwnership"] = "external";
  auto refused = executor->CheckModelCopy(ctx::background(), external, cases[4].plan, "http://x");
  EXPECT_EQ(reason_of(refused.error()), "runtime_unavailable");
}

TEST_F(CopyCheckTest, MissingBytesConflictsAndFreeSpace) {
  const std::string models = runtimes::LlamaCppDir(dir.path());
  auto plan = plan_of("llamacpp", "org/m.gguf", {file("llamacpp", "org/p.gguf", 100), file("llamacpp", "org/m.gguf", 1000)});
  halyx::testing::write_file(models + "/org/p.gguf", std::string(100, 'p'));
  halyx::testing::write_file(models + "/org/m.gguf.part", std::string(400, 'm'));
  auto check = executor->CheckModelCopy(ctx::background(), service_of("llamacpp"), plan, "http://100.64.0.9:3939");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->MissingBytes, 600);
  EXPECT_FALSE(check->AlreadyPresent);
  EXPECT_TRUE(check->ViaTunnel);

  // Exactly the missing bytes plus the reserve passes; one byte less refuses.
  free_bytes = 600 + (uint64_t{1} << 30);
  EXPECT_TRUE(executor->CheckModelCopy(ctx::background(), service_of("llamacpp"), plan, "http://x"));
  free_bytes -= 1;
  auto full = executor->CheckModelCopy(ctx::background(), service_of("llamacpp"), plan, "http://x");
  ASSERT_FALSE(full);
  const auto* p = modelcopy::problem_of(full.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Reason, "insufficient_disk_space");
  EXPECT_EQ(p->RequiredBytes, 600 + (int64_t{1} << 30));
  EXPECT_EQ(p->AvailableBytes, static_cast<int64_t>(free_bytes));

  // A larger ".part" is no progress; a different file at the path conflicts.
  halyx::testing::write_file(models + "/org/m.gguf.part", std::string(2000, 'm'));
  known = false;
  EXPECT_EQ(executor->CheckModelCopy(ctx::background(), service_of("llamacpp"), plan, "http://x")->MissingBytes, 1000);
  halyx::testing::write_file(models + "/org/m.gguf", "other");
  EXPECT_EQ(reason_of(executor->CheckModelCopy(ctx::background(), service_of("llamacpp"), plan, "http://x").error()),
            "file_conflict");
  halyx::testing::write_file(models + "/org/m.gguf", std::string(1000, 'm'));
  check = executor->CheckModelCopy(ctx::background(), service_of("llamacpp"), plan, "http://x");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->MissingBytes, 0);
  EXPECT_TRUE(check->AlreadyPresent);
}

TEST_F(CopyCheckTest, MLXLinksCountAsMissingAndPathsMustBeInTheSnapshot) {
  const std::string prefix = "models--org--m/snapshots/" + kCommit + "/";
  auto plan = plan_of("mlx", "org/m",
                      {file("mlx_hub", prefix + "config.json", 2), file("mlx_hub", prefix + "a.safetensors", 4),
                       file("mlx_hub", prefix + "tokenizer.json", 3), file("mlx_hub", prefix + "b.safetensors", 4)});
  plan.MLX = modelcopy::MLXSnapshot{.Repository = "org/m", .Revision = "main", .Commit = kCommit};
  const std::string hub = dir.path() + "/mlx/huggingface/hub/";
  // A link of the planned size still counts as missing.
  halyx::testing::write_file(dir.path() + "/blob", "1234");
  std::filesystem::create_directories(hub + prefix);
  ASSERT_EQ(::symlink((dir.path() + "/blob").c_str(), (hub + prefix + "a.safetensors").c_str()), 0);
  auto check = executor->CheckModelCopy(ctx::background(), service_of("mlx"), plan, "http://x");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->MissingBytes, 13);

  plan.MLX->Commit = "main";
  EXPECT_EQ(reason_of(executor->CheckModelCopy(ctx::background(), service_of("mlx"), plan, "http://x").error()),
            "invalid_plan");
}

}  // namespace copy_target_test
}  // namespace halyx::modelactions
