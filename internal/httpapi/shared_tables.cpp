#include "internal/httpapi/shared_tables.h"

#include "internal/ctx/ctx.h"

namespace halyx::httpapi {

const identifierPatterns& apiPatterns() {
  static const identifierPatterns p;
  return p;
}

bool validIdentifier(const RE2& pattern, std::string_view value) {
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), pattern);
}

const std::map<std::string, std::string, std::less<>>& privateRouteCapabilityPhrases() {
  static const std::map<std::string, std::string, std::less<>> m{{"image_input", "read images"},
                                                                 {"tool_use", "use tools"}};
  return m;
}

const errs::Error& errRouteTargetAttemptTimeout() {
  static const errs::Error e = errs::errorf("smart route target response timed out: {}", ctx::ErrDeadlineExceeded);
  return e;
}

}  // namespace halyx::httpapi
