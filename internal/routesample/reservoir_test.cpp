// The sample reservoir: the cut, reservoir sampling, expiry and the switch;
// content words and the grouping of unrouted texts.
#include <gtest/gtest.h>

#include "internal/routesample/reservoir.h"

namespace halyx::routesample {
namespace {

TEST(Reservoir, CutsAtACharacterBoundary) {
  std::string text(4095, 'a');
  text += "\xC3\xA9";  // a two-byte character at offset 4095
  text += std::string(903, 'b');
  EXPECT_EQ(cutAtCharacter(text, maxSampleBytes).size(), 4095u);
  std::string aligned(4096, 'a');
  aligned += "\xC3\xA9";
  EXPECT_EQ(cutAtCharacter(aligned, maxSampleBytes).size(), 4096u);
}

TEST(Reservoir, ReplacesUniformlyAndExpires) {
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'000'000));
  uint64_t draw = 0;
  uint64_t asked = 0;
  auto r = Reservoir::New({.Capacity = 2,
                           .Retention = std::chrono::hours(1),
                           .Now = clock,
                           .Rand = [&](uint64_t n) {
                             asked = n;
                             return draw;
                           }});
  r->Observe("p", "ignored");  // not sampling
  EXPECT_EQ(r->Count("p"), 0);
  r->SetEnabled("p", true);
  r->Observe("p", "one");
  r->Observe("p", "two");
  draw = 1;
  r->Observe("p", "three");  // j = 1 < capacity: replaces slot 1
  EXPECT_EQ(asked, 3u);
  draw = 3;
  r->Observe("p", "four");  // j = 3: dropped
  auto samples = r->Samples("p");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Text, "one");
  EXPECT_EQ(samples[1].Text, "three");

  // A sample exactly as old as the retention is dropped, and seen restarts
  // from the kept count, so the next text is appended.
  clock->advance(std::chrono::minutes(30));
  r->Observe("p", "five");  // draws against seen 5: dropped (draw 3 >= 2)
  clock->advance(std::chrono::minutes(30));
  EXPECT_EQ(r->Count("p"), 0);
  r->Observe("p", "six");
  EXPECT_EQ(r->Count("p"), 1);

  r->Sync({{"p", true}, {"q", true}, {"off", false}});
  EXPECT_EQ(r->Count("p"), 1);  // kept
  EXPECT_TRUE(r->Enabled("q"));
  EXPECT_FALSE(r->Enabled("off"));
  r->Sync({});
  EXPECT_FALSE(r->Enabled("p"));
}

TEST(Groups, ContentWords) {
  EXPECT_EQ(ContentWords("GPU4 drivers, Drivers and drivers!"), (std::set<std::string>{"drivers"}));
  EXPECT_EQ(ContentWords("ab abcdefghijklmnopqrstuvwx abcdefghijklmnopqrstuvwxy"),
            (std::set<std::string>{"abcdefghijklmnopqrstuvwx"}));
  EXPECT_EQ(ContentWords("Ärger über Straße"), (std::set<std::string>{"ärger", "über", "straße"}));
}

std::vector<std::string> filler(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("filler" + std::string(1, static_cast<char>('a' + i % 26)) + "x");
  return out;
}

TEST(Groups, SeedsTermsAndLimits) {
  auto thirty = filler(27);
  for (int i = 0; i < 3; ++i) thirty.push_back("invoice refund customer");
  auto groups = Groups(thirty, {}, {"customer"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Count, 3);
  EXPECT_EQ(groups[0].Terms, (std::vector<std::string>{"invoice", "refund"}));

  auto forty = filler(37);
  for (int i = 0; i < 3; ++i) forty.push_back("invoice refund");
  EXPECT_TRUE(Groups(forty, {}, {}).empty());  // 3 of 40 is below one tenth
  EXPECT_TRUE(Groups({"invoice", "invoice"}, {}, {}).empty());

  // A word in more than 70 % of the corpus never seeds.
  std::vector<std::string> corpus(71, "common");
  for (int i = 0; i < 29; ++i) corpus.push_back("rare");
  EXPECT_TRUE(Groups({"common", "common", "common"}, corpus, {}).empty());
}

}  // namespace
}  // namespace halyx::routesample
