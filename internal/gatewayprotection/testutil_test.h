// Test parts of the gateway's data protection: a deterministic stand-in for
// the detection model, the built-in policy, and a route pack resolution
// whose serving lane is protected.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dataprotection/records.h"
#include "internal/gatewayprotection/gatewayprotection.h"

namespace halyx::gatewayprotection::testing {

// Every word with an "@" in it is an e-mail address; switchable to not
// ready, failing or missing its deadline.
class FakeProcessor : public dataprotection::Processor {
 public:
  enum Mode { Ready, NotReady, Failing, Slow };
  explicit FakeProcessor(Mode m = Ready) : mode(m) {}
  errs::Result<dataprotection::RedactionResult> Redact(const ctx::Context&, std::string_view text) override {
    ++calls;
    switch (mode.load()) {
      case NotReady:
        return errs::fail(dataprotection::ErrUnavailable);
      case Failing:
        return errs::fail(dataprotection::ErrProcessingFailed);
      case Slow:
        return errs::fail(ctx::ErrDeadlineExceeded);
      case Ready:
        break;
    }
    dataprotection::RedactionResult out;
    size_t i = 0;
    while (i < text.size()) {
      size_t start = text.find_first_not_of(' ', i);
      if (start == std::string_view::npos) break;
      size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      if (text.substr(start, end - start).find('@') != std::string_view::npos) {
        out.Spans.push_back({"private_email", static_cast<int64_t>(start), static_cast<int64_t>(end), 0.99f});
      }
      i = end;
    }
    return out;
  }
  std::atomic<Mode> mode;
  std::atomic<int> calls{0};
};

inline dataprotection::Policy builtInPolicy(const ctx::Context&, const domain::RoutePack*) {
  dataprotection::Policy p;
  p.DataProtectionPolicy = domain::DefaultDataProtectionPolicy();
  return p;
}

// The resolution with a route pack "private" whose chosen lane "lane-1" is
// protected, with the pack's settings for findings and a missing processor.
inline void protectLane(gateway::Resolution& res, std::string onDetected, std::string onUnavailable) {
  auto pack = std::make_shared<domain::RoutePack>();
  pack->Slug = "private";
  domain::RoutePackRoute lane;
  lane.ID = "lane-1";
  lane.DataProtection = domain::RoutePackPathDataProtection{true};
  pack->Routes.push_back(lane);
  pack->DataProtection.emplace();
  pack->DataProtection->OnDetected = std::move(onDetected);
  pack->DataProtection->OnProcessorUnavailable = std::move(onUnavailable);
  res.RoutePack = pack;
  res.RouteDecision = std::make_shared<gateway::RouteDecision>();
  res.RouteDecision->RoutePackSlug = "private";
  res.RouteDecision->SelectedRouteID = "lane-1";
}

}  // namespace halyx::gatewayprotection::testing
