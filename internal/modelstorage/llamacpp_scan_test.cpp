#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  // Two broken shards, the pair's projector, the invalid id and the link the
  // library did not make.
  EXPECT_EQ(scan->SkippedFiles, 5);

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

  auto followed = scanLlamaCppModels(dir.path(), true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->SkippedFiles, 3);

  EXPECT_EQ(ScanLlamaCppModels(" ").error().message(), "llama.cpp models directory is required");
  EXPECT_FALSE(ScanLlamaCppModels(dir.file("missing")));
}

TEST_F(ScanTest, ShardsDifferingOnlyInCaseShareAGroup) {
  file("Model-00001-of-00002.gguf", 1);
  file("model-00001-of-00002.gguf", 2);
  file("model-00002-of-00002.gguf", 3);
  file("model-00001-of-00003.gguf", 4);
  auto s = ScanLlamaCppModels(dir.path());
  ASSERT_TRUE(s);
  ASSERT_EQ(ids(*s), std::vector<std::string>{"Model-00001-of-00002.gguf"});
  EXPECT_EQ(s->Models[0].CompanionPaths, std::vector<std::string>{dir.file("model-00002-of-00002.gguf")});
  EXPECT_EQ(s->Models[0].SizeBytes, 4);
  // The second first shard, and the lone shard of the three-part group.
  EXPECT_EQ(s->SkippedFiles, 2);
}

TEST(LlamaCppShardIDs, ListsEveryShardOfAFirstShardOnly) {
  struct Case {
    std::string id;
    std::vector<std::string> want;
  } cases[] = {
      {"dir/m-00001-of-00003.gguf", {"dir/m-00001-of-00003.gguf", "dir/m-00002-of-00003.gguf", "dir/m-00003-of-00003.gguf"}},
      {"M-00001-of-00002.GGUF", {"M-00001-of-00002.GGUF", "M-00002-of-00002.GGUF"}},
      {"a/b/x-y-00001-of-00001.gguf", {"a/b/x-y-00001-of-00001.gguf"}},
      {"dir/m-00002-of-00003.gguf", {}},
      {"dir/m-00001-of-00000.gguf", {}},
      {"dir/m.gguf", {}},
      {"/abs/m-00001-of-00002.gguf", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LlamaCppShardIDs(c.id), c.want) << c.id;
}

TEST(LlamaCppReadablePath, AdmitsFilesInsideAndOnlyTheLibrarysOwnLinksOut) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/lib";
  const std::string outside = dir.path() + "/elsewhere";
  sparse(root + "/org/model.gguf", 4);
  sparse(outside + "/src/weights.gguf", 8);
  sparse(outside + "/stray.gguf", 8);
  fs::create_symlink(root + "/org/model.gguf", root + "/alias.gguf");
  fs::create_symlink(outside + "/stray.gguf", root + "/stray.gguf");
  // A link the library made: its record names the link and its exact target.
  const std::string rev(40, 'a');
  fs::create_directories(root + "/external/" + rev);
  fs::create_symlink(outside + "/src/weights.gguf", root + "/external/" + rev + "/weights.gguf");
  fs::create_symlink(outside + "/src/weights.gguf", root + "/external/" + rev + "/unlisted.gguf");
  GGUFLinkManifest record;
  record.ModelID = "org/weights.gguf";
  record.SourceID = "elsewhere";
  record.SourceRoot = outside;
  record.SourceFiles = {"src/weights.gguf"};
  record.Revision = rev;
  record.TargetRuntimeModelID = "external/" + rev + "/weights.gguf";
  record.TargetFiles = {"weights.gguf"};
  record.LinkKinds = {"symlink"};
  fs::create_directories(root + "/halyx/model-links");
  {
    std::ofstream out(root + "/halyx/model-links/" + rev + ".json");
    out << jsonx::encode(record);
  }

  EXPECT_EQ(*ResolveLlamaCppReadablePath(root, root + "/org/model.gguf"), root + "/org/model.gguf");
  EXPECT_EQ(*ResolveLlamaCppReadablePath(" " + root + "/ ", root + "/alias.gguf"), root + "/org/model.gguf");
  auto owned = ResolveLlamaCppReadablePath(root, root + "/external/" + rev + "/weights.gguf");
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_EQ(*owned, outside + "/src/weights.gguf");

  for (const std::string& refused : {root + "/stray.gguf", root + "/external/" + rev + "/unlisted.gguf",
                                     outside + "/stray.gguf", root + "/../elsewhere/stray.gguf"}) {
    auto got = ResolveLlamaCppReadablePath(root, refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_TRUE(errs::has_errno(got.error(), EINVAL)) << refused << ": " << got.error().message();
  }
  EXPECT_TRUE(errs::has_errno(ResolveLlamaCppReadablePath(" ", root).error(), EINVAL));
  EXPECT_TRUE(errs::has_errno(ResolveLlamaCppReadablePath(root, "").error(), EINVAL));
  // A missing file fails with the link resolution's own error.
  EXPECT_TRUE(errs::has_errno(ResolveLlamaCppReadablePath(root, root + "/org/gone.gguf").error(), ENOENT));
}

}  // namespace
}  // namespace halyx::modelstorage
