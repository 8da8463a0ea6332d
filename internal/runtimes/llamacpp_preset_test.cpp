#include "internal/runtimes/llamacpp_preset.h"

#include <gtest/gtest.h>

#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace {

using testutil::TempDir;

// The text of a result, or a failure of the test.
std::string value(const errs::Result<std::string>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : "<error>";
}

// A tiny GGUF file (the header magic is all the scan needs).
void gguf(const std::string& path) { testutil::write_file(path, std::string("GGUF\x03\0\0\0", 8)); }

class PresetTest : public ::testing::Test {
 protected:
  errs::Result<std::string> render(std::vector<LlamaCppPlacementProfile> profiles = {},
                                   llamaCppPresetOptions options = {},
                                   std::vector<LlamaCppAccelerationProfile> acceleration = {}) {
    return renderLlamaCppModelsPresetWithOptions(dir.path(), profiles, options, acceleration);
  }
  std::string path(std::string_view rel) { return dir.file(rel); }
  TempDir dir;
};

TEST_F(PresetTest, SectionsAreSortedWithModelsProjectorsAndModeSettings) {
  EXPECT_EQ(value(render()), "version = 1\n\n");
  EXPECT_EQ(renderLlamaCppModelsPresetWithOptions(" ", {}, {}, {}).error().message(),
            "llama.cpp models directory is required");

  gguf(path("b.gguf"));
  gguf(path("B.gguf"));
  gguf(path("a/x.gguf"));
  gguf(path("a/mmproj-x-f16.gguf"));
  gguf(path("rank/bge-reranker-v2-m3.gguf"));
  gguf(path("emb/nomic-embed-text.gguf"));
  EXPECT_EQ(value(render({{"rank/bge-reranker-v2-m3.gguf", {{"ctx-size", " 512 "}}}})),
            "version = 1\n\n"
            "[B.gguf]\nmodel = " + path("B.gguf") + "\n\n"
            "[a/x.gguf]\nmodel = " + path("a/x.gguf") + "\nmmproj = " + path("a/mmproj-x-f16.gguf") + "\n\n"
            "[b.gguf]\nmodel = " + path("b.gguf") + "\n\n"
            "[emb/nomic-embed-text.gguf]\nmodel = " + path("emb/nomic-embed-text.gguf") + "\nembedding = on\n\n"
            "[rank/bge-reranker-v2-m3.gguf]\nmodel = " + path("rank/bge-reranker-v2-m3.gguf") +
            "\nctx-size = 512\nembedding = true\npooling = rank\nrerank = true\n\n");
}

TEST_F(PresetTest, PlacementProfilesAreChecked) {
  gguf(path("m.gguf"));
  struct Case {
    std::vector<LlamaCppPlacementProfile> profiles;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"m.gguf", {}, true}}, "llama.cpp placement profile for \"m.gguf\" is invalid"},
      {{{"bad]id", {{"fit", "on"}}}}, "llama.cpp placement profile for \"bad]id\" is invalid"},
      {{{"m.gguf", {{"fit", "on"}}}, {" m.gguf ", {{"fit", "off"}}}},
       "llama.cpp placement profile for \"m.gguf\" is duplicated"},
      {{{"m.gguf", {{"gpu-layers", "1"}}}}, "llama.cpp placement profile for \"m.gguf\" contains an invalid setting"},
      {{{"m.gguf", {{"fit", "a\nb"}}}}, "llama.cpp placement profile for \"m.gguf\" contains an invalid setting"},
      {{{"m.gguf", {{"mmproj-offload", "false"}}}},
       "llama.cpp placement profile projector is not registered in the router preset"},
      {{{"gone.gguf", {{"fit", "on"}}}}, "llama.cpp placement profile model is not registered in the router preset"},
  };
  for (const auto& c : cases) {
    auto r = render(c.profiles);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An optional profile for a missing model is ignored; draft keys of a model
  // without a draft are dropped.
  EXPECT_EQ(value(render({{"gone.gguf", {{"fit", "on"}}, true}, {"m.gguf", {{"n-gpu-layers", "99"}, {"device-draft", "x"}}}})),
            "version = 1\n\n[m.gguf]\nmodel = " + path("m.gguf") + "\nn-gpu-layers = 99\n\n");
}

TEST_F(PresetTest, CPUOnlyOverridesEverySection) {
  gguf(path("m.gguf"));
  gguf(path("p/v.gguf"));
  gguf(path("p/v.mmproj.gguf"));
  EXPECT_EQ(value(render({{"m.gguf", {{"n-gpu-layers", "99"}, {"main-gpu", "1"}, {"ctx-size", "4096"}}}},
                    {.disableGPUOffload = true})),
            "version = 1\n\n"
            "[m.gguf]\nmodel = " + path("m.gguf") +
            "\nctx-size = 4096\ndevice = none\nfit = off\nkv-offload = false\nn-gpu-layers = 0\n\n"
            "[p/v.gguf]\nmodel = " + path("p/v.gguf") + "\nmmproj = " + path("p/v.mmproj.gguf") +
            "\ndevice = none\nfit = off\nkv-offload = false\nmmproj-offload = false\nn-gpu-layers = 0\n\n");
}

TEST_F(PresetTest, AccelerationSections) {
  gguf(path("t.gguf"));
  gguf(path("d.gguf"));
  LlamaCppAccelerationProfile fast{"@preset/fast", path("t.gguf"), "", path("d.gguf")};
  EXPECT_EQ(value(render({}, {}, {fast, {"@preset/none", path("t.gguf"), "", " "}})),
            "version = 1\n\n"
            "[@preset/fast]\nmodel = " + path("t.gguf") + "\nmodel-draft = " + path("d.gguf") + "\n\n"
            "[d.gguf]\nmodel = " + path("d.gguf") + "\n\n"
            "[t.gguf]\nmodel = " + path("t.gguf") + "\n\n");
  // A placed target model hides an acceleration section without placement of its own.
  EXPECT_EQ(render({{"t.gguf", {{"fit", "on"}}}}, {}, {fast})->find("@preset/fast"), std::string::npos);
  EXPECT_EQ(render({}, {}, {{"@preset/rel", "t.gguf", "", path("d.gguf")}}).error().message(),
            "llama.cpp acceleration profile for \"@preset/rel\" cannot be registered in the router preset");
  EXPECT_EQ(render({}, {}, {{"@preset/p", path("t.gguf"), "rel.gguf", path("d.gguf")}}).error().message(),
            "llama.cpp acceleration profile projector for \"@preset/p\" cannot be registered in the router preset");
  EXPECT_EQ(render({}, {}, {fast, fast}).error().message(),
            "llama.cpp router preset model \"@preset/fast\" is duplicated");
}

TEST_F(PresetTest, WritesAtomicallyAndKeepsTheOldFileOnFailure) {
  std::string models = dir.file("cache/llamacpp");
  gguf(models + "/m.gguf");
  auto written = writeLlamaCppModelsPresetWithOptions(models, {}, {}, {});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, models + "/.quav-halyx-models.ini");
  EXPECT_EQ(testutil::file_mode(*written), 0600u);
  std::string before = testutil::read_file(*written);

  auto failed = writeLlamaCppModelsPresetWithOptions(models, {{"m.gguf", {}}}, {}, {});
  ASSERT_FALSE(failed);
  auto saved = llamaCppPresetHooks().rename;
  llamaCppPresetHooks().rename = [](const std::string&, const std::string&) -> errs::Status {
    return errs::fail("rename refused");
  };
  auto refused = writeLlamaCppModelsPresetWithOptions(models, {{"m.gguf", {{"fit", "on"}}}}, {}, {});
  llamaCppPresetHooks().rename = saved;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rename refused");
  EXPECT_EQ(testutil::read_file(*written), before);
  for (const auto& e : std::filesystem::directory_iterator(models)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(PresetTest, FilesThatWouldBreakTheLinesAreLeftOut) {
  std::string odd = dir.file("line\nbreak");
  gguf(odd + "/m.gguf");
  EXPECT_EQ(value(renderLlamaCppModelsPresetWithOptions(odd, {}, {}, {})), "version = 1\n\n");
}

TEST(ManagedModelPaths, RelativeIdsStayInsideTheFolder) {
  auto model = [](std::string key, std::string value) {
    domain::Model m;
    m.Metadata[key] = value;
    return m;
  };
  for (std::string bad : {"../x.gguf", "/abs/x.gguf", "x.bin", "a\\b.gguf", "", "sub/../../x.gguf"}) {
    EXPECT_FALSE(managedLlamaCppRelativeModelID(model("upstreamModelId", bad))) << bad;
  }
  EXPECT_EQ(managedLlamaCppRelativeModelID(model("upstreamModelId", " sub/../x.GGUF ")), "x.GGUF");
  EXPECT_EQ(LlamaCppManagedModelPath(" /cache/ ", model("upstreamModelId", "a/b.gguf")), "/cache/llamacpp/a/b.gguf");
  EXPECT_FALSE(LlamaCppManagedModelPath("", model("upstreamModelId", "a/b.gguf")));
  EXPECT_EQ(LlamaCppManagedProjectorPath("/cache", model("projectorModelId", "p.MMPROJ.GGUF")),
            "/cache/llamacpp/p.MMPROJ.GGUF");
  EXPECT_FALSE(LlamaCppManagedProjectorPath("/cache", model("projectorModelId", "p.gguf")));

  TempDir dir;
  gguf(dir.file("m.gguf"));
  EXPECT_EQ(existingLlamaCppProjectorPath(dir.file("m.gguf")), "");
  gguf(dir.file("m.mmproj.gguf"));
  EXPECT_EQ(existingLlamaCppProjectorPath(dir.file("m.gguf")), dir.file("m.mmproj.gguf"));
}

}  // namespace
}  // namespace halyx::runtimes
