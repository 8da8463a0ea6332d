#include "internal/protectionmodel/tokenizer.h"

#include <gtest/gtest.h>

namespace halyx::protectionmodel {
namespace {

using Offsets = std::vector<std::pair<int64_t, int64_t>>;

std::string byteLevelBPE(bool ignoreMerges) {
  return std::string(R"({"normalizer":null,)") +
         R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},)"
         R"("model":{"type":"BPE","ignore_merges":)" + (ignoreMerges ? "true" : "false") +
         R"(,"vocab":{"a":0,"b":1,"c":2,"Ġ":3,"ab":4,"Ġa":5,"Ġab":6,"abc":7,"Ġabc":8},)"
         R"("merges":["a b",["Ġ","a"],"Ġa b"]},)"
         R"("post_processor":{"type":"ByteLevel","trim_offsets":true}})";
}

TEST(Tokenizer, ByteLevelBPEMergesByRank) {
  auto t = Tokenizer::FromJSON(byteLevelBPE(false));
  ASSERT_TRUE(t) << t.error().message();
  Encoding e = t->Encode("ab abc");
  // " abc": (a b) has the best rank, then nothing merges with "ab" or "c".
  EXPECT_EQ(e.IDs, (std::vector<int64_t>{4, 3, 4, 2}));
  EXPECT_EQ(e.Offsets, (Offsets{{0, 2}, {3, 3}, {3, 5}, {5, 6}}));
  EXPECT_EQ(e.SpecialTokensMask, (std::vector<uint8_t>{0, 0, 0, 0}));

  auto whole = Tokenizer::FromJSON(byteLevelBPE(true));
  ASSERT_TRUE(whole);
  Encoding w = whole->Encode("ab abc");
  EXPECT_EQ(w.IDs, (std::vector<int64_t>{4, 8}));
  EXPECT_EQ(w.Offsets, (Offsets{{0, 2}, {3, 6}}));
}

TEST(Tokenizer, SplitKeepsLastBlankForTheNextWord) {
  auto t = Tokenizer::FromJSON(
      R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":" ?\\p{L}+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false},)"
      R"("model":{"type":"WordLevel","vocab":{"a":0," ":1," b":2,"<|x|>":3,"[UNK]":4},"unk_token":"[UNK]"},)"
      R"("added_tokens":[{"id":3,"content":"<|x|>","special":true}]})");
  ASSERT_TRUE(t) << t.error().message();
  Encoding e = t->Encode("a  b");
  EXPECT_EQ(e.IDs, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(e.Offsets, (Offsets{{0, 1}, {1, 2}, {2, 4}}));
  Encoding added = t->Encode("a<|x|> b c");
  EXPECT_EQ(added.IDs, (std::vector<int64_t>{0, 3, 2, 4}));
  EXPECT_EQ(added.Offsets, (Offsets{{0, 1}, {1, 6}, {6, 8}, {8, 10}}));
  EXPECT_EQ(added.SpecialTokensMask, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Tokenizer, TemplateAddsMaskedSpecialTokens) {
  auto t = Tokenizer::FromJSON(
      R"({"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"WordLevel","vocab":{"[CLS]":0,"[SEP]":1,"hi":2}},)"
      R"("post_processor":{"type":"RobertaProcessing","cls":["[CLS]",0],"sep":["[SEP]",1]}})");
  ASSERT_TRUE(t);
  Encoding e = t->Encode("hi  hi");
  EXPECT_EQ(e.IDs, (std::vector<int64_t>{0, 2, 2, 1}));
  EXPECT_EQ(e.Offsets, (Offsets{{0, 0}, {0, 2}, {4, 6}, {0, 0}}));
  EXPECT_EQ(e.SpecialTokensMask, (std::vector<uint8_t>{1, 0, 0, 1}));
}

TEST(Tokenizer, UnknownComponentsFailToLoad) {
  const char* model = R"("model":{"type":"WordLevel","vocab":{"a":0}})";
  for (std::string bad : {std::string(R"({"normalizer":{"type":"NFKC"},)") + model + "}",
                          std::string(R"({"pre_tokenizer":{"type":"Metaspace"},)") + model + "}",
                          std::string(R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(?<=a)b"},"behavior":"Isolated"},)") + model + "}",
                          std::string(R"({"post_processor":{"type":"Fancy"},)") + model + "}",
                          std::string(R"({"model":{"type":"Unigram","vocab":[]}})"), std::string("not json")}) {
    EXPECT_FALSE(Tokenizer::FromJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace halyx::protectionmodel
