// Private device ids over a credential vault.
#include <gtest/gtest.h>

#include <atomic>

#include <re2/re2.h>

#include "internal/hostinfo/hostinfo.h"

namespace halyx::hostinfo {
namespace {

// A memory vault that counts its writes and can refuse them.
class CountingVault : public credentials::Vault {
 public:
  std::shared_ptr<credentials::MemoryVault> inner = credentials::NewMemoryVault();
  std::atomic<int> stores{0};
  std::atomic<bool> refuseStore{false};
  errs::Result<credentials::Secret> Resolve(const ctx::Context& c, const credentials::Ref& ref) override {
    return inner->Resolve(c, ref);
  }
  errs::Status Store(const ctx::Context& c, const credentials::Ref& ref, const credentials::Secret& s) override {
    ++stores;
    if (refuseStore) return errs::fail("keyring refused the write");
    return inner->Store(c, ref, s);
  }
  errs::Status Delete(const ctx::Context& c, const credentials::Ref& ref) override { return inner->Delete(c, ref); }
};

Device gpu(std::string vendor, std::string native) {
  Device d;
  d.Kind = "gpu";
  d.Vendor = std::move(vendor);
  d.nativeID = std::move(native);
  return d;
}

TEST(DeviceIdentity, StableAcrossEncodersSharingTheVault) {
  auto vault = std::make_shared<CountingVault>();
  auto c = ctx::background();
  auto first = newDeviceIdentityEncoder(vault);
  auto id = first->Encode(c, gpu("NVIDIA", "GPU-1b2c"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(RE2::FullMatch(*id, "gpu-[a-z2-7]{16}")) << *id;
  EXPECT_EQ(first->Encode(c, gpu("NVIDIA", "GPU-1b2c")), id);

  // The key was created once, as 43 characters of unpadded base64url.
  EXPECT_EQ(vault->stores, 1);
  auto key = vault->inner->Resolve(c, std::string(DeviceIdentityRef));
  ASSERT_TRUE(key);
  EXPECT_TRUE(RE2::FullMatch(key->Value(), "[A-Za-z0-9_-]{43}")) << key->Value();

  // A restart: a new encoder over the same vault stores nothing and agrees.
  auto restarted = newDeviceIdentityEncoder(vault);
  EXPECT_EQ(restarted->Encode(c, gpu(" NVIDIA ", "\tGPU-1b2c ")), id);
  EXPECT_EQ(vault->stores, 1);

  // Equal native ids of different vendors differ.
  EXPECT_NE(restarted->Encode(c, gpu("AMD", "GPU-1b2c")), id);
  // No native id, no id.
  EXPECT_FALSE(restarted->Encode(c, gpu("NVIDIA", "  ")));
  EXPECT_FALSE(newDeviceIdentityEncoder(nullptr));
}

TEST(DeviceIdentity, ARefusedStoreHoldsNothingAndIsRetried) {
  auto vault = std::make_shared<CountingVault>();
  vault->refuseStore = true;
  DeviceIdentityEncoder encoder(vault);
  auto c = ctx::background();
  EXPECT_FALSE(encoder.Encode(c, gpu("NVIDIA", "GPU-1")));
  EXPECT_FALSE(encoder.Encode(c, gpu("NVIDIA", "GPU-1")));
  EXPECT_EQ(vault->stores, 2);
  vault->refuseStore = false;
  EXPECT_TRUE(encoder.Encode(c, gpu("NVIDIA", "GPU-1")));
  EXPECT_EQ(vault->stores, 3);
}

TEST(DeviceIdentity, TheStoredTextIsTheKey) {
  // A key written by another installation of the same vault entry gives the
  // same ids: the HMAC key is the stored text itself.
  auto vault = std::make_shared<CountingVault>();
  auto c = ctx::background();
  ASSERT_TRUE(vault->inner->Store(c, std::string(DeviceIdentityRef), credentials::NewSecret("fixed-key").value()));
  auto id = newDeviceIdentityEncoder(vault)->Encode(c, gpu("NVIDIA", "GPU-1b2c"));
  EXPECT_EQ(vault->stores, 0);
  // HMAC-SHA256("fixed-key", "gpu\0NVIDIA\0GPU-1b2c\0"), first 10 bytes in base32.
  EXPECT_EQ(id, "gpu-jjshapq4clcv6du6");
}

}  // namespace
}  // namespace halyx::hostinfo
