// The MLX model cache on a real folder: the name rules that keep every path
// inside it, the manifests and partial-cache records as they lie on disk, the
// two scans, the capability marks and the delete run through the executor.
#include "internal/modelactions/mlx_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/hashing/hashing.h"
#include "internal/modelactions/executor.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
// Named, not anonymous: the test sources are compiled together.
namespace mlx_cache_test {

namespace json = boost::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";

std::string message_of(const errs::Error& err) {
  if (const auto* ae = errs::as<ActionError>(err)) return std::string(ae->Code) + " " + ae->Message;
  return err.message();
}

void put(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A safetensors file holding only a header naming the tensors.
std::string safetensors(const std::vector<std::string>& names) {
  json::object header;
  for (const auto& n : names) header[n] = json::object{{"dtype", "F16"}, {"shape", json::array{1}}};
  std::string h = json::serialize(header);
  std::string out(8, '\0');
  uint64_t n = h.size();
  std::memcpy(out.data(), &n, 8);
  return out + h;
}

std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

domain::Service mlx_service() {
  domain::Service s;
  s.ID = "mlx";
  s.Kind = std::string(domain::ProviderKindMLX);
  return s;
}

class MLXCacheTest : public ::testing::Test {
 protected:
  std::string snapshot(const std::string& repo, const std::string& commit) {
    return hub() + "/" + mlxRepositoryDirName(repo) + "/snapshots/" + commit;
  }
  std::string hub() { return dir.path() + "/mlx/huggingface/hub"; }
  // A complete snapshot: configuration and weights.
  void place(const std::string& repo, const std::string& commit, std::string_view config = R"({"model_type":"qwen3"})") {
    put(snapshot(repo, commit) + "/config.json", config);
    put(snapshot(repo, commit) + "/model.safetensors", safetensors({"model.embed_tokens.weight"}));
  }
  halyx::testing::TempDir dir{"halyx-mlx-cache"};
  domain::Service service = mlx_service();
};

TEST(MLXCacheNames, RulesKeepEveryPathInsideTheCache) {
  struct Case {
    std::string kind, text, want;  // want: clean text, or the error
  };
  const std::vector<Case> cases = {
      {"repo", " owner/name ", "owner/name"},
      {"repo", "owner/group/name", "owner/group/name"},
      {"repo", "name", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository must include owner and repository."},
      {"repo", "owner/..", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository is invalid."},
      {"repo", "../owner", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository is invalid."},
      {"repo", "owner//name", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository is invalid."},
      {"repo", "https://x/y", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository is invalid."},
      {"repo", "owner/na me", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository is invalid."},
      {"repo", "owner\\name", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository is invalid."},
      {"rev", "v1.2.3", "v1.2.3"},
      {"rev", "refs/pr/1", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face revision is invalid."},
      {"rev", "-main", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face revision is invalid."},
      {"rev", "..", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face revision is invalid."},
      {"rev", ".", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face revision is invalid."},
      {"rev", "", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face revision is invalid."},
      {"file", "sub dir/model.safetensors", "sub dir/model.safetensors"},
      {"file", "/etc/passwd", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face file is invalid."},
      {"file", "a//b", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face file is invalid."},
      {"file", "a/../../b", "MODEL_ACTION_UNSUPPORTED MLX Hugging Face file is invalid."},
  };
  for (const auto& c : cases) {
    errs::Result<std::string> got = c.kind == "repo" ? cleanMLXHuggingFacePath("repository", c.text)
                                    : c.kind == "rev" ? cleanMLXHuggingFaceRevision(c.text)
                                                      : cleanMLXSnapshotFile(c.text);
    EXPECT_EQ(got ? *got : message_of(got.error()), c.want) << c.kind << " " << c.text;
  }
}

TEST(MLXCacheNames, LayoutAndRuntimeNames) {
  auto manifest = mlxCacheManifestPath("/cache", "owner/name", kCommit);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, "/cache/mlx/halyx/mlx-manifests/models--owner--name/" + kCommit + ".json");
  EXPECT_EQ(*mlxPartialCachePath("/cache", "owner/name", kCommit),
            "/cache/mlx/halyx/mlx-manifests/models--owner--name/" + kCommit + ".files");
  EXPECT_EQ(*mlxSnapshotDir("/cache", "a/b/c", kCommit), "/cache/mlx/huggingface/hub/models--a--b--c/snapshots/" + kCommit);
  // A commit of ".." would name the repository folder itself.
  EXPECT_FALSE(mlxSnapshotDir("/cache", "owner/name", ".."));
  for (auto root : {"", "  "}) {
    EXPECT_EQ(message_of(mlxHubCacheRoot(root).error()),
              "MODEL_ACTION_UNSUPPORTED MLX model cache directory is not configured.");
    EXPECT_EQ(mlxCacheManifestRoot(root), "");
    EXPECT_FALSE(mlxCacheManifestPath(root, "owner/name", kCommit));
  }
  EXPECT_THAT(mlxRuntimeModelNameCandidates(" owner/name "), ElementsAre("owner/name", "owner--name"));
  EXPECT_EQ(mlxDefaultRuntimeModelName("owner/name"), "owner--name");
  EXPECT_EQ(mlxDefaultRuntimeModelName("single"), "single");
}

TEST_F(MLXCacheTest, ManifestIsWrittenInOrderPrivatelyAndReadBackIntoARecord) {
  huggingFaceModelInfo info;
  info.ID = "owner/name";
  info.SHA = kCommit;
  info.License = "apache-2.0";
  info.Siblings = {
      {.RFilename = "weights<1>.safetensors", .BlobID = std::string(40, 'b'), .Size = 10,
       .LFS = huggingFaceLFSFile{std::string(64, 'A')}},
      {.RFilename = "config.json", .BlobID = std::string(40, 'C'), .Size = 2, .LFS = std::nullopt},
      {.RFilename = "README.md", .BlobID = "short", .Size = 1, .LFS = std::nullopt},
  };
  ASSERT_TRUE(writeMLXCacheManifest(dir.path(), {"owner/name", "main"}, info, "mlx/owner/name", " owner--name ", 2, 12));
  const std::string path = *mlxCacheManifestPath(dir.path(), "owner/name", kCommit);
  const std::string text = halyx::testing::read_file(path);
  const std::string files_json = R"([{"path":"config.json","digest":"git-sha1:)" + std::string(40, 'c') +
                                 R"("},{"path":"weights\u003c1\u003e.safetensors","digest":"sha256:)" +
                                 std::string(64, 'a') + R"("}])";
  const auto created = json::parse(text).as_object().at("createdAt").as_string();
  EXPECT_EQ(text, "{\n  \"version\": 2,\n  \"modelId\": \"mlx/owner/name\",\n  \"runtimeName\": \"owner--name\",\n"
                  "  \"repository\": \"owner/name\",\n  \"revision\": \"main\",\n  \"commit\": \"" + kCommit + "\",\n"
                  "  \"license\": \"apache-2.0\",\n  \"licenseVerified\": true,\n  \"files\": [\n    {\n"
                  "      \"path\": \"config.json\",\n      \"digest\": \"git-sha1:" + std::string(40, 'c') + "\"\n    },\n"
                  "    {\n      \"path\": \"weights\\u003c1\\u003e.safetensors\",\n      \"digest\": \"sha256:" +
                  std::string(64, 'a') + "\"\n    }\n  ],\n  \"fileCount\": 2,\n  \"downloadedBytes\": 12,\n"
                  "  \"createdAt\": \"" + std::string(created) + "\"\n}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(fs::path(path).parent_path()), 0700u);
  EXPECT_TRUE(mlxCacheManifestExists(dir.path(), "owner/name", kCommit));

  auto scan = scanMLXCachedModels(ctx::background(), dir.path(), service);
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(scan->Models.size(), 1u);
  const auto& m = scan->Models[0];
  EXPECT_EQ(m.ID, "mlx/owner/name");
  EXPECT_EQ(m.Name, "name");
  EXPECT_EQ(text_of(m.Metadata.at("runtimeName")), "owner--name");
  EXPECT_EQ(text_of(m.Metadata.at("sourceCommit")), kCommit);
  EXPECT_EQ(text_of(m.Metadata.at("license")), "apache-2.0");
  EXPECT_EQ(text_of(m.Metadata.at("cacheOwnership")), "halyx");
  EXPECT_EQ(json::serialize(m.Metadata.at("sourceFiles")), json::serialize(json::parse(files_json)));
  EXPECT_EQ(text_of(m.Metadata.at("sourceManifestDigest")), "sha256:" + hashing::sha256_hex(files_json));
}

TEST_F(MLXCacheTest, ManifestScanSkipsWhatItCannotTrust) {
  const std::string root = dir.path() + "/mlx/halyx/mlx-manifests";
  auto manifest = [&](std::string_view repo, std::string_view extra) {
    return fmt::format(R"({{"version":2,"modelId":"mlx/{0}","repository":"{0}","revision":"main","commit":"{1}",)"
                       R"("fileCount":1,"downloadedBytes":1,"createdAt":"x"{2}}})",
                       repo, kCommit, extra);
  };
  put(root + "/models--a--good/" + kCommit + ".json", manifest("a/good", R"(,"license":"mit","licenseVerified":false)"));
  put(root + "/models--a--v3/" + kCommit + ".json",
      R"({"version":3,"modelId":"mlx/a/v3","repository":"a/v3","commit":")" + kCommit + "\"}");
  put(root + "/models--a--nocommit/x.json", R"({"version":2,"modelId":"mlx/a/n","repository":"a/n"})");
  put(root + "/models--a--home/" + kCommit + ".json", manifest("a/home", R"(,"runtimeName":"~/models/x")"));
  put(root + "/models--a--escape/" + kCommit + ".json",
      R"({"version":1,"modelId":"mlx/a/e","repository":"a/e","commit":".."})");
  put(root + "/models--a--badid/" + kCommit + ".json",
      R"({"version":1,"modelId":"no spaces allowed","repository":"a/b","commit":")" + kCommit + "\"}");
  put(root + "/models--a--good/" + kCommit + ".files", "not json");
  auto scan = scanMLXCachedModels(ctx::background(), dir.path(), service);
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_EQ(scan->Models.size(), 1u);
  EXPECT_EQ(scan->Skipped, 5);
  EXPECT_EQ(text_of(scan->Models[0].Metadata.at("runtimeName")), "a--good");
  EXPECT_FALSE(scan->Models[0].Metadata.contains("license"));

  // No manifest folder at all, or no root: nothing and no error.
  EXPECT_TRUE(scanMLXCachedModels(ctx::background(), dir.path() + "/elsewhere", service)->Models.empty());
  EXPECT_TRUE(scanMLXCachedModels(ctx::background(), "", service)->Models.empty());
}

TEST_F(MLXCacheTest, ExistingSnapshotsAreListedWithTheirOwnership) {
  // Reached through refs/main, beside a second snapshot.
  place("org/main", kCommit);
  place("org/main", kOther);
  put(hub() + "/models--org--main/refs/main", kCommit);
  // The only snapshot folder; three-part repository; a weight slice this service pulled.
  place("a/b/c", kOther);
  ASSERT_TRUE(writeMLXPartialCacheRecord(dir.path(), {"a/b/c", "main"}, kOther, {}, {"model.safetensors"}));
  // Two snapshots and no reference.
  place("org/two", kCommit);
  place("org/two", kOther);
  // No configuration.
  put(snapshot("org/noconfig", kCommit) + "/model.safetensors", "x");
  // Files linked from elsewhere are fine; a link to a folder is not.
  place("org/linked", kCommit);
  put(dir.path() + "/elsewhere/weights.safetensors", "w");
  fs::create_symlink(dir.path() + "/elsewhere/weights.safetensors", snapshot("org/linked", kCommit) + "/w.safetensors");
  place("org/dirlink", kCommit);
  fs::create_directory_symlink(dir.path() + "/elsewhere", snapshot("org/dirlink", kCommit) + "/sub");
  // Not a repository folder at all.
  put(hub() + "/version.txt", "1");

  auto scan = scanMLXExistingCacheModels(ctx::background(), dir.path(), service);
  ASSERT_TRUE(scan) << scan.error().message();
  std::vector<std::string> got;
  for (const auto& m : scan->Models) {
    got.push_back(m.ID + " " + std::string(m.Metadata.at("sourceRevision").as_string()) + " " +
                  std::string(m.Metadata.at("cacheOwnership").as_string()) + " " +
                  std::to_string(m.Metadata.at("cacheFileCount").as_int64()));
  }
  EXPECT_THAT(got, ElementsAre("mlx/a/b/c  halyx 2", "mlx/org/linked  external 3", "mlx/org/main main external 2"));
  EXPECT_EQ(scan->Skipped, 3);
  EXPECT_EQ(text_of(scan->Models[2].Metadata.at("sourceCommit")), kCommit);
  EXPECT_EQ(text_of(scan->Models[2].Metadata.at("runtimeName")), "org--main");

  auto [cancelled, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_FALSE(scanMLXExistingCacheModels(cancelled, dir.path(), service));
}

TEST_F(MLXCacheTest, PartialRecordKeepsTheSortedUnionOfOneCommit) {
  ASSERT_TRUE(writeMLXPartialCacheRecord(dir.path(), {"org/m", "main"}, kCommit, {}, {"b.safetensors"}));
  auto first = readMLXPartialCachedFiles(dir.path(), "org/m", kCommit);
  ASSERT_TRUE(first);
  ASSERT_TRUE(writeMLXPartialCacheRecord(dir.path(), {"org/m", "main"}, kCommit, *first,
                                         {"c.safetensors", "a.safetensors", "b.safetensors"}));
  const std::string path = *mlxPartialCachePath(dir.path(), "org/m", kCommit);
  EXPECT_EQ(halyx::testing::read_file(path), "{\n  \"version\": 1,\n  \"repository\": \"org/m\",\n  \"commit\": \"" +
                                                 kCommit + "\",\n  \"files\": [\n    \"a.safetensors\",\n"
                                                 "    \"b.safetensors\",\n    \"c.safetensors\"\n  ]\n}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // A record of another commit under this name reads as none.
  fs::copy_file(path, *mlxPartialCachePath(dir.path(), "org/m", kOther));
  EXPECT_FALSE(readMLXPartialCachedFiles(dir.path(), "org/m", kOther));
  removeMLXPartialCacheRecord(dir.path(), "org/m", kCommit);
  EXPECT_FALSE(readMLXPartialCachedFiles(dir.path(), "org/m", kCommit));
  // A bad name writes nothing.
  EXPECT_FALSE(writeMLXPartialCacheRecord(dir.path(), {"org/m", "main"}, "..", {}, {"x"}));
}

TEST_F(MLXCacheTest, SnapshotMarks) {
  struct Case {
    std::string name, repo;
    std::vector<std::pair<std::string, std::string>> files;
    std::string families, metadata;
  };
  const std::string index_lang = R"({"weight_map":{"model.layers.0.weight":"model.safetensors"}})";
  const std::string index_vision = R"({"weight_map":{"model.visual.blocks.0":"model.safetensors"}})";
  const std::string qwen = R"({"model_type":"qwen3_5","text_config":{"max_position_embeddings":32768}})";
  const std::string draft = R"({"model_type":"qwen3","architectures":["DFlashDraftModel"]})";
  const std::vector<Case> cases = {
      {"joint head", "o/m",
       {{"joint_head.safetensors", "x"}, {"joint_head_config.json", "{}"}, {"model.safetensors.index.json", index_lang}},
       R"(["evaluation.systemone"])", R"({"contextTokens":16384})"},
      {"joint head with vision", "o/m",
       {{"joint_head.safetensors", "x"}, {"joint_head_config.json", "{}"}, {"model.safetensors.index.json", index_vision}},
       R"(["evaluation.systemone"])", R"({"vision":true,"contextTokens":16384})"},
      {"joint head, vision from the weights header", "o/m",
       {{"joint_head.safetensors", "x"}, {"joint_head_config.json", "{}"},
        {"model.safetensors", safetensors({"vision_tower.patch"})}},
       R"(["evaluation.systemone"])", R"({"vision":true,"contextTokens":16384})"},
      {"one joint-head file", "o/m", {{"joint_head.safetensors", "x"}}, "", ""},
      {"qwen3_5 named openjev", "o/OpenJEV-1", {{"config.json", qwen}}, R"(["evaluation.systemone"])",
       R"({"vision":true,"contextTokens":32768})"},
      {"qwen3_5 with helper", "o/m", {{"config.json", R"({"model_type":"qwen3_5"})"}, {"helper/shim.py", ""}},
       R"(["evaluation.systemone"])", R"({"vision":true})"},
      {"qwen3_5 plain", "o/m", {{"config.json", qwen}}, "", ""},
      {"draft that looks like a decision model", "o/m",
       {{"joint_head.safetensors", "x"}, {"joint_head_config.json", "{}"}, {"config.json", draft}}, "[]",
       R"({"contextTokens":16384})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string snap = dir.file("marks" + std::to_string(i));
    for (const auto& [name, content] : c.files) put(snap + "/" + name, content);
    domain::Model m;
    m.EndpointFamilies = {"openai.chat"};
    markMLXDecisionSnapshot(m, snap, c.repo);
    markMLXSpeculativeDraftSnapshot(m, snap);
    const std::string families = json::serialize(json::value_from(m.EndpointFamilies));
    if (c.families.empty()) {
      EXPECT_EQ(families, R"(["openai.chat"])") << c.name;
      EXPECT_FALSE(m.Metadata.contains("decision")) << c.name;
      continue;
    }
    EXPECT_EQ(families, c.families) << c.name;
    ASSERT_TRUE(m.Metadata.contains("decision")) << c.name;
    EXPECT_EQ(json::serialize(m.Metadata.at("decision")), c.metadata) << c.name;
    EXPECT_EQ(m.Metadata.contains("speculativeDraft"), c.families == "[]") << c.name;
  }
}

class MLXDeleteTest : public MLXCacheTest {
 protected:
  void SetUp() override {
    saved = hostFacts();
    hostFacts() = HostFacts{"darwin", "arm64", [] { return std::string("26.1"); }};
    executor->SetModelCacheDir(dir.path());
  }
  void TearDown() override { hostFacts() = saved; }
  domain::Model record(std::string_view repo, std::string_view commit, std::string_view revision) {
    huggingFaceModelInfo info;
    info.ID = std::string(repo);
    info.SHA = std::string(commit);
    return mlxManagedModelWithRuntimeName("mlx/" + std::string(repo), "", repo, revision, 2, service, info, 10);
  }
  errs::Result<ActionResult> remove(const domain::Model& m) {
    ActionOptions o;
    o.ModelRecord = m;
    return executor->Execute(ctx::background(), service, "delete", o);
  }
  HostFacts saved;
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});
};

TEST_F(MLXDeleteTest, RemovesOneCommitWithItsRecordsAndLeavesTheOther) {
  place("org/m", kCommit);
  place("org/m", kOther);
  put(hub() + "/models--org--m/refs/main", kCommit);
  put(hub() + "/models--org--m/refs/v2", kOther);
  huggingFaceModelInfo info;
  info.SHA = kCommit;
  ASSERT_TRUE(writeMLXCacheManifest(dir.path(), {"org/m", "main"}, info, "mlx/org/m", "", 2, 10));
  ASSERT_TRUE(writeMLXPartialCacheRecord(dir.path(), {"org/m", "main"}, kCommit, {}, {"model.safetensors"}));

  auto done = remove(record("org/m", kCommit, "main"));
  ASSERT_TRUE(done) << message_of(done.error());
  EXPECT_EQ(done->DeleteModelID, "mlx/org/m");
  EXPECT_EQ(json::serialize(done->Details),
            R"({"model":"org/m","modelId":"mlx/org/m","modelSource":"huggingface","removedFile":true,"serviceId":"mlx"})");
  EXPECT_FALSE(fs::exists(snapshot("org/m", kCommit)));
  EXPECT_FALSE(fs::exists(hub() + "/models--org--m/refs/main"));
  EXPECT_FALSE(mlxCacheManifestExists(dir.path(), "org/m", kCommit));
  EXPECT_FALSE(fs::exists(*mlxPartialCachePath(dir.path(), "org/m", kCommit)));
  EXPECT_TRUE(fs::exists(snapshot("org/m", kOther) + "/model.safetensors"));
  EXPECT_TRUE(fs::exists(hub() + "/models--org--m/refs/v2"));

  // A slice without a manifest and without a revision goes the same way.
  auto slice = remove(record("org/m", kOther, ""));
  ASSERT_TRUE(slice) << message_of(slice.error());
  EXPECT_FALSE(fs::exists(snapshot("org/m", kOther)));
  EXPECT_TRUE(fs::exists(hub() + "/models--org--m/refs/v2"));
}

TEST_F(MLXDeleteTest, RefusesRecordsItDidNotPlaceAndTouchesNothing) {
  place("org/m", kCommit);
  struct Case {
    std::string name;
    std::function<void(domain::Model&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another tool", [](domain::Model& m) { m.Metadata["managedBy"] = "other"; },
       "MODEL_ACTION_UNSUPPORTED MLX delete only removes Halyx-managed MLX models."},
      {"another service", [](domain::Model& m) { m.ProviderID = "mlx2"; },
       "MODEL_ACTION_UNSUPPORTED MLX delete only removes Halyx-managed MLX models."},
      {"another runtime", [](domain::Model& m) { m.Metadata["modelRuntimeKind"] = "ollama"; },
       "MODEL_ACTION_UNSUPPORTED MLX delete only removes Halyx-managed MLX models."},
      {"commit not text", [](domain::Model& m) { m.Metadata["sourceCommit"] = 5; },
       "MODEL_ACTION_UNSUPPORTED MLX delete requires Halyx-managed cache metadata."},
      {"commit leaves the repository", [](domain::Model& m) { m.Metadata["sourceCommit"] = ".."; },
       "MODEL_ACTION_UNSUPPORTED MLX Hugging Face revision is invalid."},
      {"repository leaves the hub", [](domain::Model& m) { m.Metadata["sourceRepository"] = "../../x"; },
       "MODEL_ACTION_UNSUPPORTED MLX Hugging Face repository is invalid."},
      {"revision names another folder", [](domain::Model& m) { m.Metadata["sourceRevision"] = "../snapshots"; },
       "MODEL_ACTION_UNSUPPORTED MLX Hugging Face revision is invalid."},
      {"linked, not ours", [](domain::Model& m) { m.Metadata["cacheOwnership"] = "external"; },
       "MODEL_ACTION_UNSUPPORTED MLX delete cannot remove an externally managed model cache."},
  };
  for (const auto& c : cases) {
    domain::Model m = record("org/m", kCommit, "main");
    c.change(m);
    auto got = remove(m);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(message_of(got.error()), c.want) << c.name;
    EXPECT_TRUE(fs::exists(snapshot("org/m", kCommit) + "/config.json")) << c.name;
  }
  ActionOptions none;
  EXPECT_EQ(message_of(executor->Execute(ctx::background(), service, "delete", none).error()),
            "MODEL_ACTION_UNSUPPORTED MLX delete requires Halyx-managed model metadata.");
}

}  // namespace mlx_cache_test
}  // namespace halyx::modelactions
