#include "internal/httpapi/shared_tables.h"

#include <algorithm>

#include "internal/ctx/ctx.h"
#include "internal/domain/data_protection.h"

namespace halyx::httpapi {

const identifierPatterns& apiPatterns() {
  static const identifierPatterns p;
  return p;
}

bool validIdentifier(const RE2& pattern, std::string_view value) {
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), pattern);
}

std::string ggufQuantizationLabel(std::string_view fileName) {
  std::string label;
  if (RE2::PartialMatch(re2::StringPiece(fileName.data(), fileName.size()), apiPatterns().ggufQuantization, &label)) {
    return label;
  }
  return "";
}

timex::Time runtimeStartedAt() {
  static const timex::Time t = timex::now();
  return t;
}

size_t maxPseudonymTokenLength() {
  static const size_t n = [] {
    size_t longest = 0;
    for (auto c : domain::DataProtectionCategories) longest = std::max(longest, c.size());
    return longest + 7;
  }();
  return n;
}

const std::map<std::string, std::string, std::less<>>& privateRouteCapabilityPhrases() {
  static const std::map<std::string, std::string, std::less<>> m{{"image_input", "read images"},
                                                                 {"tool_use", "use tools"}};
  return m;
}

const std::vector<std::string>& routePackMetadataStringKeys() {
  static const std::vector<std::string> v{"owner", "source", "version"};
  return v;
}
const std::vector<std::string>& routePackMetadataBooleanKeys() {
  static const std::vector<std::string> v{"gaugeCapacity", "tuningSamples"};
  return v;
}
const std::vector<std::string>& routePackRoutingGoals() {
  static const std::vector<std::string> v{"balanced", "local", "quality", "speed"};
  return v;
}
const std::vector<std::string>& smartRouteExportClientHeaders() {
  static const std::vector<std::string> v{"anthropic-version", "openai-beta", "x-quav-halyx-background"};
  return v;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& historyChannels() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m{
      {"inference-network", {"activeRequests", "pendingRequests", "tokensPerSecond"}},
      {"cluster", {"tokensPerSecond", "fabricBytesPerSecond", "gpuUtilization", "gpuAvailable"}},
      {"smart-route", {"decisionsPerMinute", "fallbacksPerMinute", "classifyLatencyP95Ms"}},
      {"host",
       {"cpuUtilizationPercent", "memoryUsedBytes", "networkReceiveBytesPerSecond", "networkTransmitBytesPerSecond",
        "diskReadBytesPerSecond", "diskWriteBytesPerSecond"}},
      {"host-power", {"watts"}},
      {"host-insights",
       {"swapUsedBytes", "swapTotalBytes", "memoryReadBytesPerSecond", "memoryWriteBytesPerSecond",
        "memoryStallPercent", "thermalLevel", "memoryPressureLevel", "swapUsedAvailable", "swapTotalAvailable",
        "memoryReadAvailable", "memoryWriteAvailable", "memoryStallAvailable", "thermalAvailable",
        "memoryPressureAvailable", "neuralEnginePowerWatts", "neuralEnginePowerAvailable"}},
      {"inference", {"activeRequests", "pendingRequests", "outputTokensPerSecond", "activeOutputTokensPerSecond"}},
  };
  return m;
}

const errs::Error& errRouteTargetAttemptTimeout() {
  static const errs::Error e = errs::errorf("smart route target response timed out: {}", ctx::ErrDeadlineExceeded);
  return e;
}

}  // namespace halyx::httpapi
