#include "internal/domain/usage.h"

#include "internal/domain/domain.h"  // the whole package compiles as one header

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace halyx::domain {
namespace {

TEST(NormalizeEndUser, Table) {
  const std::string max(128, 'u');
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"  alice@example.test \t\n", "alice@example.test"},
      {max, max},
      {max + "u", ""},
      {"  " + max + "  ", max},  // spaces are removed before the length is measured
      {"\u3000bob\u00a0", "bob"},  // Unicode white space counts as white space
      {"a\tb", ""},
      {"a\nb", ""},
      {std::string("a\0b", 3), ""},
      {"a\x7f", ""},
      {"a\u0085b", ""},  // C1 control
      {"a\u00a0b", "a\u00a0b"},
      {"   ", ""},
      {"", ""},
      {"jos\u00e9", "jos\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeEndUser(c.value), c.want) << c.value;
}

// Sets the process time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(UsageDay, LocalTimeZone) {
  const auto at = [](const char* text) {
    auto t = timex::parse_rfc3339(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(timex::Time());
  };
  {
    ScopedTimeZone zone("<+02>-2");  // two hours ahead of UTC
    EXPECT_EQ(UsageDay(at("2026-03-01T23:30:00Z")), "2026-03-02");
    EXPECT_EQ(UsageDay(at("2026-03-01T21:59:59.999Z")), "2026-03-01");
    EXPECT_EQ(UsageDay(at("2026-12-31T22:00:00Z")), "2027-01-01");
  }
  {
    ScopedTimeZone zone("<-05>5");
    EXPECT_EQ(UsageDay(at("2026-03-01T03:00:00Z")), "2026-02-28");
    EXPECT_EQ(UsageDay(at("2024-03-01T04:59:59Z")), "2024-02-29");
  }
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(UsageDay(at("2026-03-01T23:30:00Z")), "2026-03-01");
  }
}

TEST(FleetUsageFilter, InstancesAndTokens) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string instance_id;
    List instance_ids;
    std::string_view id;
    bool want;
  };
  const Case cases[] = {
      {"", std::nullopt, "a", true},
      {"a", std::nullopt, "a", true},
      {"a", std::nullopt, "b", false},
      {"", List{{"a", "b"}}, "b", true},
      {"", List{{"a", "b"}}, "c", false},
      {"", List{std::vector<std::string>{}}, "a", false},  // present and empty lets nothing through
      {"a", List{{"b"}}, "a", false},
      {"a", List{{"b"}}, "b", false},
      {"a", List{{"a"}}, "a", true},
  };
  for (const auto& c : cases) {
    FleetUsageFilter f;
    f.InstanceID = c.instance_id;
    f.InstanceIDs = c.instance_ids;
    EXPECT_EQ(f.IncludesInstance(c.id), c.want) << c.instance_id << " " << c.id;
  }

  FleetUsageFilter f;
  EXPECT_TRUE(f.IncludesToken("tok_1"));
  f.TokenIDs = std::vector<std::string>{};
  EXPECT_FALSE(f.IncludesToken("tok_1"));
  f.TokenIDs = std::vector<std::string>{"tok_1"};
  EXPECT_TRUE(f.IncludesToken("tok_1"));
  EXPECT_FALSE(f.IncludesToken("tok_2"));

  // The embedded usage filter's fields read as the fleet filter's own.
  f.FromDay = "2026-03-01";
  const UsageEventFilter& base = f;
  EXPECT_EQ(base.FromDay, "2026-03-01");
}

TEST(UsageVocabulary, TaskTypes) {
  EXPECT_TRUE(IsValidUsageTaskType("classify"));
  EXPECT_FALSE(IsValidUsageTaskType(""));
  EXPECT_FALSE(IsValidUsageTaskType("Code"));
  EXPECT_EQ(UsageTaskTypes.size(), 15u);
  EXPECT_EQ(SearchProviderKinds.front(), "searxng");
}

}  // namespace
}  // namespace halyx::domain
