#include "internal/runtimecopy/runtimecopy.h"

#include <set>

#include <gtest/gtest.h>

namespace halyx::runtimecopy {
namespace {

using namespace std::chrono_literals;

Plan good_plan() {
  Plan p;
  p.Object = "quav.halyx.runtime_copy_plan";
  p.RuntimeID = "llamacpp";
  p.RuntimeVersion = "b4500";
  p.OS = "linux";
  p.Arch = "amd64";
  p.Backend = "cpu";
  p.ArchiveFormat = "tar.gz";
  p.SHA256 = std::string(64, 'a');
  p.SizeBytes = 10;
  return p;
}

TEST(Plan, ValidateInOrder) {
  struct Case {
    std::string name;
    std::function<void(Plan&)> edit;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"good", [](Plan&) {}, ""},
           {"upper digest", [](Plan& p) { p.SHA256 = std::string(64, 'A'); }, "runtime copy plan digest is invalid"},
           {"short digest", [](Plan& p) { p.SHA256 = std::string(63, 'a'); }, "runtime copy plan is invalid"},
           {"wrong object", [](Plan& p) { p.Object = "x"; }, "runtime copy plan is invalid"},
           {"zero size", [](Plan& p) { p.SizeBytes = 0; }, "runtime copy plan is invalid"},
           {"empty backend, wrong object",
            [](Plan& p) {
              p.Backend = "";
              p.Object = "x";
            },
            "runtime copy plan contains an invalid token"},
           {"padded version", [](Plan& p) { p.RuntimeVersion = "1.0 "; }, "runtime copy plan contains an invalid token"},
           {"slash", [](Plan& p) { p.RuntimeVersion = "1/0"; }, "runtime copy plan contains an invalid token"},
           {"tab", [](Plan& p) { p.OS = "li\tnux"; }, "runtime copy plan contains an invalid token"},
           {"long", [](Plan& p) { p.Arch = std::string(129, 'a'); }, "runtime copy plan contains an invalid token"},
           {"128 ok", [](Plan& p) { p.Arch = std::string(128, 'a'); }, ""},
       }) {
    Plan p = good_plan();
    c.edit(p);
    auto st = p.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(jsonx::encode(good_plan()),
            R"({"object":"quav.halyx.runtime_copy_plan","runtimeId":"llamacpp","runtimeVersion":"b4500","os":"linux",)"
            R"("arch":"amd64","backend":"cpu","archiveFormat":"tar.gz","sha256":")" +
                std::string(64, 'a') + R"(","sizeBytes":10})");
}

struct OffersTest : ::testing::Test {
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1700000000));
  std::shared_ptr<Offers> offers = NewOffers(1h, clock);
};

TEST_F(OffersTest, MintAndLookup) {
  EXPECT_EQ(offers->Mint(Plan{}, {"/a", {}}).error().message(), "runtime copy offer is invalid");
  EXPECT_EQ(offers->Mint(good_plan(), {"  ", {}}).error().message(), "runtime copy offer is invalid");

  auto minted = offers->Mint(good_plan(), {"/data/a.tar.gz", timex::Time::from_unix(5)});
  ASSERT_TRUE(minted);
  const std::string& grant = minted->first;
  EXPECT_EQ(grant.size(), 58u);
  EXPECT_TRUE(grant.starts_with("quav_halyx_rcg_"));
  EXPECT_EQ(minted->second, clock->now() + 1h);

  clock->advance(30min);
  auto a = offers->Lookup(grant);
  auto b = offers->Lookup("  " + grant + "\n");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Artifact.Path, "/data/a.tar.gz");
  EXPECT_EQ(b->Plan.RuntimeVersion, "b4500");
  std::string changed = grant;
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(offers->Lookup(changed).error(), ErrOfferInvalid);

  // Lookups do not extend life: gone at the expiry instant.
  clock->advance(30min);
  EXPECT_EQ(offers->Lookup(grant).error(), ErrOfferInvalid);
  EXPECT_EQ(offers->size(), 0u);
}

TEST_F(OffersTest, EvictsLeastRecentlyUsed) {
  std::vector<std::string> grants;
  std::set<std::string> distinct;
  for (size_t i = 0; i < maxOffers; ++i) {
    grants.push_back(offers->Mint(good_plan(), {"/a", {}})->first);
    distinct.insert(grants.back());
    clock->advance(1s);
  }
  EXPECT_EQ(distinct.size(), maxOffers);
  // The first grant is used again, so the second is now the least recently used.
  ASSERT_TRUE(offers->Lookup(grants[0]));
  clock->advance(1s);
  auto extra = offers->Mint(good_plan(), {"/a", {}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(offers->size(), maxOffers);
  EXPECT_TRUE(offers->Lookup(grants[0]));
  EXPECT_EQ(offers->Lookup(grants[1]).error(), ErrOfferInvalid);
  EXPECT_TRUE(offers->Lookup(extra->first));
}

TEST(CleanBaseURL, OnlyPrivateLiteralOrigins) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {" http://192.168.1.20:3939/ ", "http://192.168.1.20:3939"},
           {"HTTPS://10.1.2.3", "https://10.1.2.3"},
           {"http://127.0.0.1:3939", "http://127.0.0.1:3939"},
           {"http://172.31.255.1", "http://172.31.255.1"},
           {"http://100.64.0.1:3939", "http://100.64.0.1:3939"},
           {"http://100.127.255.254", "http://100.127.255.254"},
           {"http://169.254.10.10", "http://169.254.10.10"},
           {"http://[fe80::1]:3939/", "http://[fe80::1]:3939"},
           {"http://[::1]:3939", "http://[::1]:3939"},
           {"http://[fd00::5]", "http://[fd00::5]"},
           {"http://[::ffff:10.0.0.1]:80", "http://[::ffff:10.0.0.1]:80"},
           {"http://[::ffff:8.8.8.8]", std::nullopt},
           {"http://100.128.0.1", std::nullopt},
           {"http://172.32.0.1", std::nullopt},
           {"http://8.8.8.8", std::nullopt},
           {"http://[2001:db8::1]", std::nullopt},
           {"http://localhost:3939", std::nullopt},
           {"http://nas.local", std::nullopt},
           {"ftp://10.0.0.1", std::nullopt},
           {"http://10.0.0.1/v1", std::nullopt},
           {"http://10.0.0.1/?a=1", std::nullopt},
           {"http://10.0.0.1/#f", std::nullopt},
           {"http://user:pw@10.0.0.1", std::nullopt},
           {"http:///x", std::nullopt},
           {"10.0.0.1:3939", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(CleanBaseURL(c.raw), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace halyx::runtimecopy
