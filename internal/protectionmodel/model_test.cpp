#include "internal/protectionmodel/model.h"

#include <gtest/gtest.h>

#include "internal/protectionmodel/testmodel_test.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::protectionmodel {
namespace {

using testing_support::TableBackend;
using testing_support::wordLevelTokenizer;

Encoding content(size_t n, size_t prefix = 1, size_t suffix = 1) {
  Encoding e;
  auto add = [&](int64_t id, int64_t s, int64_t en, uint8_t special) {
    e.IDs.push_back(id);
    e.Offsets.push_back({s, en});
    e.SpecialTokensMask.push_back(special);
  };
  for (size_t i = 0; i < prefix; ++i) add(0, 0, 0, 1);
  for (size_t i = 0; i < n; ++i) add(static_cast<int64_t>(10 + i), static_cast<int64_t>(i), static_cast<int64_t>(i + 1), 0);
  for (size_t i = 0; i < suffix; ++i) add(1, 0, 0, 1);
  return e;
}

TEST(SplitTokenWindows, WindowsOverlapByTheStride) {
  auto one = splitTokenWindows(content(510));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto two = splitTokenWindows(content(511));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].IDs.size(), 512u);
  EXPECT_EQ((*two)[1].IDs[1], 10 + 382);
  EXPECT_EQ((*two)[1].IDs.size(), 2u + 129u);  // content 382..510
  EXPECT_EQ((*two)[1].IDs.front(), 0);
  EXPECT_EQ((*two)[1].IDs.back(), 1);
  auto three = splitTokenWindows(content(1000));
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].IDs[1], 10 + 764);

  auto specials = splitTokenWindows(content(0));
  ASSERT_EQ(specials->size(), 1u);
  EXPECT_EQ(specials->at(0).Offsets, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 0}}));
  EXPECT_TRUE(splitTokenWindows(Encoding{})->empty());
  EXPECT_EQ(splitTokenWindows(content(3, 300, 212)).error().message(),
            "data protection tokenizer special-token layout is invalid");
  Encoding bad = content(3);
  bad.SpecialTokensMask.pop_back();
  EXPECT_EQ(splitTokenWindows(bad).error().message(), "data protection tokenizer annotations are invalid");
}

TEST(Labels, ContiguousIndicesAndBIOESNames) {
  auto labels = parseOrderedLabels(R"({"id2label":{"1":"B-email","0":"O","-1":"x","a":"y","2":"S-email"}})");
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 3u);
  EXPECT_EQ((*labels)[1], (privacyLabel{labelBegin, "email"}));
  EXPECT_EQ((*labels)[2], (privacyLabel{labelSingle, "email"}));
  EXPECT_EQ(parseOrderedLabels(R"({"id2label":{"0":"O","2":"S-x"}})").error().message(),
            "data protection labels were invalid");
  EXPECT_EQ(parseOrderedLabels("{").error().message(), "data protection config was invalid");
  EXPECT_EQ(parseLabel("B-"), privacyLabel{});
  EXPECT_EQ(parseLabel("X-email"), privacyLabel{});
  EXPECT_EQ(parseLabel("B-date-of-birth"), (privacyLabel{labelBegin, "date-of-birth"}));

  auto biases = parseViterbiBiases(
      R"({"operating_points":{"default":{"biases":{"transition_bias_inside_to_end":1.5}},"strict":{}}})");
  ASSERT_TRUE(biases);
  EXPECT_FLOAT_EQ(biases->InsideEnd, 1.5f);
  EXPECT_FLOAT_EQ(biases->BackgroundStay, 0);
  EXPECT_EQ(parseViterbiBiases(R"({"operating_points":{}})").error().message(), "data protection calibration was invalid");
}

std::vector<privacyLabel> bioes(const std::string& category) {
  return {{labelOutside, ""},
          {labelBegin, category},
          {labelInside, category},
          {labelEnd, category},
          {labelSingle, category}};
}

TEST(Viterbi, ConstrainedPathAndFallback) {
  auto labels = bioes("name");
  // Token 1 prefers I-name alone, which no path reaches from O: the path must
  // start the entity at token 0 (B) to use it, and end it at token 2 (E).
  std::vector<float> logits = {
      1, 0.9f, 0, 0, 0,  // O slightly above B
      0, 0, 5, 0, 0,     // I strongly
      0, 0, 0, 3, 0,     // E
  };
  auto path = decodeLabelsViterbi(logits.data(), logits.size(), 3, labels, {});
  EXPECT_EQ(path, (std::vector<int>{1, 2, 3}));
  // No label can end a path: the best label of any prefix is taken.
  std::vector<privacyLabel> open = {{labelBegin, "x"}, {labelInside, "x"}};
  std::vector<float> one = {0.1f, 0.2f};
  EXPECT_EQ(decodeLabelsViterbi(one.data(), one.size(), 1, open, {}), std::vector<int>{0});
  EXPECT_TRUE(decodeLabelsViterbi(one.data(), 1, 1, open, {}).empty());
  // A bias can tip the decision.
  viterbiBiases stay;
  stay.BackgroundStay = 10;
  EXPECT_EQ(decodeLabelsViterbi(logits.data(), logits.size(), 3, labels, stay), (std::vector<int>{0, 0, 0}));
}

TEST(CollectSpans, PrefixesConfidenceAndCharacterBoundaries) {
  auto labels = bioes("name");
  std::string text = "Jané Doe x";  // é is two bytes
  tokenWindow w;
  w.IDs = {1, 2, 3, 4};
  w.Offsets = {{0, 4}, {4, 5}, {5, 9}, {10, 11}};
  std::vector<float> logits(4 * 5, 0.0f);
  // Token 1 ends inside é and token 2 starts inside it: both are moved to
  // character boundaries; token 1 becomes empty and is skipped, the open
  // span staying open.
  std::vector<int> path = {1, 2, 3, 2};
  auto spans = collectSpans(text, w, path, logits.data(), logits.size(), labels);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (Span{"name", 0, 9, 0.2f}));
  // An I without an open span of its category is a one-token span.
  EXPECT_EQ(spans[1], (Span{"name", 10, 11, 0.2f}));
  EXPECT_FLOAT_EQ(tokenConfidence(logits.data(), logits.size(), 4, 5, 0, 1), 0.2f);
  EXPECT_FLOAT_EQ(tokenConfidence(logits.data(), logits.size(), 4, 5, 9, 1), 0.0f);
}

TEST(MergeSpans, OverlapAndTouching) {
  auto merged = mergeSpans({{"email", 0, 5, 0.6f}, {"name", 3, 8, 0.9f}, {"name", 8, 10, 0.5f}, {"web", 10, 12, 0.7f},
                            {"", 20, 22, 1}, {"x", 30, 30, 1}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (Span{"name", 0, 10, 0.9f}));
  EXPECT_EQ(merged[1], (Span{"web", 10, 12, 0.7f}));
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("tokenizer.json", wordLevelTokenizer({"Jane", "Doe", "hello"}));
    dir.write("config.json",
              R"({"id2label":{"0":"O","1":"B-private_person","2":"I-private_person","3":"E-private_person","4":"S-private_person"}})");
    dir.write("viterbi_calibration.json", R"({"operating_points":{"default":{"biases":{}}}})");
  }

  errs::Result<std::unique_ptr<redactionModel>> load(std::shared_ptr<TableBackend> backend) {
    return loadONNXModelWithBackend(dir.path(), "libonnxruntime.so",
                                    [backend](const std::string&, const std::string&)
                                        -> errs::Result<std::unique_ptr<modelBackend>> {
                                      if (!backend) return errs::fail("no library");
                                      return std::unique_ptr<modelBackend>(new Forward(backend));
                                    });
  }

  // Hands the shared fake to the model while the test keeps watching it.
  struct Forward : modelBackend {
    explicit Forward(std::shared_ptr<TableBackend> b) : b(std::move(b)) {}
    errs::Status Close() override { return b->Close(); }
    errs::Result<std::pair<std::vector<float>, std::vector<int64_t>>> Infer(const ctx::Context& c,
                                                                            const std::vector<int64_t>& i,
                                                                            const std::vector<int64_t>& a,
                                                                            const std::vector<int64_t>& s) override {
      return b->Infer(c, i, a, s);
    }
    std::vector<std::string> InputNames() const override { return b->InputNames(); }
    std::vector<std::string> OutputNames() const override { return b->OutputNames(); }
    std::shared_ptr<TableBackend> b;
  };

  static std::shared_ptr<TableBackend> backend() {
    // Jane -> B, Doe -> E, everything else -> O.
    return std::make_shared<TableBackend>(std::map<int64_t, std::vector<float>>{{3, {0, 9, 0, 0, 0}}, {4, {0, 0, 0, 9, 0}}},
                                          std::vector<float>{9, 0, 0, 0, 0});
  }

  testing::TempDir dir{"halyx-model"};
};

TEST_F(ModelTest, FindsSpanAndBatchesWindows) {
  auto fake = backend();
  auto model = load(fake);
  ASSERT_TRUE(model) << model.error().message();
  auto one = (*model)->Redact(ctx::background(), "hello Jane Doe hello");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Spans.size(), 1u);
  EXPECT_EQ(one->Spans[0].Category, "private_person");
  EXPECT_EQ(one->Spans[0].Start, 6);
  EXPECT_EQ(one->Spans[0].End, 14);
  EXPECT_FALSE(one->Memoized);

  auto words = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? " hello" : "hello";
    return s;
  };
  struct Case {
    size_t texts, words;
    std::vector<std::vector<int64_t>> shapes;
  };
  for (const Case& c : {Case{3, 510, {{2, 512}, {1, 512}}}, Case{4, 254, {{4, 256}}}, Case{5, 98, {{4, 100}, {1, 100}}}}) {
    fake->shapes.clear();
    std::vector<std::string> texts(c.texts, words(c.words));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto r = (*model)->RedactBatch(ctx::background(), views);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.texts);
    EXPECT_EQ(fake->shapes, c.shapes) << c.texts << " texts of " << c.words << " words";
  }
  EXPECT_TRUE((*model)->Close());
  EXPECT_TRUE((*model)->Close());
  EXPECT_EQ(fake->closes, 1);
}

TEST_F(ModelTest, InferenceFailuresAndContext) {
  auto fake = backend();
  auto model = load(fake);
  ASSERT_TRUE(model);
  fake->failWith = errs::New("missing logits output");
  EXPECT_EQ((*model)->Redact(ctx::background(), "Jane").error().message(), "data protection inference failed");
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  auto r = (*model)->Redact(c, "Jane");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ctx::ErrCanceled));
}

TEST_F(ModelTest, LoadFailures) {
  auto contract = backend();
  contract->inputs = {"input_ids"};
  EXPECT_EQ(load(contract).error().message(), "data protection model contract is invalid");
  EXPECT_EQ(contract->closes, 1);
  EXPECT_EQ(load(nullptr).error().message(), "ONNX Runtime could not be initialized");
  dir.write("viterbi_calibration.json", "{}");
  EXPECT_EQ(load(backend()).error().message(), "data protection calibration was invalid");
  dir.write("config.json", R"({"id2label":{"1":"O"}})");
  EXPECT_EQ(load(backend()).error().message(), "data protection labels were invalid");
  dir.write("tokenizer.json", R"({"normalizer":{"type":"NFKC"},"model":{"type":"WordLevel","vocab":{}}})");
  EXPECT_EQ(load(backend()).error().message(), "data protection tokenizer could not be loaded");
}

}  // namespace
}  // namespace halyx::protectionmodel
