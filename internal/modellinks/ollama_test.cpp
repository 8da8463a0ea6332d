#include "internal/modellinks/ollama.h"

#include "internal/hashing/hashing.h"
#include "internal/modellinks/testdata_test.h"

namespace halyx::modellinks::testing {
namespace {

std::string hex_of(char ch) { return std::string(64, ch); }

// An Ollama store: one manifest per model, blobs as sparse files.
struct OllamaStoreFixture {
  std::string root;
  std::string manifest(const std::string& model, const std::vector<std::pair<std::string, off_t>>& blobs) {
    auto rel = ollama_manifest_path_for_reference(model);
    EXPECT_TRUE(rel) << model;
    std::string layers;
    for (size_t i = 1; i < blobs.size(); ++i)
      layers += fmt::format(R"({}{{"digest":"sha256:{}","size":{}}})", i > 1 ? "," : "", blobs[i].first,
                            blobs[i].second);
    std::string body = fmt::format(R"({{"schemaVersion":2,"config":{{"digest":"sha256:{}","size":{}}},"layers":[{}]}})",
                                   blobs[0].first, blobs[0].second, layers);
    put(root + "/" + *rel, body);
    for (const auto& [hex, size] : blobs)
      if (!fs::exists(root + "/blobs/sha256-" + hex)) sparse(root + "/blobs/sha256-" + hex, size);
    return root + "/" + *rel;
  }
};

TEST(OllamaNames, ReferencesAndManifestPaths) {
  const std::string H(OllamaDefaultRegistryHost);
  EXPECT_EQ(ollama_manifest_path_for_reference(" llama3:8b "), "manifests/" + H + "/library/llama3/8b");
  EXPECT_EQ(ollama_manifest_path_for_reference("team/m:t"), "manifests/" + H + "/team/m/t");
  EXPECT_EQ(ollama_manifest_path_for_reference("a/b/c/d:t"), "manifests/a/b/c/d/t");
  EXPECT_EQ(ollama_manifest_path_for_reference("localhost:5000/team/m:t"), "manifests/localhost:5000/team/m/t");
  EXPECT_EQ(ollama_manifest_path_for_reference(std::string(255, 'm') + ":t").has_value(), true);
  for (std::string bad : std::vector<std::string>{"llama3", "llama3:", ":8b", "team/.hidden:t", "m:a b", "a:b/c", "../x:t", "team/m\\x:t",
                          std::string(256, 'm') + ":t", "team/m:t:u/x", std::string("m\0x:t", 5)})
    EXPECT_FALSE(ollama_manifest_path_for_reference(bad)) << bad;

  EXPECT_EQ(ollama_reference_from_manifest_path("manifests/" + H + "/library/qwen3/4b"), "qwen3:4b");
  EXPECT_EQ(ollama_reference_from_manifest_path("manifests/" + H + "/team/m/t"), "team/m:t");
  EXPECT_EQ(ollama_reference_from_manifest_path("manifests/registry.example:5000/team/m/t"),
            "registry.example:5000/team/m:t");
  EXPECT_EQ(ollama_reference_from_manifest_path("manifests/h/team/m/t"), "h/team/m:t");
  EXPECT_FALSE(ollama_reference_from_manifest_path("manifests/h/m/t"));
  EXPECT_FALSE(ollama_reference_from_manifest_path("manifests/h/team/../t"));

  EXPECT_TRUE(valid_ollama_digest("sha256:" + hex_of('a')));
  EXPECT_FALSE(valid_ollama_digest("sha256:" + hex_of('A')));
  EXPECT_FALSE(valid_ollama_blob_relative_path("blobs/sha256-" + hex_of('a') + "/x"));
  EXPECT_EQ(ollama_record_name("m:t"),
            hashing::sha256_hex(std::string("quav-halyx-ollama-link\0m:t", 26)) + ".json");
}

struct OllamaLinks : ::testing::Test {
  TempDir dir;
  std::string cache = dir.path() + "/cache";
  OllamaStoreFixture src{dir.path() + "/ollama"};
  std::string store = cache + "/ollama";
  FileOps ops = os_file_ops();

  Manager manager() {
    fs::create_directories(cache);
    return Manager(ManagerOptions{.CacheRoot = cache,
                                  .Specs = {{"ollama", "Ollama", src.root, "ollama", "ollama", "ollama"},
                                            {"quav-kiln-ollama", "", dir.path() + "/kiln", "ollama", "ollama", ""}},
                                  .Ops = ops});
  }
  ApplyResponse apply(Manager& m, std::string action, std::string source, std::vector<std::string> repos) {
    return m.Apply(ctx::background(), ApplyRequest{std::move(action), std::move(source), std::move(repos)});
  }
  std::map<std::string, Candidate> candidates(Manager& m) {
    std::map<std::string, Candidate> out;
    for (const auto& c : m.Discover(ctx::background()).Candidates) out[c.SourceID + " " + c.Repository] = c;
    return out;
  }
};

TEST_F(OllamaLinks, SharedBlobsSurviveUnlinkingOneModel) {
  std::string shared = hex_of('1');
  src.manifest("first:t", {{hex_of('a'), 10}, {shared, 4096}});
  src.manifest("team/second:t", {{hex_of('b'), 10}, {shared, 4096}, {shared, 4096}});
  // A source blob that is a relative link is linked by what it points at.
  fs::rename(src.root + "/blobs/sha256-" + hex_of('a'), src.root + "/data-a");
  fs::create_symlink("../data-a", src.root + "/blobs/sha256-" + hex_of('a'));
  auto m = manager();
  auto r = apply(m, "link", "ollama", {"team/second:t", "first:t"});
  ASSERT_EQ(r.Linked, 2) << r.Results[0].Reason << r.Results[1].Reason;
  std::string blob = store + "/blobs/sha256-" + shared;
  // Source blob, marker and the cache's blob are one file.
  EXPECT_EQ(link_count(src.root + "/blobs/sha256-" + shared), 3u);
  EXPECT_FALSE(fs::is_symlink(store + "/blobs/sha256-" + hex_of('a')));
  EXPECT_EQ(link_count(src.root + "/data-a"), 3u);
  auto found = candidates(m);
  EXPECT_EQ(found["ollama first:t"].State, "linked");
  EXPECT_EQ(found["ollama team/second:t"].FileCount, 3);
  EXPECT_EQ(found["ollama team/second:t"].SizeBytes, 4106);
  EXPECT_EQ(apply(m, "link", "ollama", {"first:t"}).Results[0].Status, "unchanged");

  auto gone = apply(m, "unlink", "ollama", {"first:t"});
  ASSERT_EQ(gone.Results[0].Status, "unlinked") << gone.Results[0].Reason;
  EXPECT_TRUE(fs::exists(blob));
  EXPECT_EQ(fs::file_size(blob), 4096u);
  EXPECT_EQ(candidates(m)["ollama team/second:t"].State, "linked");
  EXPECT_FALSE(fs::exists(store + "/manifests/" + std::string(OllamaDefaultRegistryHost) + "/library"));
  EXPECT_EQ(apply(m, "unlink", "ollama", {"team/second:t"}).Unlinked, 1);
  EXPECT_TRUE(fs::exists(blob));
  EXPECT_TRUE(fs::is_empty(store + "/manifests"));
  EXPECT_EQ(fs::file_size(src.root + "/blobs/sha256-" + shared), 4096u);
  EXPECT_EQ(apply(m, "unlink", "ollama", {"first:t"}).Results[0].Reason, "not_linked");
}

TEST_F(OllamaLinks, DiscoveryStatesAndRefusedManifests) {
  src.manifest("ok:t", {{hex_of('a'), 10}, {hex_of('b'), 20}});
  std::string upper = src.manifest("upper:t", {{hex_of('c'), 10}});
  put(upper, R"({"config":{"digest":"sha256:)" + hex_of('C') + R"(","size":10}})");
  src.manifest("short:t", {{hex_of('d'), 10}});
  put(src.root + "/blobs/sha256-" + hex_of('d'), "tiny");
  std::string big = src.manifest("big:t", {{hex_of('e'), 10}});
  std::string body = halyx::testing::read_file(big);
  put(big, body + std::string(MaxOllamaManifestBytes - body.size(), ' '));
  std::string over = src.manifest("over:t", {{hex_of('e'), 10}});
  put(over, body + std::string(MaxOllamaManifestBytes - body.size() + 1, ' '));
  src.manifest("present:t", {{hex_of('f'), 10}});
  put(store + "/" + *ollama_manifest_path_for_reference("present:t"), "{}");

  auto m = manager();
  auto found = candidates(m);
  EXPECT_EQ(found["ollama ok:t"].State, "linkable");
  EXPECT_EQ(found["ollama ok:t"].FileCount, 3);
  EXPECT_EQ(found["ollama upper:t"].Reason, "invalid_manifest");
  EXPECT_EQ(found["ollama upper:t"].FileCount, 1);
  EXPECT_EQ(found["ollama short:t"].Reason, "missing_blob");
  EXPECT_EQ(found["ollama big:t"].State, "linkable");
  EXPECT_EQ(found["ollama over:t"].Reason, "invalid_manifest");
  EXPECT_EQ(found["ollama present:t"].Reason, "already_in_library");
  EXPECT_EQ(apply(m, "link", "ollama", {"upper:t"}).Results[0].Reason, "invalid_manifest");
  EXPECT_EQ(apply(m, "link", "ollama", {"present:t"}).Results[0].Reason, "already_in_library");
  EXPECT_EQ(apply(m, "link", "ollama", {"llama3"}).Results[0].Reason, "unsupported_name");
  EXPECT_FALSE(fs::exists(store + "/blobs"));

  // A link whose source manifest goes, then whose cache manifest goes.
  ASSERT_EQ(apply(m, "link", "ollama", {"ok:t"}).Linked, 1);
  EXPECT_EQ(candidates(m)["quav-kiln-ollama ok:t"].State, "");
  fs::remove(src.root + "/" + *ollama_manifest_path_for_reference("ok:t"));
  EXPECT_EQ(candidates(m)["ollama ok:t"].Reason, "source_missing");
  fs::remove(store + "/" + *ollama_manifest_path_for_reference("ok:t"));
  EXPECT_EQ(candidates(m)["ollama ok:t"].Reason, "incomplete_link");
  EXPECT_EQ(apply(m, "unlink", "ollama", {"ok:t"}).Results[0].Status, "unlinked");
}

TEST_F(OllamaLinks, AcrossFileSystemsAndReplacedManifests) {
  ops.link_blob = [](const std::string&, const std::string&) -> errs::Status {
    return errs::fail(errs::from_errno(EXDEV, "link"));
  };
  src.manifest("m:t", {{hex_of('a'), 10}, {hex_of('b'), 30}});
  auto m = manager();
  ASSERT_EQ(apply(m, "link", "ollama", {"m:t"}).Linked, 1);
  std::string marker = store + "/halyx/blob-links/sha256-" + hex_of('b');
  EXPECT_EQ(fs::read_symlink(marker), src.root + "/blobs/sha256-" + hex_of('b'));
  EXPECT_EQ(fs::read_symlink(store + "/blobs/sha256-" + hex_of('b')), marker);
  EXPECT_EQ(fs::file_size(store + "/blobs/sha256-" + hex_of('b')), 30u);

  // Ollama pulled the model again: the manifest differs; only the record goes.
  std::string target = store + "/" + *ollama_manifest_path_for_reference("m:t");
  put(target, R"({"config":{"digest":"sha256:)" + hex_of('a') + R"(","size":10}})");
  EXPECT_EQ(candidates(m)["ollama m:t"].Reason, "unexpected_files");
  Manager deleter(ManagerOptions{.CacheRoot = cache});
  auto removed = deleter.RemoveOllamaLink("m:t");
  EXPECT_TRUE(removed.linked);
  EXPECT_TRUE(removed.replaced);
  EXPECT_EQ(removed.reason, "");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(marker));
  EXPECT_FALSE(deleter.RemoveOllamaLink("m:t").linked);
}

}  // namespace
}  // namespace halyx::modellinks::testing
