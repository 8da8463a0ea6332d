#include "internal/ggufmeta/ggufmeta.h"

#include <gtest/gtest.h>

#include "testing/ggufwriter/ggufwriter.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::ggufmeta {
namespace {

using W = halyx::testing::GGUFWriter;

errs::Result<Metadata> parse(const std::string& bytes) {
  http::StringBody body(bytes);
  return Parse(body);
}

std::string error_of(const errs::Result<Metadata>& r) { return r ? "no error" : r.error().message(); }

W llama_header() {
  W w;
  w.str("general.architecture", "llama")
      .u32("llama.block_count", 32)
      .u32("llama.attention.head_count", 32)
      .u32("llama.embedding_length", 4096)
      .u32("llama.context_length", 8192);
  return w;
}

TEST(GGUFParseTest, ReadsTheHeaderAndTheTokenizer) {
  W w = llama_header();
  w.str("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", {"a", "b", "c"}).u64("general.big", ~uint64_t{0});
  auto meta = parse(w.bytes());
  ASSERT_TRUE(meta) << error_of(meta);
  EXPECT_EQ(meta->Version, 3u);
  EXPECT_EQ(meta->Architecture, "llama");
  EXPECT_EQ(meta->TokenizerModel, "gpt2");
  EXPECT_EQ(meta->TokenizerTokens, 3u);
  EXPECT_TRUE(meta->TokenizerPresent);
  EXPECT_EQ(meta->TokenizerHash.size(), 64u);

  http::StringBody body(w.bytes());
  auto scalars = ParseHeaderScalars(body);
  ASSERT_TRUE(scalars);
  EXPECT_EQ(std::get<int64_t>(scalars->at("llama.context_length")), 8192);
  EXPECT_FALSE(scalars->contains("general.big"));  // after the first tokenizer key

  auto empty = parse(W(99).bytes());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, 99u);
  EXPECT_TRUE(empty->TokenizerHash.empty());
  EXPECT_FALSE(empty->TokenizerPresent);
}

TEST(GGUFParseTest, TokenizerFingerprintIgnoresOrderButNotBytes) {
  auto hash = [](W w) {
    auto m = parse(w.bytes());
    EXPECT_TRUE(m) << error_of(m);
    return m ? m->TokenizerHash : "";
  };
  W a;
  a.str("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", {"x", "y"}).str("general.name", "A");
  W b;
  b.str("general.name", "B").strings("tokenizer.ggml.tokens", {"x", "y"}).str("tokenizer.ggml.model", "gpt2");
  W c;
  c.str("tokenizer.ggml.model", "gpt2").strings("tokenizer.ggml.tokens", {"x", "z"});
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_NE(hash(a), hash(c));
}

TEST(GGUFParseTest, HostileFilesFailWithTheirMessage) {
  const std::string key4096(4096, 'k'), key4097(4097, 'k');
  auto nested = [](int depth) {
    std::string v = W::le32(W::U8) + W::le64(0);
    for (int i = 1; i < depth; ++i) v = W::le32(W::Array) + W::le64(1) + v;
    return W::le32(W::Array) + v;
  };
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"bad magic", "GGUX" + W::le32(3), "invalid gguf magic"},
      {"short magic", "GG", "read gguf magic: unexpected EOF"},
      {"key of 4097 bytes", W().raw(key4097, W::le32(W::U8) + "x").bytes(),
       "read gguf metadata key: gguf string is too large"},
      {"oversize string before allocation",
       W().raw("general.name", W::le32(W::String) + W::le64(uint64_t{1} << 40)).bytes(),
       "skip gguf metadata \"general.name\": gguf string is too large"},
      {"oversize array", W().raw("a", W::le32(W::Array) + W::le32(W::U8) + W::le64(5'000'001)).bytes(),
       "skip gguf metadata \"a\": gguf metadata array is too large"},
      {"five deep", W().raw("a", nested(5)).bytes(), "skip gguf metadata \"a\": gguf metadata array nesting is too deep"},
      {"unknown type", W().raw("a", W::le32(13)).bytes(), "skip gguf metadata \"a\": unsupported gguf metadata type 13"},
      {"cut between entries", llama_header().bytes(6), "read gguf metadata key: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse(c.bytes)), c.want);
  }
  // Exactly at the bounds.
  EXPECT_TRUE(parse(W().raw(key4096, W::le32(W::U8) + "x").bytes()));
  EXPECT_TRUE(parse(W().raw("a", nested(4)).bytes()));
}

TEST(GGUFFitScalarsTest, APrefixEndingAfterTheFitKeysIsGood) {
  W w = llama_header();
  w.strings("llama.vocab", {"aaaa", "bbbb"}).str("tokenizer.ggml.model", "gpt2");
  const std::string whole = w.bytes();
  // Cut in the middle of the array that follows the fit keys.
  const std::string prefix = whole.substr(0, whole.size() - 30);
  http::StringBody cut(prefix);
  auto fit = ParseFitScalars(cut);
  ASSERT_FALSE(fit.err) << fit.err.message();
  EXPECT_EQ(ContextLength(fit.meta, fit.scalars), 8192);

  http::StringBody full(whole);
  fit = ParseFitScalars(full);
  ASSERT_FALSE(fit.err);
  EXPECT_TRUE(fit.meta.TokenizerPresent);

  // Ends before the head count: an error.
  W early;
  early.str("general.architecture", "llama").u32("llama.block_count", 32).u32("llama.attention.head_count", 8);
  http::StringBody short_body(early.bytes().substr(0, early.bytes().size() - 40));
  fit = ParseFitScalars(short_body);
  ASSERT_TRUE(fit.err);
}

TEST(GGUFClassificationTest, ReadsNameTypeTagsAndDecisionType) {
  W w;
  w.str("general.architecture", "qwen3")
      .str("general.type", "model")
      .strings("general.tags", {"reranker", "text"})
      .str("qwen3.decision.type", "brio")
      .str("tokenizer.ggml.model", "gpt2")
      .str("general.name", "after the tokenizer");
  halyx::testing::TempDir dir("halyx-gguf");
  ASSERT_TRUE(w.write(dir.file("m.gguf")));
  auto c = ParseClassificationFile(dir.file("m.gguf"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Architecture, "qwen3");
  EXPECT_EQ(c->Type, "model");
  EXPECT_EQ(c->Tags, (std::vector<std::string>{"reranker", "text"}));
  EXPECT_EQ(c->DecisionType, "brio");
  EXPECT_EQ(c->Name, "");

  std::vector<std::string> many(257, "t");
  http::StringBody too_many(W().strings("general.tags", many).bytes());
  auto r = ParseClassification(too_many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read gguf metadata \"general.tags\": classification tag array is too large");
  http::StringBody ints(W().u32s("general.tags", {1, 2}).bytes());
  auto i = ParseClassification(ints);
  ASSERT_TRUE(i);
  EXPECT_TRUE(i->Tags.empty());
}

TEST(GGUFContextLengthTest, OnlyPositiveWholeNumbersCount) {
  Metadata meta;
  meta.Architecture = " llama ";
  auto with = [&](Scalar v) { return ContextLength(meta, ScalarKV{{"llama.context_length", v}}); };
  EXPECT_EQ(with(int64_t{32768}), 32768);
  EXPECT_EQ(with(32768.0), 32768);
  EXPECT_EQ(with(int64_t{0}), 0);
  EXPECT_EQ(with(int64_t{-5}), 0);
  EXPECT_EQ(with(4096.5), 0);
  EXPECT_EQ(with(std::string("4096")), 0);
}

}  // namespace
}  // namespace halyx::ggufmeta
