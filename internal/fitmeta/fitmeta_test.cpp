#include "internal/fitmeta/fitmeta.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace halyx::fitmeta {
namespace {

namespace json = boost::json;

json::object config(std::string_view text) { return json::parse(text).as_object(); }

TEST(FromGGUF, ReadsThePrefixedKeys) {
  ggufmeta::ScalarKV kv{{"general.architecture", std::string("llama")},
                        {"llama.block_count", int64_t{32}},
                        {"llama.attention.head_count", int64_t{32}},
                        {"llama.attention.head_count_kv", 8.0},
                        {"llama.attention.key_length", std::string("128")},
                        {"llama.embedding_length", int64_t{4096}},
                        {"llama.context_length", int64_t{131072}},
                        {"llama.attention.sliding_window", 0.5}};
  auto d = FromGGUF(kv, "", 4'000'000'000);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Architecture, "llama");
  EXPECT_EQ(d->NLayers, 32);
  EXPECT_EQ(d->NKVHeads, 8);
  EXPECT_EQ(d->HeadDim, 128);
  EXPECT_EQ(d->MaxContext, 131072);
  EXPECT_EQ(d->SlidingWindow, 0);  // a fraction reads as 0
  EXPECT_EQ(d->QKRopeHeadDim, 0);
  EXPECT_EQ(d->WeightSource, fitcalc::WeightSource{.FileBytes = 4'000'000'000});

  kv.erase("llama.block_count");
  kv["llama.layers"] = int64_t{30};
  EXPECT_EQ(FromGGUF(kv, "", 0)->NLayers, 30);
  // A given prefix wins over the file's own architecture.
  kv["qwen2.block_count"] = int64_t{28};
  EXPECT_EQ(FromGGUF(kv, "qwen2", 0)->NLayers, 28);
}

TEST(FromGGUF, LatentAttentionAndMissingArchitecture) {
  ggufmeta::ScalarKV kv{{"general.architecture", std::string("deepseek2")},
                        {"deepseek2.block_count", int64_t{61}},
                        {"deepseek2.attention.key_length", int64_t{576}},
                        {"deepseek2.attention.key_length_mla", int64_t{192}},
                        {"deepseek2.attention.kv_lora_rank", int64_t{512}},
                        {"deepseek2.rope.dimension_count", int64_t{64}}};
  auto d = FromGGUF(kv, "", 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->HeadDim, 0);
  EXPECT_EQ(d->KVLoraRank, 512);
  EXPECT_EQ(d->QKRopeHeadDim, 64);
  kv["deepseek2.attention.qk_rope_head_dim"] = int64_t{32};
  EXPECT_EQ(FromGGUF(kv, "", 0)->QKRopeHeadDim, 32);

  for (const ggufmeta::Scalar& arch : {ggufmeta::Scalar{int64_t{1}}, ggufmeta::Scalar{std::string()}}) {
    auto none = FromGGUF({{"general.architecture", arch}}, "", 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "fitmeta: gguf has no general.architecture");
  }
}

TEST(FromMLXConfig, NestedTextConfigQuantisationAndExperts) {
  auto d = FromMLXConfig(config(R"({
    "model_type": "qwen3_moe_vl", "vocab_size": 151936, "tie_word_embeddings": true,
    "num_params": "30000000000",
    "quantization": {"bits": 4, "group_size": 64},
    "quantization_config": {"bits": 8, "group_size": 32},
    "text_config": {"model_type": "qwen3_moe", "num_layers": 48, "num_attention_heads": 32,
      "num_key_value_heads": 4, "head_dim": 128.0, "hidden_size": 2048, "max_context_length": 262144,
      "num_local_experts": 128, "experts_per_token": 8, "first_k_dense_replace": "1",
      "sliding_window": -1, "tie_word_embeddings": false}
  })"), 0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Architecture, "qwen3_moe");
  EXPECT_EQ(d->ModelType, "qwen3_moe_vl");
  EXPECT_EQ(d->NLayers, 48);
  EXPECT_EQ(d->HeadDim, 128);
  EXPECT_EQ(d->MaxContext, 262144);
  EXPECT_EQ(d->VocabSize, 151936);
  EXPECT_FALSE(d->TiedEmbeddings);  // the nested value wins
  EXPECT_EQ(d->RoutedExperts, 128);
  EXPECT_EQ(d->ActiveExperts, 8);
  EXPECT_EQ(d->DenseLayers, 1);
  EXPECT_EQ(d->SlidingWindow, 0);
  EXPECT_EQ(d->QuantBits, 4);
  EXPECT_EQ(d->QuantGroupSize, 64);
  // The estimate reads only "quantization_config", from the top object
  // because the nested one has no parameter count.
  ASSERT_TRUE(d->WeightSource.QuantizedMLX);
  EXPECT_EQ(*d->WeightSource.QuantizedMLX, (fitcalc::MLXQuantWeights{30'000'000'000, 8, 32}));

  auto sized = FromMLXConfig(config(R"({"num_params": 7e9, "num_hidden_layers": 28})"), 123);
  EXPECT_EQ(sized->WeightSource, fitcalc::WeightSource{.FileBytes = 123});
  auto estimate = FromMLXConfig(config(R"({"num_params": 7e9})"), 0);
  EXPECT_EQ(*estimate->WeightSource.QuantizedMLX, (fitcalc::MLXQuantWeights{7'000'000'000, 4, 128}));
  EXPECT_TRUE(FromMLXConfig(config(R"({"num_params": "7e9"})"), 0)->WeightSource.empty());
  EXPECT_EQ(*FromMLXConfig(config("{}"), 0), fitcalc::ModelDims{});
}

TEST(FromMLXConfig, LatentCompressedAndEngram) {
  auto d = FromMLXConfig(config(R"({
    "model_type": "deepseek_v41", "num_hidden_layers": 4, "kv_lora_rank": 512, "qk_rope_head_dim": 64,
    "compress_ratios": [0, 4, 4, 0], "kv_source_layer_ids": [1], "index_source_layer_ids": [1.0],
    "sliding_window": 128, "head_dim": 512, "index_head_dim": 128,
    "engram_layer_ids": [1, 2], "engram_num_embeddings": [1000, 10], "engram_head_dim": 64,
    "omlx_deepseek_v41": {"engram_tables": {"language_model.layers.1.engram.embed": {"bits": 4, "group_size": 64}}}
  })"), 0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->KVLoraRank, 512);
  EXPECT_EQ(d->QKRopeHeadDim, 64);
  ASSERT_TRUE(d->CompressedAttention);
  EXPECT_EQ(d->CompressedAttention->Ratios, (std::vector<int64_t>{0, 4, 4, 0}));
  EXPECT_EQ(d->CompressedAttention->IndexSources, std::vector<int64_t>{1});
  EXPECT_EQ(d->CompressedAttention->CandidateSource, -1);
  EXPECT_EQ(d->CompressedAttention->IndexHeadDim, 128);
  // Layer 1: (4/8 + 4/64) bytes x 1000 x 64; layer 2 without a table entry: 2 bytes.
  EXPECT_EQ(d->LayerExtraBytes, (std::map<int64_t, uint64_t>{{1, 36000}, {2, 1280}}));

  auto fraction = FromMLXConfig(config(R"({"compress_ratios": [0, 1.5], "kv_source_layer_ids": [1]})"), 0);
  EXPECT_FALSE(fraction->CompressedAttention);
}

TEST(FromMLXConfig, GLMPipelineStarts) {
  struct Case {
    const char* extra;
    std::vector<int64_t> want;
    const char* err;
  } cases[] = {
      {R"("num_hidden_layers": 4)", {0, 1, 2, 3}, nullptr},
      {R"("num_hidden_layers": 10, "index_topk_freq": 4)", {0, 1, 5, 9}, nullptr},
      {R"("num_hidden_layers": 3, "index_topk_freq": 2, "index_skip_topk_offset": 0)", {1}, "first layer"},
      {R"("num_hidden_layers": 3, "index_topk_pattern": "FSF")", {0, 2}, nullptr},
      {R"("num_hidden_layers": 3, "index_topk_pattern": "FsF")", {}, "fitmeta: invalid GLM indexer pattern"},
      {R"("num_hidden_layers": 2, "indexer_types": ["full", "half"])", {}, "fitmeta: invalid GLM indexer layer type"},
      {R"("num_hidden_layers": 2, "indexer_types": "full")", {}, "fitmeta: invalid GLM indexer schedule"},
      {R"("num_hidden_layers": 3, "indexer_types": ["full"])", {},
       "fitmeta: invalid GLM indexer schedule length or first layer"},
      {R"("num_hidden_layers": 0)", {}, "fitmeta: GLM needs a positive layer count"},
  };
  for (const auto& c : cases) {
    auto d = FromMLXConfig(config(std::string(R"({"model_type": "glm_moe_dsa", )") + c.extra + "}"), 0);
    if (c.err) {
      ASSERT_FALSE(d) << c.extra;
      EXPECT_NE(d.error().message().find(c.err), std::string::npos) << d.error().message();
    } else {
      ASSERT_TRUE(d) << c.extra << ": " << d.error().message();
      EXPECT_EQ(d->PipelineStarts, c.want) << c.extra;
    }
  }
}

}  // namespace
}  // namespace halyx::fitmeta
