// The start-up repair of publishers' sampling defaults, over a real SQLite
// store and a model cache with a GGUF file and an MLX snapshot.
#include "internal/modelactions/file_sampling.h"

#include <filesystem>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "testing/ggufwriter/ggufwriter.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;

domain::Model local(const std::string& id, json::object md, bool is_local = true) {
  domain::Model m;
  m.ID = id;
  m.ProviderID = id.substr(0, id.find('/'));
  m.Name = id;
  m.IsLocal = is_local;
  m.Metadata = std::move(md);
  return m;
}

TEST(FileSamplingReconcileTest, FillsOnlyLocalMLXAndLlamaCppRecordsWithoutTheKey) {
  halyx::testing::TempDir dir("halyx-sampling");
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  store::SQLiteStore st(std::move(*opened));
  const std::string cache = dir.file("cache");
  std::filesystem::create_directories(cache + "/llamacpp/org");
  ASSERT_TRUE(halyx::testing::GGUFWriter()
                  .str("general.architecture", "llama")
                  .u32("general.sampling.top_k", 40)
                  .f32("general.sampling.temp", 0.5f)
                  .write(cache + "/llamacpp/org/m.gguf"));
  const std::string snapshot = cache + "/mlx/huggingface/hub/models--org--mx/snapshots/abc123";
  std::filesystem::create_directories(snapshot);
  halyx::testing::write_file(snapshot + "/generation_config.json", R"({"temperature":0.6,"top_p":0.95})");

  const json::object gguf{{"modelRuntimeKind", "llamacpp"}, {"upstreamModelId", "org/m.gguf"}};
  const json::object mlx{{"modelRuntimeKind", " mlx "}, {"sourceRepository", "org/mx"}, {"sourceCommit", "abc123"}};
  for (std::string id : {"llamacpp", "mlx", "cloud", "ollama"}) {
    domain::Provider p;
    p.ID = id;
    p.Name = id;
    p.Kind = id == "cloud" ? "openai" : id;
    ASSERT_TRUE(st.PutProvider(ctx::background(), p));
  }
  for (const auto& m : {
           local("llamacpp/org/m.gguf", gguf),
           local("mlx/org/mx", mlx),
           // Already marked (even empty): never touched.
           local("llamacpp/org/kept.gguf", json::object{{"modelRuntimeKind", "llamacpp"},
                                                        {"upstreamModelId", "org/m.gguf"},
                                                        {"fileSampling", json::object{}}}),
           // Not local, or another kind: skipped whatever the files say.
           local("cloud/org/m.gguf", gguf, false),
           local("ollama/llama3:latest", json::object{{"modelRuntimeKind", "ollama"}}),
       }) {
    auto put = st.PutModel(ctx::background(), m);
    ASSERT_TRUE(put) << m.ID << ": " << put.error().message();
  }

  auto n = ReconcileFileSamplingMetadata(ctx::background(), st, cache);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto sampling = [&](const std::string& id) -> json::value {
    auto m = st.FindModel(ctx::background(), id);
    if (!m || !*m) return "missing model";
    const auto* v = (*m)->Metadata.if_contains("fileSampling");
    return v ? *v : json::value("none");
  };
  EXPECT_EQ(sampling("llamacpp/org/m.gguf"), json::parse(R"({"source":"gguf","temperature":0.5,"topK":40})"));
  EXPECT_EQ(sampling("mlx/org/mx"), json::parse(R"({"source":"generation_config","temperature":0.6,"topP":0.95})"));
  EXPECT_EQ(sampling("llamacpp/org/kept.gguf"), json::parse("{}"));
  EXPECT_EQ(sampling("cloud/org/m.gguf"), json::value("none"));
  EXPECT_EQ(sampling("ollama/llama3:latest"), json::value("none"));

  // A second run right after finds nothing left to do.
  EXPECT_EQ(*ReconcileFileSamplingMetadata(ctx::background(), st, cache), 0);
  (void)st.Close();
}

}  // namespace
}  // namespace halyx::modelactions
