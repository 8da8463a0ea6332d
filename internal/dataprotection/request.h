// Request text protection: which strings of an inference request body are
// texts to inspect (with their role and whether they belong to the current
// user turn), the limits of one pass, the one batch call to the processor,
// the policy's rewrite of each text, and the rewritten body.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/dataprotection/policy.h"
#include "internal/dataprotection/records.h"
#include "internal/errs/errs.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::dataprotection {

inline constexpr size_t maxProtectedTextFields = 1024;
inline constexpr int64_t maxProtectedTextBytes = 4194304;
inline constexpr std::chrono::seconds protectionTimeout{30};
// How deep objects and lists of a protected body may nest; the walks over a
// body recurse, so the reader refuses deeper bodies.
inline constexpr int maxProtectedJSONDepth = 512;

// One string slot of the decoded body, or a string held outside it (a member
// name) that is inspected but never written.
class textReference {
 public:
  static textReference slot(rawjson::Value* v) {
    textReference r;
    r.slot_ = v;
    return r;
  }
  static textReference readOnly(std::string text) {
    textReference r;
    r.text_ = std::move(text);
    r.readOnly_ = true;
    return r;
  }
  bool isReadOnly() const { return readOnly_; }
  // The string now in the slot; "" when it holds anything else.
  std::string_view value() const;
  void replace(std::string value);

 private:
  rawjson::Value* slot_ = nullptr;
  std::string text_;
  bool readOnly_ = false;
};

enum textRole : uint8_t { textRoleSystem = 0, textRoleUser = 1, textRoleAssistant = 2, textRoleTool = 3 };

struct protectedText {
  textReference ref;
  std::string label;
  // The text, when it is a JSON document, must stay valid JSON.
  bool preserveJSON = false;
  textRole role = textRoleSystem;
  bool currentTurn = false;
  // Countable and blockable exactly for the current user turn.
  textTreatment treatment() const;
};

struct ProtectedRequest {
  std::string body;
  Summary summary;
};

// Protects the texts of one inference request body. On success the body is
// always re-encoded (members sorted, numbers as written, compact); on failure
// there is no body and the Summary is empty.
errs::Result<ProtectedRequest> ProtectRequest(const ctx::Context& c, Processor* processor, const Policy& policy,
                                              std::string_view endpoint, std::string_view upstreamPath,
                                              std::string_view raw);

// The protection pass over texts; the Summary comes back with some failures
// (an evaluation failure: as filled so far; ErrUnrewritableValue: complete).
std::pair<Summary, errs::Error> protectTexts(const ctx::Context& c, Processor* processor, const Policy& policy,
                                             std::vector<protectedText>& texts);
// One processor result per item, in item order; one batch call when the
// processor offers one.
errs::Result<std::vector<RedactionResult>> redactAll(const ctx::Context& c, Processor* processor,
                                                     const std::vector<protectedText>& items);
// The texts of a body of an endpoint family, in order.
errs::Result<std::vector<protectedText>> protectedTextReferences(std::string_view endpoint,
                                                                 std::string_view upstreamPath, rawjson::Value& body);

}  // namespace halyx::dataprotection
