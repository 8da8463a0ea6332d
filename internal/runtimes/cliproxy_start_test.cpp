#include <gtest/gtest.h>

#include "internal/cliproxy/cliproxy.h"
#include "internal/runtimes/executor_fixture_test.h"

namespace halyx::runtimes {
namespace {

TEST_F(ExecutorTest, TheCLIProxyGetsItsConfigurationAndKeepsItsKeys) {
  auto vault = credentials::NewMemoryVault();
  auto manager = cliproxy::NewManager(vault, root.file("cliproxy"));
  executor = make_executor(10s, manager);
  install("cliproxy");
  auto service = managed_service("cliproxy");
  auto first = executor->Execute(ctx::background(), service, "start", {.Port = testutil::free_port()});
  ASSERT_FALSE(first.Err) << first.Err.message();
  EXPECT_EQ(first.Details.at("command").as_string(), "cli-proxy-api --config <generated>");
  std::string config = root.file("cliproxy/config.yaml");
  EXPECT_EQ(testutil::file_mode(config), 0600u);
  EXPECT_EQ(testutil::file_mode(root.file("cliproxy")), 0700u);
  EXPECT_EQ(testutil::file_mode(root.file("cliproxy/auth")), 0700u);
  std::string text = testutil::read_file(config);
  EXPECT_NE(text.find("allow-remote: false"), std::string::npos) << text;
  auto api = *vault->Resolve(ctx::background(), cliproxy::APIKeyRef);
  auto management = *vault->Resolve(ctx::background(), cliproxy::ManagementKeyRef);
  EXPECT_NE(text.find(api.Value()), std::string::npos);
  EXPECT_NE(text.find(management.Value()), std::string::npos);

  auto restarted = executor->Execute(ctx::background(), first.Service, "restart", {.Port = testutil::free_port()});
  ASSERT_FALSE(restarted.Err) << restarted.Err.message();
  EXPECT_TRUE(restarted.Details.at("restarted").as_bool());
  EXPECT_EQ(vault->Resolve(ctx::background(), cliproxy::APIKeyRef)->Value(), api.Value());
  EXPECT_EQ(vault->Resolve(ctx::background(), cliproxy::ManagementKeyRef)->Value(), management.Value());
  EXPECT_NE(testutil::read_file(config).find(api.Value()), std::string::npos);
}

}  // namespace
}  // namespace halyx::runtimes
