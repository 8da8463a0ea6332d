#include "internal/imagepipeline/imagepipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/hashing/hashing.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::imagepipeline {
namespace {

namespace fs = std::filesystem;

// A table of two small bundles whose files the test writes itself.
struct SmallTable {
  SmallTable() {
    saved = bundleTable;
    bundleTable = [this] { return bundles; };
    bundles.push_back(make("images/small-a", "small-a-v1", {{"diffusion_model", "repo/a", "dm.gguf", "diffusion"},
                                                           {"llm", "repo/b", "sub/te.gguf", "encoder"},
                                                           {"vae", "repo/c", "split/vae/v.safetensors", "vae!"}}));
    bundles.push_back(make("images/small-b", "small-b-v1", {{"diffusion_model", "repo/d", "other.gguf", "other"}}));
  }
  ~SmallTable() { bundleTable = saved; }

  struct File {
    std::string slot, repo, file, content;
  };
  Bundle make(std::string id, std::string dir, std::vector<File> files) {
    Bundle b{.ID = std::move(id), .Directory = std::move(dir), .Name = "Small"};
    for (auto& f : files) {
      contents[b.ID].push_back(f.content);
      b.Artifacts.push_back(Artifact{f.slot, f.repo, std::string(40, 'a'), f.file,
                                     hashing::sha256_hex(f.content), static_cast<int64_t>(f.content.size())});
    }
    return b;
  }
  // Writes every file of bundle i into cache.
  void install(const std::string& cache, size_t i) {
    const auto& b = bundles[i];
    for (size_t k = 0; k < b.Artifacts.size(); ++k)
      testing::write_file(b.Path(cache) + "/" + b.Artifacts[k].RelativePath(), contents[b.ID][k]);
  }

  std::function<std::vector<Bundle>()> saved;
  std::vector<Bundle> bundles;
  std::map<std::string, std::vector<std::string>> contents;
};

TEST(ImageBundleTable, FixedRowsSizesAndDerivedFields) {
  auto bundles = builtinBundles();
  ASSERT_EQ(bundles.size(), 4u);
  EXPECT_EQ(Default().ID, "images/flux-3-image-klein-q4");
  const std::vector<int64_t> sizes{6347518324, 7501835796, 11061889432, 10980206100};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(bundles[i].DownloadBytes(), sizes[i]) << bundles[i].ID;
  EXPECT_EQ(bundles[0].Artifacts[2].RelativePath(), "vae/flux2-vae.safetensors");
  EXPECT_EQ(bundles[2].Artifacts[2].RelativePath(), "text_encoders/mmproj-Qwen3VL-8B-Instruct-F16.gguf");
  EXPECT_EQ(bundles[2].Sigmas.size(), 9u);
  EXPECT_EQ(bundles[0].SupportedParameters().back(), "steps");
  EXPECT_EQ(bundles[1].SupportedParameters().size(), 7u);
  EXPECT_FALSE(Find("images/FLUX-3-image-klein-q4").has_value());
  EXPECT_TRUE(Find("images/ernie-image-turbo-q4").has_value());
  auto summary = bundles[0].Summary(true);
  EXPECT_TRUE(summary.Edit && summary.Default && summary.ResearchOnly);
  EXPECT_EQ(summary.ServiceID, "images");
  // Unpublished digests never pass as verified.
  for (const auto& b : bundles)
    for (const auto& a : b.Artifacts) EXPECT_NE(a.SHA256.size(), 64u);
  EXPECT_EQ(RequestFields().size(), 14u);
  EXPECT_EQ(Limits().at("maxDimension"), 2048);
}

TEST(ImageBundleTable, HostSupport) {
  struct Case {
    std::string os, arch, version;
    bool want;
  } cases[] = {
      {"darwin", "arm64", "26", true},   {"darwin", "arm64", "26.1", true}, {"darwin", "arm64", "27.0.1", true},
      {"darwin", "arm64", "15.4", false}, {"darwin", "arm64", "", false},   {"darwin", "amd64", "26.1", false},
      {"linux", "arm64", "26.1", false},  {"darwin", "arm64", "x.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SupportsHost(c.os, c.arch, c.version), c.want) << c.os << c.arch << c.version;
  EXPECT_EQ(HostOSVersion(), "");
}

TEST(ImageBundles, AvailabilityIsMetadataOnlyAndRefusesLinks) {
  SmallTable table;
  testing::TempDir dir;
  const std::string cache = dir.path();
  EXPECT_FALSE(table.bundles[0].Available(""));
  EXPECT_FALSE(StartArgs("", "127.0.0.1", "1").has_value());
  EXPECT_EQ(OpenManagedRoot("").error().message(), "image storage is unavailable");

  table.install(cache, 0);
  EXPECT_TRUE(table.bundles[0].Available(cache));
  EXPECT_FALSE(table.bundles[1].Available(cache));
  ASSERT_EQ(AvailableBundles(cache).size(), 1u);

  // Wrong size: absent. Same size, other bytes: present but not intact.
  const std::string vae = table.bundles[0].Path(cache) + "/vae/v.safetensors";
  testing::write_file(vae, "vae!!");
  EXPECT_FALSE(table.bundles[0].Available(cache));
  testing::write_file(vae, "VAE?");
  EXPECT_TRUE(table.bundles[0].Available(cache));
  EXPECT_EQ(table.bundles[0].VerifyManaged(ctx::background(), cache).error().message(),
            "image component checksum mismatch");
  testing::write_file(vae, "vae!");
  EXPECT_TRUE(table.bundles[0].VerifyManaged(ctx::background(), cache).has_value());
  EXPECT_TRUE(VerifyInstalled(ctx::background(), cache).has_value());

  // A link in place of a file, a category folder or the bundle folder makes
  // the bundle absent even when it points at the right bytes.
  testing::TempDir elsewhere;
  const std::string folder = table.bundles[0].Path(cache);
  for (const std::string rel : {"/vae/v.safetensors", "/vae", ""}) {
    const std::string target = folder + rel;
    const std::string moved = elsewhere.file("moved");
    fs::rename(target, moved);
    fs::create_symlink(moved, target);
    EXPECT_FALSE(table.bundles[0].Available(cache)) << rel;
    if (rel.empty()) {
      EXPECT_EQ(table.bundles[0].VerifyManaged(ctx::background(), cache).error().message(),
                "image model is unavailable");
    } else {
      EXPECT_EQ(table.bundles[0].VerifyManaged(ctx::background(), cache).error().message(),
                "image component is missing or invalid")
          << rel;
    }
    fs::remove(target);
    fs::rename(moved, target);
    EXPECT_TRUE(table.bundles[0].VerifyManaged(ctx::background(), cache).has_value());
  }
  // A linked images root is no managed storage.
  fs::rename(Root(cache), elsewhere.file("images"));
  fs::create_symlink(elsewhere.file("images"), Root(cache));
  EXPECT_FALSE(ManagedRoot(cache));
  EXPECT_EQ(OpenManagedRoot(cache).error().message(), "image storage is unavailable");
}

TEST(ImageBundles, VerificationStopsOnCancelAndStartArgsNameEveryBundle) {
  SmallTable table;
  testing::TempDir dir;
  const std::string cache = dir.path();
  table.install(cache, 1);
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_TRUE(errs::is(table.bundles[1].VerifyManaged(c, cache).error(), ctx::ErrCanceled));

  auto args = StartArgs(cache, "127.0.0.1", "4000");
  ASSERT_TRUE(args.has_value());
  const std::string root = Root(cache);
  std::vector<std::string> want{"--halyx-managed", "--listen-ip", "127.0.0.1", "--listen-port", "4000",
                                "--model-dir", root + "/small-a-v1", "--model-dir", root + "/small-b-v1",
                                "--lora-model-dir", root + "/.optional-models", "--hires-upscalers-dir",
                                root + "/.optional-models", "--offload-to-cpu", "--log-level", "error"};
  EXPECT_EQ(*args, want);
  // The built-in rows, with empty files, and only the second one present:
  // every row's folder is still named, 20 arguments in all.
  bundleTable = [] {
    auto rows = builtinBundles();
    for (auto& b : rows)
      for (auto& a : b.Artifacts) a.Size = 0;
    return rows;
  };
  testing::TempDir other;
  auto ernie = builtinBundles()[1];
  for (const auto& a : ernie.Artifacts) testing::write_file(ernie.Path(other.path()) + "/" + a.RelativePath(), "");
  auto full = StartArgs(other.path(), "127.0.0.1", "4000");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 20u);
  EXPECT_EQ((*full)[6], Root(other.path()) + "/flux-3-image-klein-q4-v1");
}

}  // namespace
}  // namespace halyx::imagepipeline
