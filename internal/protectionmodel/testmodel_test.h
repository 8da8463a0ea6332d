// Test support: a word-level tokenizer file and a fake backend whose logits
// come from a table by token id.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/protectionmodel/model.h"

namespace halyx::protectionmodel::testing_support {

// Vocabulary: [CLS] 0, [SEP] 1, [UNK] 2, then the words from id 3.
inline std::string wordLevelTokenizer(const std::vector<std::string>& words) {
  std::string vocab = R"("[CLS]":0,"[SEP]":1,"[UNK]":2)";
  for (size_t i = 0; i < words.size(); ++i) vocab += ",\"" + words[i] + "\":" + std::to_string(i + 3);
  return R"({"version":"1.0","normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},)"
         R"("model":{"type":"WordLevel","unk_token":"[UNK]","vocab":{)" +
         vocab +
         R"(}},"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},)"
         R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],)"
         R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[0],"tokens":["[CLS]"]},"[SEP]":{"id":"[SEP]","ids":[1],"tokens":["[SEP]"]}}},)"
         R"("added_tokens":[{"id":0,"content":"[CLS]","special":true},{"id":1,"content":"[SEP]","special":true}]})";
}

class TableBackend : public modelBackend {
 public:
  // Logits per token id; ids without a row get `fallback`.
  TableBackend(std::map<int64_t, std::vector<float>> rows, std::vector<float> fallback)
      : rows_(std::move(rows)), fallback_(std::move(fallback)) {}

  errs::Status Close() override {
    ++closes;
    return {};
  }
  errs::Result<std::pair<std::vector<float>, std::vector<int64_t>>> Infer(const ctx::Context& c,
                                                                          const std::vector<int64_t>& input,
                                                                          const std::vector<int64_t>&,
                                                                          const std::vector<int64_t>& shape) override {
    if (c.done()) return errs::fail(c.err());
    {
      std::lock_guard lock(mu);
      shapes.push_back(shape);
    }
    if (failWith) return errs::fail(failWith);
    std::vector<float> out;
    for (int64_t id : input) {
      auto it = rows_.find(id);
      const auto& row = it == rows_.end() ? fallback_ : it->second;
      out.insert(out.end(), row.begin(), row.end());
    }
    return std::pair{out, std::vector<int64_t>{shape[0], shape[1], static_cast<int64_t>(fallback_.size())}};
  }
  std::vector<std::string> InputNames() const override { return inputs; }
  std::vector<std::string> OutputNames() const override { return {"logits"}; }

  std::mutex mu;
  std::vector<std::vector<int64_t>> shapes;
  std::vector<std::string> inputs = {"input_ids", "attention_mask"};
  errs::Error failWith;
  int closes = 0;

 private:
  std::map<int64_t, std::vector<float>> rows_;
  std::vector<float> fallback_;
};

}  // namespace halyx::protectionmodel::testing_support
