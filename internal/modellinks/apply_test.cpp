#include "internal/modellinks/testdata_test.h"

namespace halyx::modellinks::testing {
namespace {

struct HubLinks : ::testing::Test {
  TempDir dir;
  std::string cache = dir.path() + "/cache";
  std::string hub = dir.path() + "/hf";
  std::string flat = dir.path() + "/lm";
  std::string cache_hub = cache + "/mlx/huggingface/hub";
  FileOps ops = os_file_ops();

  Manager manager() {
    fs::create_directories(cache);
    ops.now_utc = [] { return timex::Time::from_unix(1'741'064'767); };
    return Manager(ManagerOptions{.CacheRoot = cache,
                                  .Specs = {{"huggingface", "", hub, "hub", "mlx", ""},
                                            {"lmstudio", "", flat, "flat", "mlx", "lmstudio"}},
                                  .Ops = ops});
  }
  ApplyResponse apply(Manager& m, std::string action, std::string source, std::vector<std::string> repos) {
    return m.Apply(ctx::background(), ApplyRequest{std::move(action), std::move(source), std::move(repos)});
  }
  // Every entry below path, relative, with its kind.
  std::vector<std::string> tree(const std::string& path) {
    std::vector<std::string> out;
    if (!fs::exists(path)) return out;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      std::string kind = e.is_symlink() ? "L" : e.is_directory() ? "D" : "F";
      out.push_back(kind + " " + e.path().lexically_relative(path).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::map<std::string, Candidate> candidates(Manager& m) {
    std::map<std::string, Candidate> out;
    for (const auto& c : m.Discover(ctx::background()).Candidates) out[c.SourceID + " " + c.Repository] = c;
    return out;
  }
};

TEST_F(HubLinks, LinksAndUnlinksAHubRepository) {
  std::string snapshot = hub_repo(hub, "mlx-community", "Qwen", {{"config.json", 20}, {"model.safetensors", 4096},
                                                                 {"sub/tokenizer.json", 10}});
  auto source_before = tree(hub);
  auto m = manager();
  auto r = apply(m, "link", "huggingface", {" mlx-community/Qwen ", "mlx-community/Qwen", ""});
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Status, "linked") << r.Results[0].Reason;
  EXPECT_EQ(r.Linked, 1);

  std::string rev = link_revision("huggingface", snapshot);
  std::string target = cache_hub + "/models--mlx-community--Qwen";
  EXPECT_EQ(tree(target), (std::vector<std::string>{"D refs", "D snapshots", "D snapshots/" + rev,
                                                    "D snapshots/" + rev + "/sub",
                                                    "F refs/main",
                                                    "L snapshots/" + rev + "/config.json",
                                                    "L snapshots/" + rev + "/model.safetensors",
                                                    "L snapshots/" + rev + "/sub/tokenizer.json"}));
  EXPECT_EQ(halyx::testing::read_file(target + "/refs/main"), rev);
  EXPECT_EQ(fs::read_symlink(target + "/snapshots/" + rev + "/sub/tokenizer.json"), snapshot + "/sub/tokenizer.json");
  EXPECT_EQ(fs::file_size(target + "/snapshots/" + rev + "/model.safetensors"), 4096u);
  auto manifest = jsonx::decode<LinkManifest>(
      halyx::testing::read_file(cache + "/mlx/halyx/model-links/models--mlx-community--Qwen.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Files, (std::vector<std::string>{"config.json", "model.safetensors", "sub/tokenizer.json"}));
  EXPECT_EQ(manifest->SourcePath, snapshot);
  EXPECT_EQ(manifest->SizeBytes, 4126);
  EXPECT_EQ(manifest->LinkedAt, "2025-03-04T05:06:07Z");
  EXPECT_EQ(candidates(m)["huggingface mlx-community/Qwen"].State, "linked");
  EXPECT_FALSE(fs::exists(cache_hub + "/.quav-modellink-" + rev));

  auto again = apply(m, "link", "huggingface", {"mlx-community/Qwen"});
  EXPECT_EQ(again.Results[0].Status, "unchanged");
  EXPECT_EQ(again.Linked, 0);

  // Another source cannot unlink it.
  EXPECT_EQ(apply(m, "unlink", "lmstudio", {"mlx-community/Qwen"}).Results[0].Reason, "not_linked");
  auto gone = apply(m, "unlink", "huggingface", {"mlx-community/Qwen"});
  EXPECT_EQ(gone.Results[0].Status, "unlinked");
  EXPECT_EQ(gone.Unlinked, 1);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(cache + "/mlx/halyx/model-links/models--mlx-community--Qwen.json"));
  EXPECT_TRUE(tree(cache_hub).empty());
  EXPECT_EQ(tree(hub), source_before);
  EXPECT_EQ(apply(m, "unlink", "huggingface", {"mlx-community/Qwen"}).Results[0].Reason, "not_linked");
}

TEST_F(HubLinks, ConflictsForeignFilesAndFailedSteps) {
  std::string snapshot = flat_model(flat, "o/m", mlx_files());
  flat_model(flat, "o/n", mlx_files());
  auto m = manager();
  // A downloaded copy is in the library already; an empty shell is replaced.
  put(cache_hub + "/models--o--n/snapshots/r/config.json", "{}");
  fs::create_directories(cache_hub + "/models--o--m/snapshots");
  fs::create_directories(cache_hub + "/models--o--m/refs");
  auto r = apply(m, "link", "lmstudio", {"o/n", "o/m", "o/missing", "../x", "Z/z"});
  std::vector<std::string> got;
  for (const auto& res : r.Results) got.push_back(res.Repository + " " + res.Status + " " + res.Reason);
  EXPECT_EQ(got, (std::vector<std::string>{"../x failed unsupported_name", "Z/z failed source_missing",
                                           "o/m linked ", "o/missing failed source_missing",
                                           "o/n failed already_in_library"}));
  EXPECT_EQ(tree(cache_hub + "/models--o--n"),
            (std::vector<std::string>{"D snapshots", "D snapshots/r", "F snapshots/r/config.json"}));

  // A file the runtime wrote into the snapshot is never removed.
  std::string rev = link_revision("lmstudio", snapshot);
  put(cache_hub + "/models--o--m/snapshots/" + rev + "/cache.bin", "runtime");
  EXPECT_EQ(apply(m, "unlink", "lmstudio", {"o/m"}).Results[0].Reason, "unexpected_files");
  EXPECT_EQ(halyx::testing::read_file(cache_hub + "/models--o--m/snapshots/" + rev + "/cache.bin"), "runtime");
  EXPECT_EQ(m.RemoveLink("o/m", "0000000000000000000000000000000000000000").linked, false);
  auto removed = m.RemoveLink("o/m", rev);
  EXPECT_TRUE(removed.linked);
  EXPECT_EQ(removed.reason, "unexpected_files");
  fs::remove(cache_hub + "/models--o--m/snapshots/" + rev + "/cache.bin");
  removed = m.RemoveLink("o/m", rev);
  EXPECT_TRUE(removed.linked);
  EXPECT_EQ(removed.reason, "");
  EXPECT_FALSE(fs::exists(cache_hub + "/models--o--m"));

  // A manifest that cannot be written undoes the placed snapshot.
  ops.marshal_manifest = [](const LinkManifest&) -> errs::Result<std::string> { return errs::fail("boom"); };
  auto failing = manager();
  EXPECT_EQ(apply(failing, "link", "lmstudio", {"o/m"}).Results[0].Reason, "write_failed");
  EXPECT_FALSE(fs::exists(cache_hub + "/models--o--m"));
  // A symbolic link that cannot be made leaves no staging folder behind.
  ops = os_file_ops();
  ops.symlink = [](const std::string&, const std::string&) -> errs::Status { return errs::fail("no links"); };
  auto no_links = manager();
  EXPECT_EQ(apply(no_links, "link", "lmstudio", {"o/m"}).Results[0].Reason, "write_failed");
  EXPECT_EQ(tree(cache_hub), (std::vector<std::string>{"D models--o--n", "D models--o--n/snapshots",
                                                       "D models--o--n/snapshots/r",
                                                       "F models--o--n/snapshots/r/config.json"}));
}

TEST_F(HubLinks, StrandedLinksAndUnknownSources) {
  std::string snapshot = flat_model(flat, "o/m", mlx_files());
  auto m = manager();
  ASSERT_EQ(apply(m, "link", "lmstudio", {"o/m"}).Linked, 1);
  fs::remove_all(flat + "/o");
  auto c = candidates(m)["lmstudio o/m"];
  EXPECT_EQ(c.State, "linked");
  EXPECT_EQ(c.Reason, "source_missing");
  EXPECT_EQ(c.Path, snapshot);
  EXPECT_EQ(c.FileCount, 3);
  EXPECT_FALSE(candidates(m).contains("huggingface o/m"));
  EXPECT_EQ(apply(m, "unlink", "lmstudio", {"o/m"}).Results[0].Status, "unlinked");

  auto unknown = apply(m, "link", "nope", {"b/b", "a/a"});
  EXPECT_EQ(unknown.Results.size(), 2u);
  EXPECT_EQ(unknown.Results[0].Repository, "a/a");
  EXPECT_EQ(unknown.Results[1].Reason, "unknown_source");
  EXPECT_EQ(unknown.Linked, 0);
}

}  // namespace
}  // namespace halyx::modellinks::testing
