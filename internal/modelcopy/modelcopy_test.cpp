// The copy plan's rules, the offer registry under a fake clock and a scripted
// random source, and the route of an address.
#include "internal/modelcopy/modelcopy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/tempdir/tempdir.h"

namespace halyx::modelcopy {
namespace {

Plan llamacpp_plan(std::vector<std::pair<std::string, int64_t>> files) {
  Plan p;
  p.Object = std::string(PlanObject);
  p.ServiceKind = "llamacpp";
  p.Model = "org/model.gguf";
  p.ModelID = "llamacpp/org/model.gguf";
  for (const auto& [path, size] : files) {
    p.Files.push_back(File{.Root = "llamacpp", .Path = path, .SizeBytes = size, .Digest = {}});
    p.TotalBytes += size;
  }
  return p;
}

TEST(ModelCopyPlan, ValidationRefusesEveryBadShape) {
  struct Case {
    std::string name;
    std::function<void(Plan&)> change;
    bool valid;
  };
  const std::string upper(64, 'A');
  const std::vector<Case> cases = {
      {"as built", [](Plan&) {}, true},
      {"other object", [](Plan& p) { p.Object = "quav.halyx.model_copy"; }, false},
      {"blank model", [](Plan& p) { p.Model = "  "; }, false},
      {"no files", [](Plan& p) { p.Files.clear(); p.TotalBytes = 0; }, false},
      {"other kind", [](Plan& p) { p.ServiceKind = "vllm"; }, false},
      {"mlx without snapshot", [](Plan& p) { p.ServiceKind = "mlx"; for (auto& f : p.Files) f.Root = "mlx_hub"; }, false},
      {"mlx with snapshot", [](Plan& p) { p.ServiceKind = "mlx"; p.MLX = MLXSnapshot{}; for (auto& f : p.Files) f.Root = "mlx_hub"; }, true},
      {"llamacpp with snapshot", [](Plan& p) { p.MLX = MLXSnapshot{}; }, false},
      {"wrong root", [](Plan& p) { p.Files[0].Root = "ollama"; }, false},
      {"negative size", [](Plan& p) { p.Files[0].SizeBytes = -1; p.TotalBytes -= 11; }, false},
      {"total one more", [](Plan& p) { p.TotalBytes += 1; }, false},
      {"total one less", [](Plan& p) { p.TotalBytes -= 1; }, false},
      {"same path twice", [](Plan& p) { p.Files[1].Path = p.Files[0].Path; }, false},
      {"paths differing in case", [](Plan& p) { p.Files[1].Path = "ORG/MODEL.gguf"; }, true},
      {"upper-case digest", [upper](Plan& p) { p.Files[0].Digest = "sha256:" + upper; }, false},
      {"git-sha1 digest", [](Plan& p) { p.Files[0].Digest = "git-sha1:" + std::string(40, 'a'); }, true},
      {"crc digest", [](Plan& p) { p.Files[0].Digest = "crc32c:00000000"; }, false},
      {"sum past 2^62", [](Plan& p) {
         p.Files[0].SizeBytes = maxPlanBytes; p.Files[1].SizeBytes = 1; p.TotalBytes = maxPlanBytes + 1; }, false},
      {"exactly 2^62", [](Plan& p) { p.Files[0].SizeBytes = maxPlanBytes; p.Files[1].SizeBytes = 0; p.TotalBytes = maxPlanBytes; }, true},
  };
  for (const auto& c : cases) {
    Plan p = llamacpp_plan({{"org/model.gguf", 10}, {"org/mmproj.gguf", 5}});
    c.change(p);
    auto st = p.Validate();
    EXPECT_EQ(bool(st), c.valid) << c.name;
    if (!st) {
      EXPECT_TRUE(errs::is(st.error(), ErrInvalidPlan)) << c.name;
    }
  }
  std::vector<std::pair<std::string, int64_t>> many;
  for (size_t i = 0; i < MaxPlanFiles; ++i) many.emplace_back("f" + std::to_string(i), 1);
  EXPECT_TRUE(llamacpp_plan(many).Validate());
  many.emplace_back("one-more", 1);
  EXPECT_FALSE(llamacpp_plan(many).Validate());
}

TEST(ModelCopyPlan, CleanRelativePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.gguf", true},     {"a/c:d", true},  {"", false},         {"/a", false},     {"a/../b", false},
      {"a/./b", false},       {"a//b", false},  {"a/", false},       {"a\\b", false},   {"c:/x", false},
      {"a\tb", false},        {std::string(1024, 'a'), true},        {std::string(1025, 'a'), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(CleanRelativePath(path), want) << path;
}

TEST(ModelCopyPlan, WireFormKeepsFieldOrder) {
  Plan p = llamacpp_plan({{"m.gguf", 3}});
  p.Files[0].Digest = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(jsonx::encode(p),
            R"({"object":"quav.halyx.model_copy_plan","serviceKind":"llamacpp","model":"org/model.gguf",)"
            R"("modelId":"llamacpp/org/model.gguf","files":[{"root":"llamacpp","path":"m.gguf","sizeBytes":3,)"
            R"("digest":"sha256:)" + std::string(64, 'a') + R"("}],"totalBytes":3})");
  auto back = jsonx::decode<Plan>(jsonx::encode(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  auto refused = Refuse("grant_invalid", "The copy grant is no longer valid.");
  EXPECT_EQ(refused.message(), "The copy grant is no longer valid.");
  ASSERT_NE(problem_of(refused), nullptr);
  EXPECT_EQ(jsonx::encode(*problem_of(refused)),
            R"({"reason":"grant_invalid","message":"The copy grant is no longer valid."})");
}

class OffersTest : public ::testing::Test {
 protected:
  std::map<std::string, LocalFile> files() { return {{"org/model.gguf", LocalFile{"/m/org/model.gguf", 10, {}}}}; }
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1'700'000'000));
  unsigned char next = 0;
  Offers offers{std::chrono::hours(24), clock, [this](unsigned char* out, size_t n) {
                  std::fill(out, out + n, ++next);
                  return true;
                }};
  Plan plan = llamacpp_plan({{"org/model.gguf", 10}});
};

TEST_F(OffersTest, GrantIsUsableUntilExpiryAndStoredOnlyAsItsHash) {
  auto minted = offers.Mint(plan, files());
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->Grant.size(), 58u);
  EXPECT_TRUE(minted->Grant.starts_with("quav_halyx_mcg_"));
  // 32 bytes of 0x01 in URL-safe Base64 without padding.
  EXPECT_EQ(minted->Grant.substr(15), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE");
  EXPECT_EQ(minted->ExpiresAt, clock->now() + std::chrono::hours(24));
  EXPECT_EQ(grantHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (int i = 0; i < 3; ++i) {
    auto offer = offers.Lookup(minted->Grant);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Plan, plan);
    EXPECT_EQ(offer->Files.at("org/model.gguf").Path, "/m/org/model.gguf");
    clock->set(clock->now() + std::chrono::hours(1));
  }
  EXPECT_TRUE(errs::is(offers.Lookup("").error(), ErrOfferInvalid));
  EXPECT_TRUE(errs::is(offers.Lookup(minted->Grant + "x").error(), ErrOfferInvalid));
  // At the instant of expiry it is gone.
  clock->set(minted->ExpiresAt);
  EXPECT_TRUE(errs::is(offers.Lookup(minted->Grant).error(), ErrOfferInvalid));
}

TEST_F(OffersTest, MintRefusesAndFilesNothing) {
  auto missing_file = offers.Mint(plan, {});
  EXPECT_TRUE(errs::is(missing_file.error(), ErrInvalidPlan));
  Plan bad = plan;
  bad.TotalBytes = 1;
  EXPECT_TRUE(errs::is(offers.Mint(bad, files()).error(), ErrInvalidPlan));
  Offers broken(std::chrono::hours(1), clock, [](unsigned char*, size_t) { return false; });
  EXPECT_FALSE(broken.Mint(plan, files()));
}

TEST_F(OffersTest, FullRegistryEvictsTheLeastRecentlyUsed) {
  std::vector<std::string> grants;
  for (size_t i = 0; i < maxActiveOffers; ++i) {
    auto m = offers.Mint(plan, files());
    ASSERT_TRUE(m);
    grants.push_back(m->Grant);
    clock->set(clock->now() + std::chrono::seconds(1));
  }
  // The oldest is used again, so the second oldest goes instead.
  ASSERT_TRUE(offers.Lookup(grants[0]));
  clock->set(clock->now() + std::chrono::seconds(1));
  ASSERT_TRUE(offers.Mint(plan, files()));
  EXPECT_TRUE(offers.Lookup(grants[0]));
  EXPECT_TRUE(errs::is(offers.Lookup(grants[1]).error(), ErrOfferInvalid));
  for (size_t i = 2; i < grants.size(); ++i) EXPECT_TRUE(offers.Lookup(grants[i])) << i;
}

TEST(ModelCopyRoutes, TunnelAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100.64.0.1", "tunnel"},   {"100.127.255.254", "tunnel"}, {"::ffff:100.64.0.9", "tunnel"},
      {"100.128.0.1", "network"}, {"10.0.0.1", "network"},       {"::1", "network"},
      {"mac.local", "network"},   {"", "network"},
  };
  for (const auto& [host, route] : cases) {
    EXPECT_EQ(RouteFor(host), route) << host;
    EXPECT_EQ(IsTunnelHost(host), route == "tunnel") << host;
  }
  EXPECT_TRUE(ThunderboltHosts().empty());
}

TEST(ModelCopyDigest, CRC32COfFiles) {
  // The standard check value, and a sum carried across calls.
  EXPECT_EQ(crc32c(0, "123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(crc32c(0, "1234"), "56789"), 0xE3069283u);
  halyx::testing::TempDir dir("halyx-copy-digest");
  EXPECT_EQ(*CopyFileDigest(ctx::background(), dir.write("empty", "")), "crc32c:00000000");
  EXPECT_EQ(*CopyFileDigest(ctx::background(), dir.write("digits", "123456789")), "crc32c:e3069283");
  // Past one block, the sum goes on across the blocks.
  std::string big(copyDigestBlockBytes + 3, 'x');
  EXPECT_EQ(*CopyFileDigest(ctx::background(), dir.write("big", big)),
            fmt::format("crc32c:{:08x}", crc32c(0, big)));
  EXPECT_FALSE(CopyFileDigest(ctx::background(), dir.file("missing")));
  auto [ended, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_FALSE(CopyFileDigest(ended, dir.file("big")));
}

}  // namespace
}  // namespace halyx::modelcopy
