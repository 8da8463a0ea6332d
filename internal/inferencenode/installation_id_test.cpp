#include "internal/inferencenode/installation_id.h"

#include <gtest/gtest.h>

namespace halyx::inferencenode {
namespace {

// Refuses every write.
class ReadOnlyVault : public credentials::MemoryVault {
 public:
  errs::Status Store(const ctx::Context&, const credentials::Ref&, const credentials::Secret&) override {
    return errs::fail(credentials::ErrAccessDenied);
  }
};

TEST(InstallationID, MadeOnceThenReadBack) {
  auto vault = credentials::NewMemoryVault();
  auto c = ctx::background();
  auto first = InstallationID(c, *vault);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->starts_with("hxi_"));
  EXPECT_EQ(first->size(), 4u + 32u);
  EXPECT_EQ(*InstallationID(c, *vault), *first);

  ASSERT_TRUE(vault->Store(c, InstallationIDRef, *credentials::NewSecret("  hxi_kept  ")));
  EXPECT_EQ(*InstallationID(c, *vault), "hxi_kept");

  ASSERT_TRUE(vault->Store(c, InstallationIDRef, *credentials::NewSecret(std::string(257, 'x'))));
  auto replaced = InstallationID(c, *vault);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->starts_with("hxi_"));
  EXPECT_EQ(vault->Resolve(c, InstallationIDRef)->Value(), *replaced);
}

TEST(InstallationID, AFailedStoreGivesNoIdentity) {
  ReadOnlyVault vault;
  auto id = InstallationID(ctx::background(), vault);
  ASSERT_FALSE(id);
  EXPECT_TRUE(errs::is(id.error(), credentials::ErrAccessDenied));
}

}  // namespace
}  // namespace halyx::inferencenode
