// A reader of tokenizer files in the Hugging Face tokenizers format, for the
// detection model: token ids, byte spans into the input and the mask of the
// tokens the post-processor adds. No truncation and no padding.
//
// Supported components: no normalizer; the pre-tokenizers ByteLevel, Split,
// Whitespace, WhitespaceSplit and Sequence; the models BPE and WordLevel; the
// post-processors ByteLevel, TemplateProcessing, RobertaProcessing,
// BertProcessing and Sequence; added tokens. A file with any other component
// fails to load rather than tokenising differently from the model's training.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::protectionmodel {

struct Encoding {
  std::vector<int64_t> IDs;
  // Byte spans into the input; (0, 0) for tokens the post-processor added.
  std::vector<std::pair<int64_t, int64_t>> Offsets;
  // 1 for a token the post-processor added.
  std::vector<uint8_t> SpecialTokensMask;
};

class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  static errs::Result<Tokenizer> FromFile(const std::string& path);
  static errs::Result<Tokenizer> FromJSON(std::string_view json);

  Encoding Encode(std::string_view text) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halyx::protectionmodel
