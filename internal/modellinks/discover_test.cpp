#include "internal/modellinks/testdata_test.h"

namespace halyx::modellinks::testing {
namespace {

struct Discovery : ::testing::Test {
  TempDir dir;
  std::string cache = dir.path() + "/cache";
  std::string hub = dir.path() + "/hf";
  std::string flat = dir.path() + "/lm";
  std::map<std::string, bool> installed{{"lmstudio", false}};
  int installation_scans = 0;

  Manager manager() {
    fs::create_directories(cache);
    return Manager(ManagerOptions{
        .CacheRoot = cache,
        .Specs = {{"lmstudio", "LM Studio \u00b7 MLX", flat, "flat", "mlx", "lmstudio"},
                  {"huggingface", "Hugging Face cache", hub, "hub", "mlx", ""},
                  {"omlx", "oMLX", dir.path() + "/missing", "flat", "", "omlx"}},
        .Installations =
            [this](const ctx::Context&) {
              ++installation_scans;
              return installed;
            },
    });
  }
  std::map<std::string, Candidate> by_repo(const Catalog& c, std::string_view source) {
    std::map<std::string, Candidate> out;
    for (const auto& cand : c.Candidates)
      if (cand.SourceID == source) out[cand.Repository] = cand;
    return out;
  }
};

TEST_F(Discovery, ListsSourcesAndCandidateStates) {
  std::string ok = hub_repo(hub, "mlx", "ok", mlx_files());
  hub_repo(hub, "meta", "readme-only", {{"README.md", 5}, {".gitattributes", 1}, {"LICENSE.txt", 3}});
  hub_repo(hub, "x", "gguf-only", {{"config.json", 5}, {"model-q4.gguf", 100}});
  hub_repo(hub, "x", "shards", {{"config.json", 5}, {"model-00001-of-00002.safetensors", 10},
                                {"model-00002-of-00002.safetensors", 10}});
  hub_repo(hub, "x", "half", {{"config.json", 5}, {"model-00001-of-00002.safetensors", 10}});
  hub_repo(hub, "x", "empty-shard", {{"config.json", 5}, {"model-00001-of-00002.safetensors", 10},
                                     {"model-00002-of-00002.safetensors", 0}});
  // refs/main names a missing snapshot and two snapshots lie there.
  hub_repo(hub, "x", "two", mlx_files(), "r1");
  fs::create_directories(hub + "/models--x--two/snapshots/r2");
  put(hub + "/models--x--two/refs/main", "gone");
  // ...with one snapshot, that one is used.
  std::string one = hub_repo(hub, "x", "one", mlx_files(), "r1");
  put(hub + "/models--x--one/refs/main", "../r1");
  flat_model(flat, "lmstudio-community/readme", {{"README.md", 5}});
  flat_model(flat, "owner/zero-config", {{"config.json", 0}, {"w.safetensors", 9}});
  flat_model(flat, "Bad--owner/model", mlx_files());
  flat_model(flat, "B/x", mlx_files());
  flat_model(flat, "a/y", mlx_files());
  // Files of a third-level folder and of .git are not counted.
  std::string deep = flat_model(flat, "a/deep", mlx_files());
  sparse(deep + "/a/b/c/skipped.safetensors", 1);
  sparse(deep + "/a/b/counted.bin", 1);
  sparse(deep + "/.git/objects/x", 1);
  // A link that leaves the source is not followed.
  std::string escape = flat_model(flat, "a/escape", {{"config.json", 2}});
  sparse(dir.path() + "/secret.safetensors", 7);
  link_to(dir.path() + "/secret.safetensors", escape + "/model.safetensors");

  auto catalog = manager().Discover(ctx::background());
  EXPECT_EQ(installation_scans, 1);
  ASSERT_EQ(catalog.Sources.size(), 3u);
  EXPECT_EQ(catalog.Sources[0].ID, "lmstudio");
  EXPECT_EQ(catalog.Sources[0].InstallationStatus, "not_installed");
  EXPECT_TRUE(catalog.Sources[0].Available);
  EXPECT_EQ(catalog.Sources[1].InstallationStatus, "");
  EXPECT_EQ(catalog.Sources[2].InstallationStatus, "unknown");
  EXPECT_FALSE(catalog.Sources[2].Available);
  EXPECT_EQ(catalog.Sources[2].RuntimeKind, "mlx");

  auto hf = by_repo(catalog, "huggingface");
  EXPECT_EQ(catalog.Sources[1].ModelCount, static_cast<int64_t>(hf.size()));
  EXPECT_FALSE(hf.contains("meta/readme-only"));
  EXPECT_FALSE(hf.contains("x/gguf-only"));
  EXPECT_EQ(hf["mlx/ok"].State, "linkable");
  EXPECT_EQ(hf["mlx/ok"].Path, ok);
  EXPECT_EQ(hf["mlx/ok"].FileCount, 3);
  EXPECT_EQ(hf["mlx/ok"].SizeBytes, 4126);
  EXPECT_EQ(hf["x/shards"].State, "linkable");
  for (const char* repo : {"x/half", "x/empty-shard"}) {
    EXPECT_EQ(hf[repo].Reason, "incomplete_shards") << repo;
    EXPECT_EQ(hf[repo].FileCount, 0) << repo;
  }
  EXPECT_EQ(hf["x/two"].Reason, "missing_weights");
  EXPECT_EQ(hf["x/two"].Path, hub + "/models--x--two");
  EXPECT_EQ(hf["x/one"].Path, one);

  auto lm = by_repo(catalog, "lmstudio");
  EXPECT_EQ(lm["lmstudio-community/readme"].Reason, "missing_config");
  EXPECT_EQ(lm["owner/zero-config"].Reason, "missing_config");
  EXPECT_EQ(lm["Bad--owner/model"].Reason, "unsupported_name");
  EXPECT_EQ(lm["a/deep"].FileCount, 4);
  EXPECT_EQ(lm["a/escape"].Reason, "missing_weights");
  // Sorted by source, then by repository ignoring case.
  std::vector<std::string> order;
  for (const auto& c : catalog.Candidates)
    if (c.SourceID == "lmstudio") order.push_back(c.Repository);
  EXPECT_EQ(order, (std::vector<std::string>{"a/deep", "a/escape", "a/y", "B/x", "Bad--owner/model",
                                             "lmstudio-community/readme", "owner/zero-config"}));
}

TEST_F(Discovery, CountsAtMost512Files) {
  std::vector<std::pair<std::string, off_t>> files = mlx_files();
  for (int i = 0; i < 509; ++i) files.push_back({"extra/f" + std::to_string(i), 1});
  flat_model(flat, "o/full", files);
  files.push_back({"extra/one-more", 1});
  flat_model(flat, "o/over", files);
  auto lm = by_repo(manager().Discover(ctx::background()), "lmstudio");
  EXPECT_EQ(lm["o/full"].State, "linkable");
  EXPECT_EQ(lm["o/full"].FileCount, 512);
  EXPECT_EQ(lm["o/over"].Reason, "too_many_files");
  EXPECT_EQ(lm["o/over"].FileCount, 0);
}

TEST_F(Discovery, NoModelCacheMeansAnEmptyCatalogue) {
  hub_repo(hub, "mlx", "ok", mlx_files());
  Manager m(ManagerOptions{.Specs = {{"huggingface", "", hub, "hub", "mlx", ""}}});
  auto c = m.Discover(ctx::background());
  EXPECT_EQ(jsonx::encode(c), R"({"object":"quav.halyx.model_link_catalog","sources":[],"candidates":[]})");
}

}  // namespace
}  // namespace halyx::modellinks::testing
