#include "internal/logging/logging.h"

#include <gtest/gtest.h>

namespace halyx::logging {
namespace {

TEST(TextHandler, KeyValueLineWithQuotingWhereNeeded) {
  Record r{timex::Time::from_unix(1772360430, 123'456'789), Level::Warn, "close application",
           {{"error", errs::New("disk full")}, {"address", "127.0.0.1:3939"}, {"n", 3}, {"ok", true},
            {"wait", std::chrono::milliseconds(1500)}, {"empty", ""}}};
  EXPECT_EQ(TextHandler::format(r),
            "time=2026-03-01T10:20:30.123Z level=WARN msg=\"close application\" error=\"disk full\" "
            "address=127.0.0.1:3939 n=3 ok=true wait=1.5s empty=\"\"");
}

TEST(Default, ReplaceAndRestore) {
  auto capture = std::make_shared<CaptureHandler>();
  auto old = set_default(capture);
  info("hello", {{"k", "v"}});
  debug("dropped? no, capture takes all");
  set_default(old);
  info("not captured");
  auto recs = capture->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "hello");
  ASSERT_NE(recs[0].find("k"), nullptr);
  EXPECT_EQ(recs[0].find("k")->text(), "v");
  EXPECT_FALSE(capture->contains("not captured"));
}

}  // namespace
}  // namespace halyx::logging
