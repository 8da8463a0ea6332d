#include "internal/mlxmeta/mlxmeta.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/tempdir/tempdir.h"

namespace halyx::mlxmeta {
namespace {

// A safetensors file: the little-endian header length, the header, padding.
std::string safetensors(std::string_view header, std::optional<uint64_t> declared = std::nullopt) {
  uint64_t n = declared ? *declared : header.size();
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(header);
  out.append("    ");
  return out;
}

TEST(MLXMeta, MTPWeightsFromTheIndexOrTheShardHeaders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool want;
  } cases[] = {
      {"index names an mtp tensor", {{"model.safetensors.index.json", R"({"weight_map":{"model.mtp.0.w":"a"}})"}}, true},
      {"mtp without a dot", {{"model.safetensors.index.json", R"({"weight_map":{"mtpx.w":"a"}})"}}, false},
      // A corrupt index wins over shards that would say yes.
      {"corrupt index",
       {{"model.safetensors.index.json", "{"}, {"a.safetensors", safetensors(R"({"mtp.w":{}})")}},
       false},
      {"second shard has it",
       {{"a.safetensors", safetensors(R"({"__metadata__":{},"x.w":{}})")},
        {"b.safetensors", safetensors(R"({"language_model.mtp.w":{}})")}},
       true},
      {"zero-length header passed over", {{"a.safetensors", safetensors(R"({"mtp.w":{}})", 0)}}, false},
      {"header above 64 MiB passed over",
       {{"a.safetensors", safetensors(R"({"mtp.w":{}})", maxSafetensorsHeaderBytes + 1)}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halyx::testing::TempDir dir("mlxmeta");
    for (const auto& [name, content] : c.files) dir.write(name, content);
    EXPECT_EQ(HasMTPWeights(dir.path()), c.want);
  }
  halyx::testing::TempDir dir("mlxmeta");
  dir.write("a.safetensors", safetensors("{}", maxSafetensorsHeaderBytes + 1));
  EXPECT_EQ(safetensorsHeaderKeys(dir.file("a.safetensors")).error(), ErrInvalidManagedModel);
}

TEST(MLXMeta, ConfigAndDraftModels) {
  halyx::testing::TempDir dir("mlxmeta");
  dir.write("config.json",
            R"({"model_type":"qwen3","architectures":["Qwen3DFlashDraftModel"],"dflash_config":{},)"
            R"("text_config":{"model_type":"inner","head_dim":128},"auto_map":{"AutoModel":"x"},"extra":[1]})");
  auto config = ReadConfig(dir.path());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->ModelType, "qwen3");
  ASSERT_TRUE(config->TextConfig);
  EXPECT_EQ(config->TextConfig->HeadDim, 128);
  EXPECT_TRUE(IsSpeculativeDraft(*config));

  ModelConfig only_dflash;
  only_dflash.Architectures = {"DFlashModel"};
  EXPECT_FALSE(IsSpeculativeDraft(only_dflash));
  ModelConfig by_map;
  by_map.AutoMap = {{"AutoModel", " modeling.DRAFT_DFlash "}};
  EXPECT_TRUE(IsSpeculativeDraft(by_map));
  ModelConfig by_config;
  by_config.DFlashConfig["block_size"] = 16;
  EXPECT_TRUE(IsSpeculativeDraft(by_config));

  dir.write("config.json", R"({"auto_map":{"AutoModel":["a","b"]}})");
  EXPECT_FALSE(ReadConfig(dir.path()));
}

TEST(MLXMeta, SidecarNamesNeverLeaveTheFolder) {
  halyx::testing::TempDir dir("mlxmeta");
  const std::string root = dir.path();
  struct Case {
    std::string relative;
    std::optional<std::string> want;
  } cases[] = {
      {"/etc/passwd", std::nullopt},           {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt}, {"./", std::nullopt},
      {"x/../..", std::nullopt},              {"../x", std::nullopt},
      {" ", std::nullopt},                     {"sub/../mtp/./weights.safetensors", root + "/mtp/weights.safetensors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(safeMTPlXRelativePath(root, c.relative), c.want);
  }

  // A refused declared name falls back to the fixed candidates, in order; a
  // folder in the way is passed over.
  dir.write("config.json", R"({"mlx_lm_extra_tensors":{"mtp_file":"../outside.safetensors"}})");
  ASSERT_EQ(::mkdir(dir.file("mtp.safetensors").c_str(), 0700), 0);
  dir.write("model-mtp.safetensors", "x");
  auto found = ResolveMTPLXSidecar(" " + root + " ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->SidecarPath, root + "/model-mtp.safetensors");
  EXPECT_EQ(found->ManifestPath, root + "/mtplx_runtime.json");
}

TEST(MLXMeta, PendingSidecarNeedsAHoldingContract) {
  struct Case {
    std::string name, config, manifest;
    bool want;
  } cases[] = {
      {"defaults", "{}", R"({"arch_id":"qwen3-next-mtp"})", true},
      {"global position", "{}", R"({"arch_id":"qwen3-next-mtp","mtp_contract":{"mtp_position_mode":"global"}})", false},
      {"manifest wins over config",
       R"({"mtplx_mtp_contract":{"mtp_position_mode":"global"}})",
       R"({"arch_id":"qwen3-next-mtp","mtp_contract":{"mtp_position_mode":"local"}})", true},
      {"audit failed", R"({"mtplx_mtp_payload_audit":{"passed":false}})", R"({"arch_id":"qwen3-next-mtp"})", false},
      {"audit text is not a verdict", R"({"mtplx_mtp_payload_audit":{"passed":"false"}})",
       R"({"arch_id":"qwen3-next-mtp"})", true},
      {"other architecture", "{}", R"({"arch_id":"llama-mtp"})", false},
      {"manifest null", "{}", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halyx::testing::TempDir dir("mlxmeta");
    dir.write("config.json", c.config);
    dir.write("mtplx_runtime.json", c.manifest);
    dir.write("mtp.safetensors", "x");
    EXPECT_EQ(MTPLXSidecarPending(dir.path()).has_value(), c.want);
    // Once the head is in the weights nothing is pending.
    dir.write("model.safetensors.index.json", R"({"weight_map":{"mtp.fc.weight":"model.safetensors"}})");
    EXPECT_FALSE(MTPLXSidecarPending(dir.path()));
  }
}

}  // namespace
}  // namespace halyx::mlxmeta
