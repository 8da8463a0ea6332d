// The local token-classification model that finds sensitive spans in free
// text: it loads the bundle (tokenizer, labels, calibrated transition biases,
// ONNX model), cuts each text into overlapping token windows, runs them
// through ONNX Runtime in small padded batches, decodes one BIOES label per
// token with a constrained Viterbi search and turns labelled tokens into byte
// spans with a confidence each.
//
// A model is not safe for concurrent calls; its owner lets one call at a time in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/dataprotection/records.h"
#include "internal/errs/errs.h"
#include "internal/protectionmodel/tokenizer.h"

namespace halyx::protectionmodel {

using dataprotection::RedactionResult;
using dataprotection::Span;

inline constexpr int64_t maxPromptTokens = 512;
inline constexpr int64_t promptTokenStride = 128;
inline constexpr size_t maxBatchWindows = 4;
inline constexpr int64_t maxBatchPaddedTokens = 1024;
inline constexpr int maxInferenceThreads = 4;

enum labelPrefix : uint8_t { labelOutside = 0, labelBegin = 1, labelInside = 2, labelEnd = 3, labelSingle = 4 };

struct privacyLabel {
  labelPrefix Prefix = labelOutside;
  std::string Category;
  friend bool operator==(const privacyLabel&, const privacyLabel&) = default;
};

struct viterbiBiases {
  float BackgroundStay = 0;
  float BackgroundStart = 0;
  float EndBackground = 0;
  float EndStart = 0;
  float InsideContinue = 0;
  float InsideEnd = 0;
};

struct tokenWindow {
  std::vector<int64_t> IDs;
  std::vector<std::pair<int64_t, int64_t>> Offsets;
};

// What runs the network: input ids and attention mask of shape [rows, cols]
// in, flat logits and their shape out.
class modelBackend {
 public:
  virtual ~modelBackend() = default;
  virtual errs::Status Close() = 0;
  virtual errs::Result<std::pair<std::vector<float>, std::vector<int64_t>>> Infer(
      const ctx::Context& c, const std::vector<int64_t>& input, const std::vector<int64_t>& attention,
      const std::vector<int64_t>& shape) = 0;
  virtual std::vector<std::string> InputNames() const = 0;
  virtual std::vector<std::string> OutputNames() const = 0;
};

using backendOpener = std::function<errs::Result<std::unique_ptr<modelBackend>>(const std::string& root,
                                                                                const std::string& libraryName)>;

// What the manager holds: a processor that can be closed.
class redactionModel : public dataprotection::BatchProcessor {
 public:
  virtual errs::Status Close() = 0;
};

class onnxModel : public redactionModel {
 public:
  onnxModel(Tokenizer tokenizer, std::vector<privacyLabel> labels, viterbiBiases biases,
            std::unique_ptr<modelBackend> backend);
  ~onnxModel() override;

  errs::Result<RedactionResult> Redact(const ctx::Context& c, std::string_view text) override;
  errs::Result<std::vector<RedactionResult>> RedactBatch(const ctx::Context& c,
                                                         const std::vector<std::string_view>& texts) override;
  // Closes the backend once; later calls do nothing.
  errs::Status Close() override;

  const std::vector<privacyLabel>& labels() const { return labels_; }

 private:
  errs::Status collectBatch(const ctx::Context& c, const std::vector<std::pair<size_t, const tokenWindow*>>& batch,
                            const std::vector<std::string_view>& texts, std::vector<std::vector<Span>>& spans);
  errs::Status runSingle(const ctx::Context& c, const tokenWindow& w, std::string_view text, std::vector<Span>& out);

  Tokenizer tokenizer_;
  std::vector<privacyLabel> labels_;
  viterbiBiases biases_;
  std::unique_ptr<modelBackend> backend_;
};

// The default loader: the ONNX Runtime backend.
errs::Result<std::unique_ptr<redactionModel>> loadONNXModel(const std::string& root, const std::string& libraryName);
errs::Result<std::unique_ptr<redactionModel>> loadONNXModelWithBackend(const std::string& root,
                                                                       const std::string& libraryName,
                                                                       const backendOpener& open);
errs::Result<std::unique_ptr<modelBackend>> openORTModelBackend(const std::string& root, const std::string& libraryName);

// ---- the steps, open for tests and benchmarks

errs::Result<std::vector<privacyLabel>> parseOrderedLabels(std::string_view configJSON);
privacyLabel parseLabel(std::string_view name);
errs::Result<viterbiBiases> parseViterbiBiases(std::string_view calibrationJSON);
errs::Result<std::vector<tokenWindow>> splitTokenWindows(const Encoding& e);
std::vector<int> decodeLabelsViterbi(const float* logits, size_t count, size_t n, const std::vector<privacyLabel>& labels,
                                     const viterbiBiases& biases);
float tokenConfidence(const float* logits, size_t count, size_t n, size_t labelCount, size_t token, int label);
std::vector<Span> collectSpans(std::string_view text, const tokenWindow& w, const std::vector<int>& labelIndex,
                               const float* logits, size_t count, const std::vector<privacyLabel>& labels);
std::vector<Span> mergeSpans(std::vector<Span> spans);

}  // namespace halyx::protectionmodel
