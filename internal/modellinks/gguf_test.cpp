#include "internal/modellinks/gguf.h"

#include "internal/modellinks/testdata_test.h"

namespace halyx::modellinks::testing {
namespace {

struct GGUFLinks : ::testing::Test {
  TempDir dir;
  std::string cache = dir.path() + "/cache";
  std::string lm = dir.path() + "/lm";
  std::string kiln = dir.path() + "/kiln/hub";
  FileOps ops = os_file_ops();

  Manager manager() {
    fs::create_directories(cache);
    return Manager(ManagerOptions{.CacheRoot = cache,
                                  .Specs = {{"lmstudio-gguf", "", lm, "gguf", "llamacpp", "lmstudio"},
                                            {"quav-kiln-gguf", "", kiln, "gguf-hub", "llamacpp", "quav-kiln"}},
                                  .Ops = ops});
  }
  ApplyResponse apply(Manager& m, std::string action, std::string source, std::vector<std::string> repos) {
    return m.Apply(ctx::background(), ApplyRequest{std::move(action), std::move(source), std::move(repos)});
  }
  std::map<std::string, Candidate> candidates(Manager& m) {
    std::map<std::string, Candidate> out;
    for (const auto& c : m.Discover(ctx::background()).Candidates) out[c.Repository] = c;
    return out;
  }
  GGUFLinkManifest record_of(const std::string& source_id, const std::string& model_path) {
    std::string rev = link_revision(source_id, model_path);
    auto m = jsonx::decode<GGUFLinkManifest>(
        halyx::testing::read_file(cache + "/llamacpp/halyx/model-links/" + rev + ".json"));
    EXPECT_TRUE(m.has_value());
    return m ? *m : GGUFLinkManifest{};
  }
};

TEST_F(GGUFLinks, DiscoversProjectorsShardsAndAmbiguousFolders) {
  sparse(lm + "/a/vision/model-Q4.gguf", 100);
  sparse(lm + "/a/vision/other-Q8.gguf", 200);
  sparse(lm + "/a/vision/mmproj-f16.gguf", 10);
  sparse(lm + "/b/two/m.gguf", 5);
  sparse(lm + "/b/two/mmproj-a.gguf", 1);
  sparse(lm + "/b/two/mmproj-b.gguf", 1);
  link_to(lm + "/nowhere.gguf", lm + "/c/dangling/mmproj-x.gguf");
  sparse(lm + "/c/dangling/solo.gguf", 7);
  for (int i = 1; i <= 3; ++i) sparse(lm + "/d/split/big-0000" + std::to_string(i) + "-of-00003.gguf", 1000);
  sparse(lm + "/d/half/big-00001-of-00002.gguf", 1000);
  hub_repo(kiln, "org", "model-GGUF", {{"model-q4_k_m.gguf", 300}});

  auto m = manager();
  auto found = candidates(m);
  EXPECT_EQ(found["a/vision/model-Q4.gguf"].FileCount, 2);
  EXPECT_EQ(found["a/vision/model-Q4.gguf"].SizeBytes, 110);
  EXPECT_EQ(found["a/vision/other-Q8.gguf"].FileCount, 2);
  EXPECT_EQ(found["b/two/m.gguf"].State, "unusable");
  EXPECT_EQ(found["b/two/m.gguf"].Reason, "ambiguous_projector");
  EXPECT_EQ(found["c/dangling/solo.gguf"].FileCount, 1);
  EXPECT_EQ(found["d/split/big-00001-of-00003.gguf"].FileCount, 3);
  EXPECT_EQ(found["d/split/big-00001-of-00003.gguf"].Path, lm + "/d/split/big-00001-of-00003.gguf");
  EXPECT_FALSE(found.contains("d/half/big-00001-of-00002.gguf"));
  EXPECT_EQ(found["org/model-GGUF/model-q4_k_m.gguf"].State, "linkable");
  EXPECT_EQ(found["org/model-GGUF/model-q4_k_m.gguf"].RuntimeKind, "llamacpp");

  EXPECT_EQ(apply(m, "link", "lmstudio-gguf", {"b/two/m.gguf"}).Results[0].Reason, "ambiguous_projector");
  EXPECT_EQ(apply(m, "link", "lmstudio-gguf", {"../x.gguf"}).Results[0].Reason, "unsupported_name");
  EXPECT_EQ(apply(m, "link", "lmstudio-gguf", {"d/half/big-00001-of-00002.gguf"}).Results[0].Reason, "source_missing");
}

TEST_F(GGUFLinks, HardLinksOnOneFileSystemAndUnlinksOwnedFolders) {
  sparse(lm + "/a/vision/model-Q4.gguf", 100);
  sparse(lm + "/a/vision/mmproj-f16.gguf", 10);
  std::string main = lm + "/a/vision/model-Q4.gguf";
  auto m = manager();
  auto r = apply(m, "link", "lmstudio-gguf", {"a/vision/model-Q4.gguf"});
  ASSERT_EQ(r.Results[0].Status, "linked") << r.Results[0].Reason;
  EXPECT_EQ(link_count(main), 2u);
  EXPECT_EQ(link_count(lm + "/a/vision/mmproj-f16.gguf"), 2u);

  auto rec = record_of("lmstudio-gguf", main);
  EXPECT_EQ(rec.LinkKinds, (std::vector<std::string>{"hardlink", "hardlink"}));
  EXPECT_EQ(rec.SourceFiles, (std::vector<std::string>{"a/vision/model-Q4.gguf", "a/vision/mmproj-f16.gguf"}));
  EXPECT_EQ(rec.TargetRuntimeModelID, "external/" + rec.Revision + "/model-Q4.gguf");
  std::string target = cache + "/llamacpp/external/" + rec.Revision;
  EXPECT_EQ(halyx::testing::read_file(target + "/.halyx-model-link.json"),
            R"({"version":1,"revision":")" + rec.Revision + R"(","targetFiles":["model-Q4.gguf","mmproj-f16.gguf"]})");
  EXPECT_EQ(candidates(m)["a/vision/model-Q4.gguf"].State, "linked");
  EXPECT_EQ(apply(m, "link", "lmstudio-gguf", {"a/vision/model-Q4.gguf"}).Results[0].Status, "unchanged");

  // A file dropped into the folder makes it foreign: nothing is removed.
  put(target + "/notes.txt", "mine");
  EXPECT_EQ(candidates(m)["a/vision/model-Q4.gguf"].Reason, "unexpected_files");
  EXPECT_EQ(apply(m, "unlink", "lmstudio-gguf", {"a/vision/model-Q4.gguf"}).Results[0].Reason, "unexpected_files");
  EXPECT_EQ(m.RemoveGGUFLink(rec.TargetRuntimeModelID).reason, "unexpected_files");
  EXPECT_EQ(halyx::testing::read_file(target + "/notes.txt"), "mine");
  fs::remove(target + "/notes.txt");

  auto gone = apply(m, "unlink", "lmstudio-gguf", {"a/vision/model-Q4.gguf"});
  EXPECT_EQ(gone.Results[0].Status, "unlinked");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(link_count(main), 1u);
  EXPECT_EQ(fs::file_size(main), 100u);
  EXPECT_EQ(apply(m, "unlink", "lmstudio-gguf", {"a/vision/model-Q4.gguf"}).Results[0].Reason, "not_linked");

  // Removal on model delete: only the record's own id, in lower-case hex.
  ASSERT_EQ(apply(m, "link", "lmstudio-gguf", {"a/vision/model-Q4.gguf"}).Linked, 1);
  EXPECT_FALSE(m.RemoveGGUFLink("external/" + std::string(40, 'A') + "/model-Q4.gguf").linked);
  EXPECT_FALSE(m.RemoveGGUFLink(rec.TargetRuntimeModelID + "/x").linked);
  EXPECT_FALSE(m.RemoveGGUFLink("external/" + rec.Revision + "/mmproj-f16.gguf").linked);
  auto removed = m.RemoveGGUFLink(rec.TargetRuntimeModelID);
  EXPECT_TRUE(removed.linked);
  EXPECT_EQ(removed.removed, 2);
  EXPECT_EQ(removed.reason, "");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(cache + "/llamacpp/halyx/model-links/" + rec.Revision + ".json"));
}

TEST_F(GGUFLinks, FallsBackToSymbolicLinksAcrossFileSystems) {
  sparse(lm + "/a/vision/model-Q4.gguf", 100);
  sparse(lm + "/a/vision/mmproj-f16.gguf", 10);
  hub_repo(kiln, "org", "m", {{"model-q4.gguf", 300}});
  int hard_links = 0;
  ops.link_file = [&](const std::string&, const std::string&) -> errs::Status {
    ++hard_links;
    return errs::fail(errs::from_errno(EXDEV, "link"));
  };
  auto m = manager();
  ASSERT_EQ(apply(m, "link", "lmstudio-gguf", {"a/vision/model-Q4.gguf"}).Linked, 1);
  auto rec = record_of("lmstudio-gguf", lm + "/a/vision/model-Q4.gguf");
  EXPECT_EQ(rec.LinkKinds, (std::vector<std::string>{"symlink", "symlink"}));
  std::string target = cache + "/llamacpp/external/" + rec.Revision;
  EXPECT_EQ(fs::read_symlink(target + "/model-Q4.gguf"), lm + "/a/vision/model-Q4.gguf");
  EXPECT_EQ(hard_links, 2);
  EXPECT_EQ(candidates(m)["a/vision/model-Q4.gguf"].State, "linked");
  // The library accepts exactly the links its records list.
  auto scan = modelstorage::scanLlamaCppModels(cache + "/llamacpp", false);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->Models.size(), 1u);
  EXPECT_EQ(scan->Models[0].RuntimeModelID, rec.TargetRuntimeModelID);
  EXPECT_EQ(scan->Models[0].MMProjPath, target + "/mmproj-f16.gguf");
  // A link the records do not vouch for is not the library's.
  link_to(lm + "/a/vision/model-Q4.gguf", cache + "/llamacpp/external/other.gguf");
  link_to(lm + "/a/vision/model-Q4.gguf", target + "/extra.gguf");
  EXPECT_EQ(modelstorage::scanLlamaCppModels(cache + "/llamacpp", false)->Models.size(), 1u);
  fs::remove(target + "/extra.gguf");

  // Hub snapshot files are links already: linked as links, no hard link tried.
  ASSERT_EQ(apply(m, "link", "quav-kiln-gguf", {"org/m/model-q4.gguf"}).Linked, 1);
  EXPECT_EQ(hard_links, 2);
  auto hub_rec = record_of("quav-kiln-gguf", kiln + "/models--org--m/snapshots/abc123/model-q4.gguf");
  EXPECT_EQ(hub_rec.LinkKinds, (std::vector<std::string>{"symlink"}));

  // Without any kind of link nothing is copied.
  ops.symlink = [](const std::string&, const std::string&) -> errs::Status { return errs::fail("no links"); };
  sparse(lm + "/z/solo.gguf", 5);
  auto none = manager();
  EXPECT_EQ(apply(none, "link", "lmstudio-gguf", {"z/solo.gguf"}).Results[0].Reason, "zero_copy_unavailable");
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_FALSE(e.path().filename().string().starts_with(".quav"));
}

TEST_F(GGUFLinks, StartUpRecoveryRemovesOnlyOwnedStaging) {
  std::string rev_a = link_revision("s", "/a.gguf");
  std::string rev_b = link_revision("s", "/b.gguf");
  std::string rev_c = link_revision("s", "/c.gguf");
  std::string owned = cache + "/.quav-gguf-link-" + rev_a;
  put(owned + "/.halyx-model-link.json", R"({"version":1,"revision":")" + rev_a + R"(","targetFiles":["a.gguf"]})");
  put(owned + "/a.gguf", "x");
  std::string foreign = cache + "/.quav-gguf-link-" + rev_b;
  put(foreign + "/.halyx-model-link.json", R"({"version":1,"revision":")" + rev_b + R"(","targetFiles":["b.gguf"]})");
  put(foreign + "/unlisted.bin", "keep");
  fs::create_directories(cache + "/.quav-gguf-link-" + rev_c);
  std::string mismatched = cache + "/.quav-gguf-link-" + std::string(40, 'e');
  put(mismatched + "/.halyx-model-link.json", R"({"version":1,"revision":")" + rev_a + R"(","targetFiles":["a.gguf"]})");
  fs::create_directories(dir.path() + "/elsewhere");
  put(dir.path() + "/elsewhere/.halyx-model-link.json", "{}");
  link_to(dir.path() + "/elsewhere", cache + "/.quav-gguf-link-" + std::string(40, 'd'));

  auto m = manager();
  ASSERT_TRUE(m.RecoverGGUFStaging());
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_FALSE(fs::exists(cache + "/.quav-gguf-link-" + rev_c));
  EXPECT_EQ(halyx::testing::read_file(foreign + "/unlisted.bin"), "keep");
  EXPECT_TRUE(fs::exists(mismatched + "/.halyx-model-link.json"));
  EXPECT_TRUE(fs::is_symlink(cache + "/.quav-gguf-link-" + std::string(40, 'd')));
  EXPECT_TRUE(fs::exists(dir.path() + "/elsewhere/.halyx-model-link.json"));
}

}  // namespace
}  // namespace halyx::modellinks::testing
