#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/modelstorage/modelstorage.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelstorage {
namespace {

namespace fs = std::filesystem;

void sparse(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(LlamaCppScan, GroupsShardsAndProjectorsPerFolder) {
  testing::TempDir dir;
  const std::string r = dir.path();
  sparse(r + "/solo/model.GGUF", 10);
  sparse(r + "/solo/mmproj-model.gguf", 3);
  for (int i = 1; i <= 2; ++i) sparse(r + "/split/Big-0000" + std::to_string(i) + "-of-00002.gguf", 100);
  sparse(r + "/broken/x-00001-of-00003.gguf", 1);
  sparse(r + "/broken/x-00003-of-00003.gguf", 1);
  sparse(r + "/pair/a.gguf", 1);
  sparse(r + "/pair/b.gguf", 1);
  sparse(r + "/pair/mmproj.gguf", 1);
  sparse(r + "/_bad/[x].gguf", 1);
  sparse(r + "/notes.txt", 1);
  sparse(dir.path() + "-outside.gguf", 5);
  fs::create_symlink(dir.path() + "-outside.gguf", r + "/linked.gguf");
  fs::create_directories(r + "/real");
  sparse(r + "/real/inner.gguf", 1);
  fs::create_symlink(r + "/real", r + "/via-link");

  auto scan = scanLlamaCppModels(" " + r + " ", false);
  ASSERT_TRUE(scan) << scan.error().message();
  std::vector<std::string> ids;
  for (const auto& m : scan->Models) ids.push_back(m.RuntimeModelID);
  EXPECT_EQ(ids, (std::vector<std::string>{"pair/a.gguf", "pair/b.gguf", "real/inner.gguf", "solo/model.GGUF",
                                           "split/Big-00001-of-00002.gguf"}));
  const auto& solo = scan->Models[3];
  EXPECT_EQ(solo.MMProjPath, r + "/solo/mmproj-model.gguf");
  EXPECT_EQ(solo.SizeBytes, 13);
  EXPECT_EQ(solo.CompanionPaths, (std::vector<std::string>{r + "/solo/mmproj-model.gguf"}));
  EXPECT_EQ(scan->Models[4].CompanionPaths, (std::vector<std::string>{r + "/split/Big-00002-of-00002.gguf"}));
  EXPECT_EQ(scan->Models[4].SizeBytes, 200);
  EXPECT_TRUE(scan->Models[0].MMProjPath.empty());
  // Two broken shards, the pair's projector and the invalid id.
  EXPECT_EQ(scan->SkippedFiles, 4);

  auto followed = scanLlamaCppModels(r, true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->Models.front().RuntimeModelID, "linked.gguf");
  EXPECT_EQ(followed->Models.front().SizeBytes, 5);

  EXPECT_FALSE(scanLlamaCppModels("  ", true));
  EXPECT_FALSE(scanLlamaCppModels(r + "/missing", true));
  EXPECT_TRUE(scanLlamaCppModels(r + "/notes.txt", true)->Models.empty());
  fs::remove(dir.path() + "-outside.gguf");
}

TEST(LlamaCppScan, RuntimeModelIDs) {
  for (std::string_view ok : {"a.gguf", "org/Model-Q4_K_M.GGUF", "external/0a/m:1.gguf"})
    EXPECT_TRUE(ValidLlamaCppRuntimeModelID(ok)) << ok;
  for (std::string_view bad : {"", " ", "a.bin", "../a.gguf", "a//b.gguf", "./a.gguf", "_a.gguf", "a\\b.gguf",
                               "a b.gguf", "[a].gguf", "a/.gguf"})
    EXPECT_FALSE(ValidLlamaCppRuntimeModelID(bad)) << bad;
  EXPECT_TRUE(IsLlamaCppProjectorFileName("dir/Model-MMPROJ-f16.gguf"));
  EXPECT_EQ(join_root(" /c/ ", {"ollama", "halyx"}), "/c/ollama/halyx");
  EXPECT_EQ(OllamaBlobLinkDir(""), "");
}

}  // namespace
}  // namespace halyx::modelstorage
