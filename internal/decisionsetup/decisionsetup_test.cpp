#include "internal/decisionsetup/decisionsetup.h"

#include <gtest/gtest.h>

namespace halyx::decisionsetup {
namespace {

TEST(DecisionCatalog, EntriesAndPullsInOrderAndFreshOnEveryCall) {
  auto first = Catalog();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].ID, "brio-flash");
  EXPECT_EQ(first[1].ID, "brio");
  for (const auto& e : first) {
    ASSERT_EQ(e.Pulls.size(), 3u);
    EXPECT_EQ(e.Pulls[0].Runtime, "mlx");
    EXPECT_EQ(e.Pulls[1].Runtime, "llamacpp");
    EXPECT_EQ(e.Pulls[2].Runtime, "ollama");
    for (const auto& p : e.Pulls) EXPECT_TRUE(p.Vision);
  }
  EXPECT_TRUE(first[0].Pulls[0].Model.ends_with("/brio-flash-oQ4e"));
  EXPECT_TRUE(first[1].Pulls[1].Repository.ends_with("/Brio-GGUF"));
  auto copy = first;
  first[0].Pulls.clear();
  first[1].Name = "changed";
  EXPECT_EQ(Catalog(), copy);
}

TEST(DecisionCatalog, FindIsExact) {
  struct Case {
    std::string entry, runtime;
    bool found;
    std::string model;
  };
  for (const auto& tc : std::vector<Case>{{"brio", "ollama", true, "brio:27b-q4_k_m"},
                                          {"brio-flash", "llamacpp", true, "Brio-Flash-Q4_K_M.gguf"},
                                          {"Brio", "ollama", false, ""},
                                          {"brio", "cliproxy", false, ""},
                                          {" brio", "ollama", false, ""}}) {
    auto f = Find(tc.entry, tc.runtime);
    EXPECT_EQ(f.found, tc.found) << tc.entry << " " << tc.runtime;
    EXPECT_EQ(f.pull.Model, tc.model);
    if (!tc.found) {
      EXPECT_EQ(f.entry, Entry{});
    }
  }
}

TEST(DecisionCatalog, RecommendFollowsItsOwnRuntimeOrderAndMemory) {
  auto all = [](std::string_view) { return true; };
  auto except = [](std::initializer_list<std::string_view> refused) {
    std::vector<std::string_view> r(refused);
    return [r](std::string_view k) { return std::find(r.begin(), r.end(), k) == r.end(); };
  };
  struct Case {
    const char* name;
    int64_t memory;
    std::function<bool(std::string_view)> usable;
    bool found;
    std::string runtime;
  };
  for (const auto& tc : std::vector<Case>{
           {"unknown memory", 0, all, true, "mlx"},
           {"mlx refused picks ollama before llamacpp", 0, except({"mlx"}), true, "ollama"},
           {"exactly 16 GiB skips ollama", 16 * gib, except({"mlx"}), true, "llamacpp"},
           {"one byte short of 16 GiB", 16 * gib - 1, except({"mlx"}), false, ""},
           {"negative memory fits", -5, except({"mlx", "ollama"}), true, "llamacpp"},
           {"nothing usable", 0, [](std::string_view) { return false; }, false, ""},
       }) {
    auto f = Recommend(tc.memory, tc.usable);
    EXPECT_EQ(f.found, tc.found) << tc.name;
    EXPECT_EQ(f.pull.Runtime, tc.runtime) << tc.name;
    if (f.found) {
      EXPECT_EQ(f.entry.ID, "brio-flash") << tc.name;
    }
  }
}

TEST(DecisionCatalog, RuntimeVersionsThatServeDecisions) {
  struct Case {
    std::string runtime, version;
    bool serves;
  };
  for (const auto& tc : std::vector<Case>{
           {"ollama", "", true},          {"mlx", "", false},           {"ollama", "v0.35.1", true},
           {"ollama", " 0.35.0 ", false}, {"ollama", "0.36", true},     {"mlx", "0.7", false},
           {"mlx", "0.7.1rc1", true},     {"mlx", "v0.10.0", true},     {"llamacpp", "b11417", false},
           {"llamacpp", "b11418", true},  {"llamacpp", "11418", true},  {"llamacpp", "b11418-cuda", false},
           {"llamacpp", "", false},       {"llamacpp", "b", false},     {"llamacpp", "+11418", true},
           {"llamacpp", "-11418", false}, {"cliproxy", "99", false},    {"Ollama", "1.0", false},
       }) {
    EXPECT_EQ(RuntimeServesDecisions(tc.runtime, tc.version), tc.serves) << tc.runtime << " " << tc.version;
  }
}

TEST(DecisionCatalog, VersionsCompareNumerically) {
  struct Case {
    std::string left, right;
    int want;
  };
  for (const auto& tc : std::vector<Case>{{"0.10.0", "0.9.9", 1},
                                          {"1.2", "1.2.0", 0},
                                          {"0.7.1rc2", "0.7.1", 0},
                                          {"1.x", "1.0", 0},
                                          {"0.35.0", "0.35.1", -1},
                                          {"", "0", 0}}) {
    EXPECT_EQ(compareVersions(tc.left, tc.right), tc.want) << tc.left << " vs " << tc.right;
  }
  EXPECT_EQ(versionParts("0.7.1rc2"), (std::vector<int64_t>{0, 7, 1}));
  EXPECT_EQ(versionParts("1.x"), (std::vector<int64_t>{1, 0}));
}

}  // namespace
}  // namespace halyx::decisionsetup
