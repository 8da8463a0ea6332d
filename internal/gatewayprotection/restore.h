// Pseudonym restore in answers: when a request was redacted with pseudonyms
// and its policy asks for restore, the original values are put back into the
// answer before the client sees it, in a whole JSON body and event by event in
// the streams of the three conversational dialects, where a token may be cut
// across two events.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/gatewayprotection/gatewayprotection.h"
#include "internal/providers/types.h"

namespace halyx::gatewayprotection {

inline constexpr std::string_view RestoredHeader = "X-Quav-Halyx-Data-Protection-Restored";

// One restored text stream: a possible start of a token at the end of a
// fragment is held until the next fragment completes it.
class pseudonymRestorer {
 public:
  explicit pseudonymRestorer(std::shared_ptr<const std::map<std::string, std::string>> values)
      : values_(std::move(values)) {}
  // Every known token replaced; jsonText writes the value as JSON string
  // content (the text being restored is itself JSON text).
  std::string restoreAll(std::string_view text, bool jsonText) const;
  std::string feed(std::string_view text, bool jsonText);
  // The held text, now released.
  std::string takePending() { return std::exchange(pending_, {}); }

 private:
  std::shared_ptr<const std::map<std::string, std::string>> values_;
  std::string pending_;
};

// The answer to pass on: unchanged, re-encoded, or rewritten while read.
providers::Response restoreDataProtectionPseudonyms(std::string_view endpoint, const State* state,
                                                    providers::Response response);
// Marks an answer whose request had pseudonyms due for restore.
void markPseudonymRestore(http::Header& header, const State* state);

}  // namespace halyx::gatewayprotection
