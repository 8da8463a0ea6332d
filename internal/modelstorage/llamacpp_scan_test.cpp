#include "internal/modelstorage/llamacpp_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/modelstorage/llamacpp_ids.h"
#include "testing/ggufwriter/ggufwriter.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelstorage {
namespace {

class ScanTest : public ::testing::Test {
 protected:
  void file(const std::string& rel, size_t size = 10) {
    std::string path = dir.file(rel);
    for (size_t slash = path.find('/', dir.path().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::string bytes(size, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> ids(const LlamaCppModelScan& s) {
    std::vector<std::string> out;
    for (const auto& m : s.Models) out.push_back(m.RuntimeModelID);
    return out;
  }
  halyx::testing::TempDir dir{"halyx-scan"};
};

TEST_F(ScanTest, ShardsFormOneModelOnlyWhenComplete) {
  file("m-00001-of-00003.gguf", 1);
  file("m-00002-of-00003.gguf", 2);
  file("m-00003-of-00003.gguf", 3);
  auto s = ScanLlamaCppModels(dir.path());
  ASSERT_TRUE(s);
  ASSERT_EQ(ids(*s), std::vector<std::string>{"m-00001-of-00003.gguf"});
  EXPECT_EQ(s->Models[0].SizeBytes, 6);
  EXPECT_EQ(s->Models[0].CompanionPaths,
            (std::vector<std::string>{dir.file("m-00002-of-00003.gguf"), dir.file("m-00003-of-00003.gguf")}));
  EXPECT_EQ(s->SkippedFiles, 0);

  ::unlink(dir.file("m-00002-of-00003.gguf").c_str());
  file("bad-00000-of-00002.gguf");
  file("bad-00003-of-00002.gguf");
  s = ScanLlamaCppModels(dir.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Models.empty());
  EXPECT_EQ(s->SkippedFiles, 4);
}

TEST_F(ScanTest, ProjectorsHiddenFilesAndLinks) {
  file("vision/vl.gguf", 100);
  file("vision/mmproj-vl-f16.gguf", 7);
  file("two/a.gguf");
  file("two/b.gguf");
  file("two/mmproj-x.gguf");
  file(".hidden/x.gguf");
  file("with space.gguf");
  file("notes.txt");
  file("Model.GGUF");
  ASSERT_EQ(::symlink(dir.file("Model.GGUF").c_str(), dir.file("link.gguf").c_str()), 0);
  auto s = ScanLlamaCppModels(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"Model.GGUF", "two/a.gguf", "two/b.gguf", "vision/vl.gguf"}));
  EXPECT_EQ(s->Models.back().MMProjSizeBytes, 7);
  EXPECT_EQ(s->Models.back().SizeBytes, 107);
  // The unpaired projector, the hidden folder's file, the space and the link.
  EXPECT_EQ(s->SkippedFiles, 4);

  auto followed = ScanLlamaCppModels(dir.path(), true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->SkippedFiles, 3);

  EXPECT_EQ(ScanLlamaCppModels(" ").error().message(), "llama.cpp models directory is required");
  EXPECT_FALSE(ScanLlamaCppModels(dir.file("missing")));
}

TEST(ModeTest, RerankBeatsEmbedAndDecisionBeatsAll) {
  ggufmeta::Classification none;
  EXPECT_EQ(ClassifyLlamaCppMode("bge-reranker-v2-m3.gguf", none), "rerank");
  EXPECT_EQ(ClassifyLlamaCppMode("nomic-embed-text-v1.5.Q8_0.gguf", none), "embed");
  EXPECT_EQ(ClassifyLlamaCppMode("multilingual-e5-large-Q8_0.gguf", none), "embed");
  EXPECT_EQ(ClassifyLlamaCppMode("embeddinggemma-300m.gguf", none), "generate");
  ggufmeta::Classification typed;
  typed.Type = "Sentence Similarity";
  EXPECT_EQ(ClassifyLlamaCppMode("x.gguf", typed), "embed");
  typed.Type = "Text Classification";
  EXPECT_EQ(ClassifyLlamaCppMode("x.gguf", typed), "rerank");
  typed.DecisionType = "brio";
  EXPECT_EQ(ClassifyLlamaCppMode("bge-reranker.gguf", typed), "decision");
}

}  // namespace
}  // namespace halyx::modelstorage
