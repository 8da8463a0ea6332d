// The extractor against a loopback Hub over TLS: ranged reads of a GGUF head
// and of safetensors headers, an MLX configuration, the safetensors index
// and the model information, with an injected clock for the failure memory.
#include "internal/modelmetadata/modelmetadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/json/serialize.hpp>

#include "testing/fakehub/fakehub.h"
#include "testing/ggufwriter/ggufwriter.h"

namespace halyx::modelmetadata {
namespace {

using testing_support::FakeHub;
using namespace std::chrono_literals;

constexpr std::string_view commit = "0123456789abcdef0123456789abcdef01234567";

std::shared_ptr<httpclient::Doer> trustingClient(const FakeHub& hub) {
  httpclient::Options o;
  o.tls.extra_ca_pem = hub.ca_pem();
  return std::make_shared<httpclient::Client>(std::move(o));
}

std::string header(const std::string& head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// A safetensors file: the little-endian header length, the header, the data.
std::string safetensors(const boost::json::object& head, size_t data_bytes) {
  const std::string text = boost::json::serialize(head);
  return testing::GGUFWriter::le64(text.size()) + text + std::string(data_bytes, '\0');
}

std::vector<FakeHub::Request> requestsFor(FakeHub& hub, std::string_view part) {
  std::vector<FakeHub::Request> out;
  for (auto& r : hub.requests()) {
    if (r.target.find(part) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Releases replies held back by the fake when the test ends.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  ~Gate() { release(); }
  void release() {
    if (!released.exchange(true)) open.set_value();
  }
  std::function<void()> hold() {
    return [f = opened] { f.wait(); };
  }
  std::atomic<bool> released{false};
};

class ExtractorTest : public ::testing::Test {
 protected:
  FakeHub hub;
  std::shared_ptr<timex::FakeClock> clock =
      std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'800'000'000));
  Extractor extractor{trustingClient(hub), clock};
  ctx::Context bg = ctx::background();
};

TEST_F(ExtractorTest, GGUFDimensionsComeFromOneRangedReadOfTheHead) {
  const std::string head = testing::GGUFWriter()
                               .str("general.architecture", "llama")
                               .u32("llama.block_count", 32)
                               .u32("llama.context_length", 8192)
                               .u32("llama.attention.head_count", 32)
                               .u32("llama.attention.head_count_kv", 8)
                               .u32("llama.embedding_length", 4096)
                               .str("tokenizer.ggml.model", "llama")
                               .bytes();
  const std::string file = head + std::string(300000, 'w');
  hub.add_repo("owner/llama-gguf", std::string(commit));
  hub.add_file("owner/llama-gguf", "q4/model-Q4_K_M.gguf", FakeHub::File{.content = file});

  EXPECT_FALSE(extractor.ExtractCached(hub.base_url(), "owner/llama-gguf", "main", "q4/model-Q4_K_M.gguf", "gguf", 0));
  auto dims = extractor.Extract(bg, hub.base_url() + "//", "owner/llama-gguf", "main", "q4/model-Q4_K_M.gguf", "gguf", 77);
  ASSERT_TRUE(dims) << dims.error().message();
  EXPECT_EQ(dims->Architecture, "llama");
  EXPECT_EQ(dims->NLayers, 32);
  EXPECT_EQ(dims->NKVHeads, 8);
  EXPECT_EQ(dims->MaxContext, 8192);
  // The caller's size replaces the weight source of its answer only.
  EXPECT_EQ(dims->WeightSource, fitcalc::WeightSource{.FileBytes = 77});
  auto cached = extractor.ExtractCached(hub.base_url(), "owner/llama-gguf", "main", "q4/model-Q4_K_M.gguf", "gguf", 0);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->WeightSource.FileBytes, file.size());  // the Content-Range total

  auto files = hub.file_requests();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].target, "/owner/llama-gguf/resolve/main/q4/model-Q4_K_M.gguf");
  EXPECT_EQ(files[0].range, "bytes=0-262143");
  EXPECT_EQ(header(files[0].head, "Accept-Encoding"), "identity");

  // Cached for good: the same model again sends nothing.
  ASSERT_TRUE(extractor.Extract(bg, hub.base_url(), "owner/llama-gguf", "main", "q4/model-Q4_K_M.gguf", "gguf", 0));
  EXPECT_EQ(hub.file_requests().size(), 1u);

  auto unknown = extractor.Extract(bg, hub.base_url(), "owner/llama-gguf", "main", "", "onnx", 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported metadata kind \"onnx\"");
}

TEST_F(ExtractorTest, MLXWeightSizeComesFromTheConfigThenTheIndexThenTheStoredBytes) {
  const std::string layers = R"({"model_type": "qwen3", "num_hidden_layers": 36, "num_attention_heads": 32,
    "num_key_value_heads": 8, "head_dim": 128, "max_position_embeddings": 40960)";
  hub.add_repo("mlx/estimated", "a");
  hub.add_file("mlx/estimated", "config.json",
               FakeHub::File{.content = layers + R"(, "num_params": 4000000000,
                 "quantization_config": {"bits": 4, "group_size": 64}})"});
  hub.add_repo("mlx/indexed", "b");
  hub.add_file("mlx/indexed", "config.json", FakeHub::File{.content = layers + "}"});
  hub.add_file("mlx/indexed", "model.safetensors.index.json",
               FakeHub::File{.content = R"({"metadata": {"total_size": 2263000000}, "weight_map": {}})"});
  hub.add_file("mlx/indexed", "model.safetensors", FakeHub::File{.content = "x"});
  hub.add_repo("mlx/stored", "c");
  hub.set_used_storage("mlx/stored", 987654321);
  hub.add_file("mlx/stored", "config.json", FakeHub::File{.content = layers + "}"});

  auto estimated = extractor.Extract(bg, hub.base_url(), "mlx/estimated", "main", "", "mlx", 0);
  ASSERT_TRUE(estimated) << estimated.error().message();
  EXPECT_EQ(estimated->NLayers, 36);
  EXPECT_EQ(estimated->MaxContext, 40960);
  EXPECT_EQ(*estimated->WeightSource.QuantizedMLX, (fitcalc::MLXQuantWeights{4'000'000'000, 4, 64}));
  EXPECT_EQ(requestsFor(hub, "mlx/estimated").size(), 1u);  // the configuration alone

  auto indexed = extractor.Extract(bg, hub.base_url(), "mlx/indexed", "main", "", "mlx", 0);
  ASSERT_TRUE(indexed) << indexed.error().message();
  EXPECT_EQ(indexed->WeightSource, fitcalc::WeightSource{.FileBytes = 2263000000});
  auto index_reads = requestsFor(hub, "mlx/indexed/resolve/main/model.safetensors.index.json");
  ASSERT_EQ(index_reads.size(), 1u);
  EXPECT_EQ(index_reads[0].range, "bytes=0-4095");
  EXPECT_EQ(requestsFor(hub, "/api/models/mlx/indexed?blobs=true").size(), 1u);

  auto stored = extractor.Extract(bg, hub.base_url(), "mlx/stored", "main", "", "mlx", 0);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->WeightSource, fitcalc::WeightSource{.FileBytes = 987654321});
}

TEST_F(ExtractorTest, ScopedRootVariantCountsTheRootShardsOfItsIndex) {
  hub.add_repo("mlx/variants", "d");
  hub.add_file("mlx/variants", "config.json", FakeHub::File{.content = R"({"num_hidden_layers": 2})"});
  hub.add_file("mlx/variants", "model-00001-of-00002.safetensors", FakeHub::File{.content = std::string(300, 'a')});
  hub.add_file("mlx/variants", "model-00002-of-00002.safetensors", FakeHub::File{.content = std::string(200, 'b')});
  hub.add_file("mlx/variants", "4bit/config.json", FakeHub::File{.content = "{}"});
  hub.add_file("mlx/variants", "4bit/model.safetensors", FakeHub::File{.content = std::string(100, 'c')});
  hub.set_used_storage("mlx/variants", 100000);
  hub.add_file("mlx/variants", "model.safetensors.index.json",
               FakeHub::File{.content = R"({"weight_map": {"a": "model-00001-of-00002.safetensors",
                 "b": "model-00002-of-00002.safetensors", "c": "model-00002-of-00002.safetensors"}})"});

  auto [variant, err] = extractor.MLXRootVariant(bg, hub.base_url(), "mlx/variants", "main");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(variant.Scoped);
  EXPECT_EQ(variant.Files, (std::vector<std::string>{"model-00001-of-00002.safetensors",
                                                     "model-00002-of-00002.safetensors"}));
  EXPECT_EQ(variant.WeightBytes, 500u);
  EXPECT_EQ(variant.UsedStorage, 100000u);
  auto dims = extractor.Extract(bg, hub.base_url(), "mlx/variants", "main", "", "mlx", 0);
  ASSERT_TRUE(dims) << dims.error().message();
  EXPECT_EQ(dims->WeightSource, fitcalc::WeightSource{.FileBytes = 500});

  struct Case {
    const char* index;
    const char* err;
  } cases[] = {
      {R"({"weight_map": {"a": "4bit/model.safetensors"}})", "root weight index references a non-root shard"},
      {R"({"weight_map": {"a": " model-00001-of-00002.safetensors"}})", "root weight index references a non-root shard"},
      {R"({"weight_map": {"a": "model-00009-of-00009.safetensors"}})",
       "root weight index references a missing or unsized shard"},
      {R"({"weight_map": {"a": "model-00001-of-00002.safetensors"}})", "root weight index omits a shard"},
      {R"({"weight_map": {}})", "weight index has no weight map"},
  };
  for (const auto& c : cases) {
    Extractor fresh(trustingClient(hub), clock);
    hub.add_file("mlx/variants", "model.safetensors.index.json", FakeHub::File{.content = c.index});
    auto [bad, bad_err] = fresh.MLXRootVariant(bg, hub.base_url(), "mlx/variants", "main");
    EXPECT_TRUE(bad.Scoped) << c.index;
    EXPECT_EQ(bad.UsedStorage, 100000u);
    EXPECT_EQ(bad_err.message(), c.err) << c.index;
    auto failed = fresh.Extract(bg, hub.base_url(), "mlx/variants", "main", "", "mlx", 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), std::string("verify MLX root weights: ") + c.err);
  }
}

// A 404 on a branch is asked again after 600 s, on a commit id never; a
// status that says the Hub is unreachable after 60 s.
TEST_F(ExtractorTest, FailuresAreRememberedForTheirLifetime) {
  struct Case {
    std::string revision;
    int status;
    std::chrono::seconds retry;  // 0: never
  } cases[] = {
      {"main", 404, 600s}, {std::string(commit), 404, 0s}, {"main", 503, 60s}, {std::string(commit), 503, 60s},
      {"main", 429, 60s},  {"main", 401, 600s},
  };
  std::atomic<int> status{0};
  hub.script([&](const FakeHub::Request& r) -> std::optional<FakeHub::Reply> {
    if (r.target.find("/resolve/") == std::string::npos) return std::nullopt;
    return FakeHub::Reply{status.load(), "no"};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision + " " + std::to_string(c.status));
    status = c.status;
    Extractor fresh(trustingClient(hub), clock);
    auto count = [&] { return requestsFor(hub, "/resolve/" + c.revision + "/config.json").size(); };
    const size_t before = count();
    auto first = fresh.Extract(bg, hub.base_url(), "owner/missing", c.revision, "", "mlx", 0);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "fetch mlx config: registry returned HTTP " + std::to_string(c.status));
    ASSERT_NE(errs::as<RegistryStatusError>(first.error()), nullptr);
    EXPECT_EQ(count(), before + 1);
    EXPECT_FALSE(fresh.ExtractCached(hub.base_url(), "owner/missing", c.revision, "", "mlx", 0));

    clock->advance(c.retry.count() > 0 ? c.retry - 1s : std::chrono::seconds(1'000'000));
    auto again = fresh.Extract(bg, hub.base_url(), "owner/missing", c.revision, "", "mlx", 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first.error().message());
    EXPECT_EQ(count(), before + 1);
    if (c.retry.count() == 0) continue;
    clock->advance(1s);
    ASSERT_FALSE(fresh.Extract(bg, hub.base_url(), "owner/missing", c.revision, "", "mlx", 0));
    EXPECT_EQ(count(), before + 2);
  }
}

TEST_F(ExtractorTest, ConcurrentExtractsShareOneRequestSetAndOwnCancellationIsNotRemembered) {
  hub.add_repo("mlx/shared", "e");
  hub.add_file("mlx/shared", "config.json", FakeHub::File{.content = R"({"num_hidden_layers": 7, "num_params": 1000})"});
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  hub.script([&, held = gate.opened](const FakeHub::Request& r) -> std::optional<FakeHub::Reply> {
    if (r.target.find("/config.json") == std::string::npos) return std::nullopt;
    {
      std::lock_guard lock(mu);
      ++arrived;
    }
    cv.notify_all();
    held.wait();
    return std::nullopt;
  });
  auto call = [&] { return extractor.Extract(bg, hub.base_url(), "mlx/shared", "main", "", "mlx", 0); };
  auto first = std::async(std::launch::async, call);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived == 1; }));
  }
  auto second = std::async(std::launch::async, call);
  {
    // A second request would show within this window; none must come.
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return arrived > 1; }));
  }
  gate.release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->NLayers, 7);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(arrived, 1);

  // A caller that gave up leaves nothing behind: the next call asks again.
  auto [cancelled, cancel] = ctx::with_cancel(bg);
  cancel();
  auto gone = extractor.Extract(cancelled, hub.base_url(), "mlx/shared", commit, "", "mlx", 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errs::is(gone.error(), ctx::ErrCanceled)) << gone.error().message();
  EXPECT_FALSE(extractor.ExtractCached(hub.base_url(), "mlx/shared", commit, "", "mlx", 0));
  hub.add_repo("mlx/shared", std::string(commit));
  auto later = extractor.Extract(bg, hub.base_url(), "mlx/shared", commit, "", "mlx", 0);
  ASSERT_TRUE(later) << later.error().message();
}

// A waiter whose first caller gave up does not take over its cancellation:
// it starts the extraction again itself.
TEST_F(ExtractorTest, AWaiterStartsAgainWhenTheFirstCallerGivesUp) {
  hub.add_repo("mlx/restart", "g");
  hub.add_file("mlx/restart", "config.json", FakeHub::File{.content = R"({"num_hidden_layers": 9})"});
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  hub.script([&, held = gate.opened](const FakeHub::Request& r) -> std::optional<FakeHub::Reply> {
    if (r.target.find("/config.json") == std::string::npos) return std::nullopt;
    int n = 0;
    {
      std::lock_guard lock(mu);
      n = ++arrived;
    }
    cv.notify_all();
    if (n == 1) held.wait();  // the first caller's request never gets its answer in time
    return std::nullopt;
  });
  auto [first_ctx, cancel_first] = ctx::with_cancel(bg);
  auto first = std::async(std::launch::async, [&, c = first_ctx] {
    return extractor.Extract(c, hub.base_url(), "mlx/restart", "main", "", "mlx", 0);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived == 1; }));
  }
  auto second = std::async(std::launch::async,
                           [&] { return extractor.Extract(bg, hub.base_url(), "mlx/restart", "main", "", "mlx", 0); });
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return arrived > 1; }));
  }
  cancel_first();
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(errs::is(a.error(), ctx::ErrCanceled)) << a.error().message();
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->NLayers, 9);
  EXPECT_EQ(arrived, 2);
  gate.release();
}

TEST_F(ExtractorTest, IndexMTPHeadPipelineAndModelInformation) {
  hub.add_repo("mlx/mtp", std::string(commit));
  hub.add_file("mlx/mtp", "model.safetensors.index.json",
               FakeHub::File{.content = R"({"weight_map": {"model.layers.0.w": "model-00001-of-00002.safetensors",
                 "model.mtp.proj": "model-00002-of-00002.safetensors", "mtp.norm": "model-00002-of-00002.safetensors",
                 "lm_head": "model-00002-of-00002.safetensors"}})"});
  hub.add_file("mlx/mtp", "model-00001-of-00002.safetensors",
               FakeHub::File{.content = safetensors({{"model.layers.0.w", {{"data_offsets", {0, 64}}}}}, 64)});
  // A header longer than the first 64 KiB read needs a second, exact one.
  boost::json::object second{{"model.mtp.proj", {{"dtype", "F16"}, {"data_offsets", {0, 1000}}}},
                             {"mtp.norm", {{"data_offsets", {1000, 1500}}}},
                             {"lm_head", {{"data_offsets", {1500, 9000}}}},
                             {"__metadata__", {{"pad", std::string(70000, 'p')}}}};
  const std::string shard2 = safetensors(second, 9000);
  hub.add_file("mlx/mtp", "model-00002-of-00002.safetensors", FakeHub::File{.content = shard2});

  auto mtp = extractor.MTPHeadBytes(bg, hub.base_url(), "mlx/mtp", "main");
  ASSERT_TRUE(mtp) << mtp.error().message();
  EXPECT_EQ(*mtp, 1500u);
  auto shard_reads = requestsFor(hub, "model-00002-of-00002.safetensors");
  ASSERT_EQ(shard_reads.size(), 2u);
  EXPECT_EQ(shard_reads[0].range, "bytes=0-65535");
  EXPECT_EQ(shard_reads[1].range, "bytes=0-" + std::to_string(shard2.size() - 9000 - 1));
  EXPECT_TRUE(requestsFor(hub, "model-00001-of-00002.safetensors").empty());
  const size_t sent = hub.requests().size();
  EXPECT_EQ(*extractor.MTPHeadBytes(bg, hub.base_url(), "mlx/mtp", "main"), 1500u);
  auto index = extractor.WeightIndex(bg, hub.base_url(), "mlx/mtp", "main");
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->at("mtp.norm"), "model-00002-of-00002.safetensors");
  EXPECT_EQ(hub.requests().size(), sent);

  EXPECT_EQ(extractor.SupportsPipeline(bg, hub.base_url(), "mlx/mtp", "main").value_or(false), true);
  EXPECT_EQ(extractor.SupportsPipeline(bg, hub.base_url(), "mlx/none", "main").value_or(true), false);
  auto heads = requestsFor(hub, "/mlx/none/resolve/main/model.safetensors.index.json");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].head.substr(0, 5), "HEAD ");

  EXPECT_EQ(extractor.RepoExists(bg, hub.base_url(), "mlx/mtp", commit).value_or(false), true);
  EXPECT_EQ(extractor.RepoExists(bg, hub.base_url(), "mlx/mtp", commit).value_or(false), true);
  EXPECT_EQ(requestsFor(hub, "/api/models/mlx/mtp/revision/" + std::string(commit)).size(), 1u);
  // Missing repositories are asked again each time.
  EXPECT_EQ(extractor.RepoExists(bg, hub.base_url(), "mlx/none", "main").value_or(true), false);
  EXPECT_EQ(extractor.RepoExists(bg, hub.base_url(), "mlx/none", "main").value_or(true), false);
  EXPECT_EQ(requestsFor(hub, "/api/models/mlx/none").size(), 2u);

  EXPECT_EQ(extractor.RevisionSHA(bg, hub.base_url(), "mlx/mtp", "main").value_or(""), commit);
  auto files = extractor.WeightFiles(bg, hub.base_url(), "mlx/mtp", "main");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
  hub.add_repo("mlx/empty", "");
  EXPECT_EQ(extractor.RevisionSHA(bg, hub.base_url(), "mlx/empty", "main").error().message(),
            "model info has no commit sha");
  EXPECT_EQ(extractor.WeightFiles(bg, hub.base_url(), "mlx/empty", "main").error().message(),
            "model has no safetensors files");
}

TEST_F(ExtractorTest, SafetensorsHeaderFaults) {
  hub.add_repo("mlx/bad", "f");
  hub.add_file("mlx/bad", "model.safetensors.index.json",
               FakeHub::File{.content = R"({"weight_map": {"mtp.a": "s.safetensors"}})"});
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {"short", "read s.safetensors header: safetensors file is too short"},
      {testing::GGUFWriter::le64(0), "read s.safetensors header: safetensors header length 0 is out of range"},
      {testing::GGUFWriter::le64(16777217), "read s.safetensors header: safetensors header length 16777217 is out of range"},
      {testing::GGUFWriter::le64(100000) + "{}", "read s.safetensors header: safetensors header was cut short"},
      {testing::GGUFWriter::le64(3) + "{x}", "read s.safetensors header: decode safetensors header: "},
      {safetensors({{"mtp.a", {{"data_offsets", {9, 3}}}}}, 0), "s.safetensors header has inverted offsets for mtp.a"},
      {safetensors({{"mtp.a", {{"data_offsets", "x"}}}}, 0), "decode s.safetensors header: "},
  };
  for (const auto& c : cases) {
    hub.add_file("mlx/bad", "s.safetensors", FakeHub::File{.content = c.file});
    Extractor fresh(trustingClient(hub), clock);
    auto got = fresh.MTPHeadBytes(bg, hub.base_url(), "mlx/bad", "main");
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err);
  }
}

// A body past its cap is cut off and the connection closed: the reply that
// never ends does not hold the caller.
TEST_F(ExtractorTest, ReadsStopAtTheirCaps) {
  Gate gate;
  const std::string head = testing::GGUFWriter()
                               .str("general.architecture", "phi3")
                               .u32("phi3.block_count", 40)
                               .u32("phi3.attention.head_count", 40)
                               .u32("phi3.embedding_length", 5120)
                               .bytes();
  const std::string whole = head + std::string(3 << 20, 'x');
  hub.script([&](const FakeHub::Request& r) -> std::optional<FakeHub::Reply> {
    if (r.target.find("/config.json") != std::string::npos)
      return FakeHub::Reply{.status = 200, .body = std::string(3 << 20, ' '), .hold_after = (1 << 20) + 4096,
                            .hold = gate.hold()};
    // A server that ignores the range and sends the whole file.
    if (r.target.find(".gguf") != std::string::npos)
      return FakeHub::Reply{.status = 200, .body = whole, .hold_after = head.size() + (300 << 10), .hold = gate.hold()};
    return std::nullopt;
  });
  auto big = extractor.Extract(bg, hub.base_url(), "mlx/big", "main", "", "mlx", 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "fetch mlx config: registry config exceeded 1048576 bytes");
  auto gguf = extractor.Extract(bg, hub.base_url(), "owner/whole", "main", "m.gguf", "gguf", 0);
  ASSERT_TRUE(gguf) << gguf.error().message();
  EXPECT_EQ(gguf->NLayers, 40);
  // The declared length of a whole-file reply is the file's size.
  EXPECT_EQ(gguf->WeightSource.FileBytes, whole.size());
}

TEST(Helpers, KeysEscapesRangesAndVariantFolders) {
  EXPECT_EQ(cacheKey("b", "r", "main", "", "mlx"), "1:b1:r4:main0:3:mlx");
  EXPECT_EQ(cacheKey("b//", "r", "main", "", "mlx"), "1:b1:r4:main0:3:mlx");

  struct Escape {
    const char* in;
    const char* want;
  } escapes[] = {{".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {"a-_.~:@&=+$z", "a-_.~:@&=+$z"},
                 {"refs/pr/1", "refs%2Fpr%2F1"}, {"a;b,c?d e", "a%3Bb%2Cc%3Fd%20e"}, {"\xc3\xa9", "%C3%A9"}};
  for (const auto& e : escapes) EXPECT_EQ(escapePathSegment(e.in), e.want) << e.in;

  struct Range {
    const char* header;
    uint64_t want;
  } ranges[] = {{"bytes 0-262143/1000000", 1000000}, {"  bytes 0 - 99 / 100 ", 100}, {"bytes 0-99/99", 0},
                {"bytes 0-99/*", 0},                 {"bytes */100", 0},              {"bytes -5/100", 0},
                {"bytes 5-/100", 0},                 {"bytes 9-3/100", 0},            {"bytes 0-9", 0},
                {"items 0-9/100", 0},                {"bytes ", 0},                   {"bytes 0-9/1x", 0}};
  for (const auto& r : ranges) EXPECT_EQ(contentRangeTotal(r.header), r.want) << r.header;

  struct Dir {
    const char* name;
    bool want;
  } dirs[] = {{"4bit", true}, {"8-bit", true}, {"3_BIT", true}, {"mlx-4bit", false}, {"bit", false},
              {"0bit", false}, {"4bits", false}};
  for (const auto& d : dirs) EXPECT_EQ(isMLXBitVariantDir(d.name), d.want) << d.name;

  EXPECT_TRUE(isUnreachableError(errs::typed(RegistryStatusError{500})));
  EXPECT_TRUE(isUnreachableError(errs::typed(RegistryStatusError{408})));
  EXPECT_FALSE(isUnreachableError(errs::typed(RegistryStatusError{404})));
  EXPECT_TRUE(isUnreachableError(errs::wrap(ctx::ErrDeadlineExceeded, "fetch")));
  EXPECT_FALSE(isUnreachableError(errs::New("parse gguf scalars: bad")));
}

}  // namespace
}  // namespace halyx::modelmetadata
