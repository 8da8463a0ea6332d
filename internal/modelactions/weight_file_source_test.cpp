// The weight-file source over a real cache folder: what it lists from
// manifests and partial records, and which files it opens.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/weight_file_source.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace weight_file_source_test {

namespace fs = std::filesystem;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "89abcdef0123456789abcdef0123456789abcdef";

struct WeightFiles : ::testing::Test {
  halyx::testing::TempDir dir{"halyx-weight-files"};
  std::string snap(const std::string& commit, const std::string& repo_dir = "models--org--m") {
    return dir.path() + "/mlx/huggingface/hub/" + repo_dir + "/snapshots/" + commit;
  }
  void manifest(const std::string& commit, int64_t count, int64_t version = 2,
                const std::string& repository = "org/m") {
    mlxCacheManifest m;
    m.Version = version;
    m.ModelID = "mlx/" + repository;
    m.Repository = repository;
    m.Revision = "main";
    m.Commit = commit;
    m.FileCount = count;
    m.CreatedAt = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(saveMLXCacheManifest(dir.path(), m));
  }
  WeightFileSource source{dir.path()};
};

TEST_F(WeightFiles, ListsWhatManifestsAndRecordsVouchFor) {
  // Complete: config and two weights, a download in progress ignored.
  halyx::testing::write_file(snap(kCommit) + "/config.json", "{}");
  halyx::testing::write_file(snap(kCommit) + "/a.safetensors", "aa");
  halyx::testing::write_file(snap(kCommit) + "/sub/b.safetensors", "bbb");
  halyx::testing::write_file(snap(kCommit) + "/c.safetensors.part", "c");
  manifest(kCommit, 3);
  // In part: the record names two files, one of them is on disk.
  halyx::testing::write_file(snap(kOther) + "/x.safetensors", "xxxx");
  ASSERT_TRUE(writeMLXPartialCacheRecord(dir.path(), {"org/m", "main"}, kOther, {}, {"x.safetensors", "y.safetensors"}));
  // A version 3 manifest and an upper-case commit are not listed.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  halyx::testing::write_file(snap(upper, "models--org--n") + "/w.safetensors", "w");
  manifest(upper, 1, 2, "org/n");
  halyx::testing::write_file(snap(kCommit, "models--org--v3") + "/w.safetensors", "w");
  manifest(kCommit, 1, 3, "org/v3");

  auto listed = source.CachedModels(ctx::background());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (ClusterCachedModel{"org/m", kCommit, true, {"a.safetensors", "sub/b.safetensors"}, 5}));
  EXPECT_EQ((*listed)[1], (ClusterCachedModel{"org/m", kOther, false, {"x.safetensors"}, 4}));

  // An unlisted extra file or a linked weight makes the model incomplete.
  halyx::testing::write_file(snap(kCommit) + "/extra.txt", "e");
  ASSERT_EQ(::symlink((snap(kCommit) + "/a.safetensors").c_str(), (snap(kCommit) + "/l.safetensors").c_str()), 0);
  listed = source.CachedModels(ctx::background());
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].Complete);
  EXPECT_EQ((*listed)[0].Files, (std::vector<std::string>{"a.safetensors", "sub/b.safetensors"}));
}

TEST_F(WeightFiles, OpensOnlyServableWeightFiles) {
  halyx::testing::write_file(snap(kCommit) + "/config.json", "{}");
  halyx::testing::write_file(snap(kCommit) + "/a.safetensors", "aa");
  halyx::testing::write_file(snap(kOther) + "/x.safetensors", "xxxx");
  halyx::testing::write_file(snap(kOther) + "/z.safetensors", "zz");
  manifest(kCommit, 2);
  ASSERT_TRUE(writeMLXPartialCacheRecord(dir.path(), {"org/m", "main"}, kOther, {}, {"x.safetensors", "y.safetensors"}));

  auto opened = source.Open("org/m", kCommit, "a.safetensors");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 2);
  ::close(opened->fd);
  opened = source.Open("org/m", kOther, "x.safetensors");
  ASSERT_TRUE(opened);
  ::close(opened->fd);

  struct Case {
    std::string repo, commit, file;
    const errs::Error* want;
  };
  const std::vector<Case> cases = {
      {"org/m", kCommit, "config.json", &ErrWeightFileUnknown},
      {"org/m", kCommit, "../a.safetensors", &ErrWeightFileUnknown},
      {"org/m", kOther, "z.safetensors", &ErrWeightFileNotComplete},
      {"org/m", kOther, "y.safetensors", &ErrWeightFileUnknown},
      {"org/unseen", kCommit, "a.safetensors", &ErrWeightFileNotComplete},
  };
  for (const auto& c : cases) {
    auto r = source.Open(c.repo, c.commit, c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(errs::is(r.error(), *c.want)) << c.repo << " " << c.file << ": " << r.error().message();
  }
  WeightFileSource unconfigured("");
  EXPECT_TRUE(unconfigured.CachedModels(ctx::background())->empty());
  EXPECT_TRUE(errs::is(unconfigured.Open("org/m", kCommit, "a.safetensors").error(), ErrWeightFileUnknown));
}

}  // namespace weight_file_source_test
}  // namespace halyx::modelactions
