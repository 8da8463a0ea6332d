// The library health scan and the Ollama clean-up over model caches built in
// a temporary folder, with loopback fakes of the runtimes' APIs.
#include "internal/libraryhealth/libraryhealth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "internal/hashing/hashing.h"
#include "internal/providers/transport.h"
#include "internal/textfmt/textfmt.h"
#include "testing/fakemodellist/fakemodellist.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::libraryhealth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A runtime answering each path with a scripted status and body.
struct FakeRuntime : halyx::testing::FakeModelList {
  void set(const std::string& path, std::string body, int status = 200) {
    route(path, halyx::testing::raw_route(status, std::move(body)));
  }
};

// Files written by the test are as old as the test; aged ones are set back from here.
const timex::Time kNow = timex::now();

struct Cache {
  halyx::testing::TempDir dir{"halyx-health"};
  std::string root() const { return dir.path(); }

  std::string put(const std::string& rel, std::string_view content) const {
    fs::create_directories(fs::path(dir.file(rel)).parent_path());
    halyx::testing::write_file(dir.file(rel), content);
    return dir.file(rel);
  }
  // The modification time set to age before kNow (links themselves too).
  void age(const std::string& rel, std::chrono::seconds age) const {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(kNow.unix() - age.count());
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(dir.file(rel).c_str(), &st) == 0;
  }
};

std::shared_ptr<Scanner> scanner(const Cache& cache) {
  return std::make_shared<Scanner>(providers::default_provider_client(), cache.root(), [] { return kNow; });
}

domain::Service service(std::string id, std::string kind, std::string base) {
  domain::Service s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  s.BaseURL = std::move(base);
  s.State = "running";
  return s;
}

domain::Model record(std::string id, std::string provider, json::object md) {
  domain::Model m;
  m.ID = std::move(id);
  m.Name = m.ID;
  m.ProviderID = std::move(provider);
  m.IsLocal = true;
  m.Metadata = std::move(md);
  return m;
}

std::vector<std::string> issueLines(const Report& r) {
  std::vector<std::string> out;
  for (const auto& i : r.Issues) {
    out.push_back(i.Type + (i.Path.empty() ? "" : " " + i.Path) +
                  (i.ModelName.empty() ? "" : " [" + i.ModelName + "]") + " " + std::to_string(i.SizeBytes) + "/" +
                  std::to_string(i.ExpectedSizeBytes) + " " + i.SuggestedRepair);
  }
  return out;
}

TEST(LibraryHealthTest, NoServicesIsHealthy) {
  Cache cache;
  auto r = scanner(cache)->Scan(ctx::background(), {service("openai", "openai", "")}, {}, {});
  EXPECT_EQ(jsonx::encode(r), R"({"healthy":true,"issues":[],"scans":[],"scannedModels":0})");
}

TEST(LibraryHealthTest, LlamaCppLibraryOnDisk) {
  Cache cache;
  FakeRuntime llama;
  llama.set("/models", R"({"data":[]})");
  cache.put("llamacpp/big/m-00001-of-00003.gguf", "11");
  cache.put("llamacpp/big/M-00003-OF-00003.GGUF", "333");  // a later shard in another case
  cache.put("llamacpp/vis/v.gguf", "vvvv");
  cache.put("llamacpp/vis/v.mmproj.gguf", "pp");  // the record names no projector
  cache.put("llamacpp/lone.mmproj.gguf", "ppp");  // no main file beside it
  cache.put("llamacpp/sized.gguf", "12345");
  cache.put("llamacpp/notes.txt", "hello");  // stray
  cache.put("llamacpp/.hidden", "x");
  cache.put("llamacpp/dl.gguf.part", "x");
  cache.put("llamacpp/halyx/model-links/r.json", "{}");
  const std::vector<domain::Model> models = {
      record("llamacpp/big", "llamacpp",
             {{"upstreamModelId", "big/m-00001-of-00003.gguf"}, {"sourceRepository", "org/big"}}),
      record("llamacpp/vis", "llamacpp", {{"upstreamModelId", "vis/v.gguf"}, {"sizeBytes", 4}}),
      record("llamacpp/sized", "llamacpp", {{"upstreamModelId", "sized.gguf"}, {"sizeBytes", 1000.9}}),
      record("llamacpp/gone", "llamacpp", {{"upstreamModelId", "gone.gguf"}}),
  };
  auto r =
      scanner(cache)->Scan(ctx::background(), {service("llamacpp", "llamacpp", llama.base_url() + "/v1")}, models, {});
  EXPECT_FALSE(r.Healthy);
  EXPECT_EQ(r.ScannedModels, 4);
  EXPECT_EQ(issueLines(r), (std::vector<std::string>{
                               "missing_file big/m-00002-of-00003.gguf [llamacpp/big] 0/0 pull",
                               "missing_file gone.gguf [llamacpp/gone] 0/0 sync",
                               "orphan_file lone.mmproj.gguf 3/0 none",
                               "orphan_file vis/v.mmproj.gguf 2/0 sync",
                               "size_mismatch sized.gguf [llamacpp/sized] 5/1000 sync",
                               "stray_file notes.txt 5/0 none",
                           }));
  EXPECT_EQ(r.UntrackedBytes, 3 + 2 + 5);
  EXPECT_EQ(r.Scans, (std::vector<ServiceScan>{{"llamacpp", "ok"}}));
}

TEST(LibraryHealthTest, RuntimeStatuses) {
  Cache cache;
  FakeRuntime rt;
  rt.set("/models", std::string(maxProbeBodyBytes + 10, ' '));
  rt.set("/health", "not even json");
  auto stopped = service("mlx", "mlx", rt.base_url());
  stopped.State = "stopped";
  struct Case {
    domain::Service s;
    std::string want;
  } cases[] = {
      {service("llamacpp", "llamacpp", rt.base_url()), "unreachable"},  // cut at the bound: not JSON
      {service("my-llama", "llamacpp", ""), "skipped"},
      {service("mlx", "mlx", rt.base_url()), "ok"},
      {stopped, "unreachable"},
  };
  for (const auto& tc : cases) {
    auto r = scanner(cache)->Scan(ctx::background(), {tc.s}, {}, {});
    ASSERT_EQ(r.Scans.size(), 1u);
    EXPECT_EQ(r.Scans[0].Status, tc.want) << tc.s.ID;
  }
}

TEST(LibraryHealthTest, MLXHubFolders) {
  Cache cache;
  FakeRuntime rt;
  rt.set("/health", "{}");
  cache.put("mlx/huggingface/hub/models--org--kept/snapshots/abc/config.json", "{}");
  cache.put("mlx/huggingface/hub/models--org--orphan/blobs/b1", "12345");
  cache.put("mlx/huggingface/hub/models--org--orphan/snapshots/x/f", "123");
  cache.put("mlx/huggingface/hub/models--org--draft/blobs/b", "1");
  cache.put("mlx/huggingface/hub/models--mlx-community--Arch-Router-1.5B-mlx-8Bit/blobs/b", "1");
  const std::vector<domain::Model> models = {
      record("mlx/org/kept", "mlx", {{"sourceRepository", "org/kept"}, {"sourceCommit", "def"}}),
      record("mlx/org/missing", "mlx", {{"sourceRepository", "org/missing"}}),
  };
  domain::Preset preset;
  preset.Acceleration = domain::PresetAccelerationProfile{};
  preset.Acceleration->DraftModelID = "mlx/org/draft";
  auto r = scanner(cache)->Scan(ctx::background(), {service("mlx", "mlx", rt.base_url())}, models, {preset});
  EXPECT_EQ(issueLines(r), (std::vector<std::string>{
                               "missing_file models--org--kept/snapshots/def [mlx/org/kept] 0/0 pull",
                               "missing_file models--org--missing [mlx/org/missing] 0/0 pull",
                               "orphan_file models--org--orphan 8/0 sync",
                           }));
  EXPECT_EQ(r.UntrackedBytes, 8);
}

// ---- Ollama

std::string digestOf(std::string_view bytes) { return "sha256:" + hashing::sha256_hex(bytes); }
std::string blobRel(std::string_view bytes) { return "ollama/blobs/sha256-" + hashing::sha256_hex(bytes); }

struct OllamaStore {
  Cache& cache;
  // Writes a blob and returns its digest.
  std::string blob(std::string_view content) const {
    cache.put(blobRel(content), content);
    return digestOf(content);
  }
  // A manifest naming the blobs; returns its digest.
  std::string manifest(const std::string& rel, const std::vector<std::string>& layers) const {
    json::array ls;
    for (const auto& l : layers) ls.push_back(json::object{{"digest", digestOf(l)}, {"size", int64_t(l.size())}});
    std::string text = json::serialize(json::object{{"config", json::object{{"digest", ""}}}, {"layers", ls}});
    cache.put("ollama/manifests/" + rel, text);
    return digestOf(text);
  }
};

std::string tagsOf(const std::vector<std::pair<std::string, std::string>>& tags) {
  json::array models;
  for (const auto& [name, digest] : tags)
    models.push_back(json::object{{"name", name}, {"model", name}, {"digest", digest}});
  return json::serialize(json::object{{"models", models}});
}

TEST(OllamaScanTest, ListedModelsAgainstRecordsAndFiles) {
  Cache cache;
  OllamaStore store{cache};
  FakeRuntime ollama;
  store.blob("weights-1");
  store.blob("layer-2");
  const std::string d = store.manifest("registry.ollama.ai/library/llama3/latest", {"weights-1", "layer-22"});
  store.blob("old blob");
  cache.age(blobRel("old blob"), std::chrono::hours(2));
  store.blob("linked blob");
  cache.put("ollama/halyx/blob-links/sha256-" + hashing::sha256_hex("linked blob"), "");
  cache.put("ollama/halyx/other", "x");
  cache.put("ollama/metadata/x", "x");
  cache.put("ollama/stray.txt", "abc");
  cache.age("ollama/stray.txt", std::chrono::hours(2));
  ollama.set("/api/tags", tagsOf({{"llama3:latest", d.substr(7)},
                                  {"qwen", "SHA256:" + textfmt::ascii_upper(hashing::sha256_hex("x"))}}));
  const std::vector<domain::Model> models = {
      record("ollama/llama3", "ollama", {{"upstreamModelId", "llama3"}}),
      record("ollama/gone", "ollama", {{"upstreamModelId", "gone:7b"}}),
  };
  auto r = scanner(cache)->Scan(ctx::background(), {service("ollama", "ollama", ollama.base_url())}, models, {});
  EXPECT_EQ(r.Scans, (std::vector<ServiceScan>{{"ollama", "ok", true}}));
  // While a listed model lacks a file nothing is suggested for clean-up.
  std::vector<std::string> orphans = {"orphan_file " + blobRel("layer-2").substr(7) + " 7/0 none",
                                      "orphan_file " + blobRel("old blob").substr(7) + " 8/0 none"};
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(issueLines(r), (std::vector<std::string>{
                               "missing_file manifests [qwen:latest] 0/0 pull",
                               "missing_file " + blobRel("layer-22").substr(7) + " [ollama/llama3] 0/8 pull",
                               orphans[0],
                               orphans[1],
                               "record_missing_upstream [ollama/gone] 0/0 sync",
                               "stray_file stray.txt 3/0 none",
                               "upstream_not_cataloged [qwen:latest] 0/0 sync",
                           }));
}

TEST(OllamaScanTest, HostileStoresFailAndNothingIsRemoved) {
  struct Case {
    std::string name;
    std::function<std::string(Cache&, OllamaStore&)> build;  // returns the listed digest
  } cases[] = {
      {"oversized manifest",
       [](Cache& c, OllamaStore&) {
         std::string big = R"({"layers":[],"pad":")" + std::string(maxManifestBytes, 'x') + "\"}";
         c.put("ollama/manifests/registry.ollama.ai/library/m/latest", big);
         return digestOf(big);
       }},
      {"child digest mismatch",
       [](Cache& c, OllamaStore& s) {
         std::string child = R"({"layers":[]})";
         // The child's blob holds other bytes than its digest says.
         c.put(blobRel(child), R"({"layers":[ ]})");
         std::string index = json::serialize(
             json::object{{"manifests", json::array{json::object{{"digest", digestOf(child)}, {"size", 1}}}}});
         c.put("ollama/manifests/registry.ollama.ai/library/m/latest", index);
         (void)s;
         return digestOf(index);
       }},
      {"bad layer digest",
       [](Cache& c, OllamaStore&) {
         std::string m = R"({"layers":[{"digest":"sha256:xyz","size":1}]})";
         c.put("ollama/manifests/registry.ollama.ai/library/m/latest", m);
         return digestOf(m);
       }},
      {"manifest link out of the folder",
       [](Cache& c, OllamaStore& s) {
         std::string d = s.manifest("registry.ollama.ai/library/m/latest", {});
         c.put("outside/secret", "keep me");
         fs::create_directories(c.dir.file("ollama/manifests-v2/registry.ollama.ai/library/x"));
         fs::create_symlink(c.dir.file("outside/secret"),
                            c.dir.file("ollama/manifests-v2/registry.ollama.ai/library/x/latest"));
         // The walk passes over a link that leads outside; the unused blob
         // beside it must not go while a listed model lacks a blob.
         s.blob("unused");
         c.age(blobRel("unused"), std::chrono::hours(3));
         std::string broken = R"({"layers":[{"digest":")" + digestOf("absent") + R"(","size":6}]})";
         c.put("ollama/manifests/registry.ollama.ai/library/m/latest", broken);
         return digestOf(broken);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cache cache;
    OllamaStore store{cache};
    FakeRuntime ollama;
    const std::string d = tc.build(cache, store);
    ollama.set("/api/tags", tagsOf({{"m:latest", d}}));
    const auto s = service("ollama", "ollama", ollama.base_url());
    size_t files_before =
        std::distance(fs::recursive_directory_iterator(cache.root()), fs::recursive_directory_iterator());
    auto r = scanner(cache)->Scan(ctx::background(), {s}, {}, {});
    auto cleaned = scanner(cache)->RemoveUnusedFiles(ctx::background(), s);
    ASSERT_FALSE(cleaned);
    EXPECT_TRUE(errs::is(cleaned.error(), ErrCleanupScanFailed));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(cache.root()), fs::recursive_directory_iterator()),
              static_cast<ptrdiff_t>(files_before));
    if (tc.name == "manifest link out of the folder") {
      // The listed model lacks a blob: reported, and nothing may go.
      EXPECT_EQ(r.Scans[0].Status, "ok");
      EXPECT_TRUE(cache.exists("outside/secret"));
      EXPECT_TRUE(cache.exists(blobRel("unused")));
    } else {
      EXPECT_EQ(r.Scans[0].Status, "failed");
    }
  }
}

TEST(OllamaCleanupTest, UnlistedStoreGoesManifestsFirstUnlessOneIsTooYoung) {
  for (bool young : {false, true}) {
    SCOPED_TRACE(young ? "young manifest" : "all old");
    Cache cache;
    OllamaStore store{cache};
    FakeRuntime ollama;
    ollama.set("/api/tags", R"({"models":[]})");
    store.blob("a");
    store.blob("bb");
    store.manifest("registry.ollama.ai/library/m/latest", {"a"});
    store.manifest("example.com/owner/repo/q4", {"bb"});
    store.blob("fresh");  // younger than an hour: never a candidate
    cache.put("ollama/halyx/blob-links/x", "");
    for (std::string rel :
         {blobRel("a"), blobRel("bb"), std::string("ollama/manifests/registry.ollama.ai/library/m/latest"),
          std::string("ollama/manifests/example.com/owner/repo/q4")}) {
      cache.age(rel, std::chrono::hours(2));
    }
    if (young) cache.age("ollama/manifests/example.com/owner/repo/q4", std::chrono::minutes(30));
    const auto s = service("ollama", "ollama", ollama.base_url());

    auto report = scanner(cache)->Scan(ctx::background(), {s}, {}, {});
    EXPECT_EQ(report.Issues.size(), 5u);
    const int64_t manifestBytes =
        int64_t(fs::file_size(cache.dir.file("ollama/manifests/registry.ollama.ai/library/m/latest"))) +
        int64_t(fs::file_size(cache.dir.file("ollama/manifests/example.com/owner/repo/q4")));
    auto cleaned = scanner(cache)->RemoveUnusedFiles(ctx::background(), s);
    ASSERT_TRUE(cleaned) << cleaned.error().message();
    if (!young) {
      EXPECT_EQ(*cleaned, (CleanupResult{"ollama", 4, 1 + 2 + manifestBytes, 0}));
      EXPECT_FALSE(cache.exists(blobRel("a")));
      EXPECT_FALSE(cache.exists("ollama/manifests/example.com/owner/repo/q4"));
    } else {
      // The young manifest stays, and so does every blob.
      EXPECT_EQ(cleaned->RemovedFiles, 1);
      EXPECT_EQ(cleaned->SkippedFiles, 2);
      EXPECT_TRUE(cache.exists(blobRel("a")));
      EXPECT_TRUE(cache.exists(blobRel("bb")));
      EXPECT_TRUE(cache.exists("ollama/manifests/example.com/owner/repo/q4"));
      EXPECT_FALSE(cache.exists("ollama/manifests/registry.ollama.ai/library/m/latest"));
    }
    EXPECT_TRUE(cache.exists(blobRel("fresh")));
    EXPECT_TRUE(cache.exists("ollama/halyx/blob-links/x"));
  }
}

TEST(OllamaCleanupTest, ATagListThatChangesDuringTheRunKeepsEveryBlob) {
  Cache cache;
  OllamaStore store{cache};
  store.blob("a");
  store.manifest("registry.ollama.ai/library/m/latest", {"a"});
  cache.age(blobRel("a"), std::chrono::hours(2));
  cache.age("ollama/manifests/registry.ollama.ai/library/m/latest", std::chrono::hours(2));
  // The runtime gains a model between the run's first look and its blob pass.
  std::atomic<int> asked{0};
  halyx::testing::FakeModelList ollama;
  halyx::testing::ModelListRoute tags;
  tags.kind = halyx::testing::ModelListRoute::Kind::Handler;
  tags.handler = [&asked](http::ResponseWriter& w, http::Request&) {
    w.write_header(200);
    (void)w.write(++asked == 1 ? std::string(R"({"models":[]})")
                               : tagsOf({{"new:latest", digestOf("new manifest")}}));
  };
  ollama.route("/api/tags", tags);
  auto cleaned = scanner(cache)->RemoveUnusedFiles(ctx::background(), service("ollama", "ollama", ollama.base_url()));
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_EQ(cleaned->RemovedFiles, 1);
  EXPECT_EQ(cleaned->SkippedFiles, 1);
  EXPECT_TRUE(cache.exists(blobRel("a")));
  EXPECT_EQ(asked.load(), 2);
}

TEST(OllamaCleanupTest, RefusalsTellTheirCause) {
  Cache cache;
  FakeRuntime ollama;
  ollama.set("/api/tags", R"({"models":[]})");
  auto external = service("ollama", "ollama", ollama.base_url());
  external.Metadata["runtimeOwnership"] = "external";
  auto dead = service("ollama", "ollama", "http://127.0.0.1:" + std::to_string(halyx::testing::unused_loopback_port()));
  struct Case {
    std::string name;
    domain::Service s;
    const errs::Error* want;
  } cases[] = {
      {"llama.cpp", service("llamacpp", "llamacpp", ollama.base_url()), &ErrCleanupUnsupported},
      {"external", external, &ErrCleanupUnsupported},
      {"stopped", dead, &ErrCleanupUnreachable},
  };
  for (const auto& tc : cases) {
    auto r = scanner(cache)->RemoveUnusedFiles(ctx::background(), tc.s);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(errs::is(r.error(), *tc.want)) << tc.name;
  }
  EXPECT_TRUE(errs::is(
      Scanner(nullptr, "").RemoveUnusedFiles(ctx::background(), service("ollama", "ollama", ollama.base_url())).error(),
      ErrCleanupUnsupported));
}

TEST(OllamaNamesTest, ManifestNamesAndDigests) {
  EXPECT_EQ(ollamaManifestName("manifests/registry.ollama.ai/library/llama3/latest"), "llama3:latest");
  EXPECT_EQ(ollamaManifestName("manifests-v2/ollama.com/library/llama3/8b"), "llama3:8b");
  EXPECT_EQ(ollamaManifestName("manifests/registry.ollama.ai/owner/m/q4"), "owner/m:q4");
  EXPECT_EQ(ollamaManifestName("manifests/other-host/owner/repo/q4"), "other-host/owner/repo:q4");
  EXPECT_EQ(ollamaManifestName("manifests/host/m/latest"), "");
  EXPECT_EQ(ollamaManifestName("blobs/x/y/z/w"), "");
  const std::string hex(64, 'a');
  EXPECT_EQ(validOllamaDigest(" SHA256:" + textfmt::ascii_upper(hex)), "sha256:" + hex);
  EXPECT_EQ(validOllamaDigest(hex), "sha256:" + hex);
  EXPECT_EQ(validOllamaDigest("sha256:" + hex.substr(1)), "");
  EXPECT_EQ(normalizeOllamaModelReference("host:5000/llama3"), "host:5000/llama3:latest");
}

}  // namespace
}  // namespace halyx::libraryhealth
