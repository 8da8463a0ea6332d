// What every part of data protection exchanges: the spans found in a text,
// the result of one processor call, the outcome of protecting one request,
// the error values callers tell apart, and the mapping of a free category
// label onto one of the data categories.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/data_protection.h"
#include "internal/errs/errs.h"

namespace halyx::dataprotection {

// One region of a text: byte offsets into its UTF-8, end exclusive.
struct Span {
  std::string Category;
  int64_t Start = 0;
  int64_t End = 0;
  // 0 to 1: the mean probability of the model's labels over the span.
  float Confidence = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The detection model's answer for one text.
struct RedactionResult {
  // By start, no two overlapping.
  std::vector<Span> Spans;
  // The spans came from the manager's memo, not from a model run.
  bool Memoized = false;
  friend bool operator==(const RedactionResult&, const RedactionResult&) = default;
};

// Finds spans in texts. The context carries the caller's deadline.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual errs::Result<RedactionResult> Redact(const ctx::Context& c, std::string_view text) = 0;
};

// A processor that takes many texts in one call: one result per text, in order.
class BatchProcessor : public Processor {
 public:
  virtual errs::Result<std::vector<RedactionResult>> RedactBatch(const ctx::Context& c,
                                                                 const std::vector<std::string_view>& texts) = 0;
};

inline constexpr size_t maxSummaryFindings = 64;
inline constexpr size_t maxSummaryCategories = 32;

inline constexpr std::string_view ProcessorModelID = "openai/privacy-filter";
inline constexpr std::string_view ProcessorVariant = "q4f16";

// The outcome of protecting one request or payload.
struct Summary {
  bool Applied = false;
  bool Changed = false;
  bool Blocked = false;
  int64_t RedactionCount = 0;
  std::vector<std::string> Categories;
  std::vector<std::string> BlockedCategories;
  std::vector<domain::DataProtectionFinding> Findings;
  std::string ProcessorModel;
  std::string ProcessorVariant;
  // Pseudonym token -> the value it replaced (the first one, when a token
  // stands for several); absent when no pseudonym was written.
  std::optional<std::map<std::string, std::string>> Pseudonyms;
  int64_t FieldsChecked = 0;
  int64_t BytesChecked = 0;
  int64_t CacheHits = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

inline const errs::Error& ErrUnavailable = errs::sentinel("data protection processor is unavailable");
inline const errs::Error& ErrRequestTooLarge =
    errs::sentinel("data protection request exceeds the supported text limit");
inline const errs::Error& ErrProcessingTimeout = errs::sentinel("data protection processing deadline exceeded");
inline const errs::Error& ErrProcessingFailed = errs::sentinel("data protection processing failed");
inline const errs::Error& ErrUnrewritableValue = errs::sentinel("data protection cannot safely rewrite this field");

// One of the data categories for a free label ("Private_Email" -> "email"),
// "other" for a well-formed label no word group knows, or "" for a label
// that is not 1 to 64 letters, digits and dashes.
std::string normalizeCategory(std::string_view category);

}  // namespace halyx::dataprotection
