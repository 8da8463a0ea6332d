// The budget tallies on the request path: recording a usage event, and adding
// to a conversation's total when the table is full.
#include <benchmark/benchmark.h>

#include "internal/routebudget/conversation.h"
#include "internal/routebudget/counters.h"

namespace {

using namespace halyx;

void BM_CountersRecord(benchmark::State& state) {
  auto counters = routebudget::New({});
  domain::UsageEvent e;
  e.RoutePackSlug = "coding";
  e.RouteTargetID = "openai/gpt";
  e.TokenID = "tok-1";
  e.TotalTokens = 1200;
  e.CostUSD = 0.01;
  e.CreatedAt = timex::now();
  for (auto _ : state) counters->Record(e, "UTC");
}
BENCHMARK(BM_CountersRecord);

void BM_ConversationAddFullTable(benchmark::State& state) {
  routebudget::ConversationTokens t(routebudget::DefaultConversationTTL, routebudget::defaultConversationLimit,
                                    timex::system_clock());
  for (size_t i = 0; i < routebudget::defaultConversationLimit; ++i) t.Add("coding", "owner", std::to_string(i), 1);
  size_t i = 0;
  for (auto _ : state) t.Add("coding", "owner", std::to_string(i++ % routebudget::defaultConversationLimit), 10);
}
BENCHMARK(BM_ConversationAddFullTable);

// A new conversation on a full table walks it once to make room.
void BM_ConversationAddNewOnFullTable(benchmark::State& state) {
  routebudget::ConversationTokens t(routebudget::DefaultConversationTTL, routebudget::defaultConversationLimit,
                                    timex::system_clock());
  for (size_t i = 0; i < routebudget::defaultConversationLimit; ++i) t.Add("coding", "owner", std::to_string(i), 1);
  size_t i = routebudget::defaultConversationLimit;
  for (auto _ : state) t.Add("coding", "owner", std::to_string(i++), 10);
}
BENCHMARK(BM_ConversationAddNewOnFullTable);

}  // namespace
