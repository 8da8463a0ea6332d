#include "internal/setupcli/setupcli.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/version/version.h"

namespace halyx::setupcli {
namespace {

Platform platform(std::string os, errs::Result<std::string> home, std::map<std::string, std::string> env = {}) {
  return Platform{
      .os = std::move(os),
      .home_dir = [home] { return home; },
      .lookup_env = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
  };
}

TEST(SetupLayout, PosixAndWindowsForms) {
  // Linux and macOS share one layout; both service folders are part of it.
  for (std::string os : {"linux", "darwin"}) {
    auto l = user_layout(platform(os, std::string("/home/ada/")));
    ASSERT_TRUE(l) << os << ": " << l.error().message();
    EXPECT_EQ(*l, (Layout{
                      .Home = "/home/ada/",
                      .InstallRoot = "/home/ada/.local/share/quav-halyx/runtime",
                      .DataRoot = "/home/ada/.local/share/quav-halyx/data",
                      .BinRoot = "/home/ada/.local/bin",
                      .TokenFile = "/home/ada/.local/share/quav-halyx/data/bootstrap-admin-token",
                      .RuntimeEnvironment = "/home/ada/.local/share/quav-halyx/data/runtime.env",
                      .ConnectorState = "/home/ada/.config/Quav/Halyx/remote-connector.json",
                      .PendingRoot = "/home/ada/.config/Quav/Halyx/setup",
                      .StateRoot = "/home/ada/.config/Quav/Halyx",
                      .SystemdRoot = "/home/ada/.config/systemd/user",
                      .LaunchAgentsRoot = "/home/ada/Library/LaunchAgents",
                      .LogsRoot = "/home/ada/.local/share/quav-halyx/data/logs",
                      .RuntimeURL = "http://127.0.0.1:3939",
                  }))
        << os;
  }

  // Windows takes LOCALAPPDATA as read, and still needs a home directory.
  auto w = user_layout(platform("windows", std::string("/users/ada"), {{"LOCALAPPDATA", "/appdata/local"}}));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, (Layout{
                    .Home = "/appdata/local",
                    .InstallRoot = "/appdata/local/quav-halyx/runtime",
                    .DataRoot = "/appdata/local/quav-halyx/data",
                    .BinRoot = "/appdata/local/quav-halyx/bin",
                    .TokenFile = "/appdata/local/quav-halyx/data/bootstrap-admin-token",
                    .RuntimeEnvironment = "/appdata/local/quav-halyx/data/runtime.env",
                    .ConnectorState = "/appdata/local/Quav/Halyx/remote-connector.json",
                    .PendingRoot = "/appdata/local/Quav/Halyx/setup",
                    .StateRoot = "/appdata/local/Quav/Halyx",
                    .SystemdRoot = "",
                    .LaunchAgentsRoot = "",
                    .LogsRoot = "/appdata/local/quav-halyx/data/logs",
                    .RuntimeURL = "http://127.0.0.1:3939",
                }));

  EXPECT_EQ(config::PosixSetupRoots("/h"), (config::SetupRoots{"/h/.local/share/quav-halyx/data", "/h/.config/Quav/Halyx"}));
  EXPECT_EQ(config::WindowsSetupRoots("/l"), (config::SetupRoots{"/l/quav-halyx/data", "/l/Quav/Halyx"}));
}

TEST(SetupLayout, MissingFolders) {
  struct Case {
    Platform p;
    errs::Error want;
  } cases[] = {
      {platform("linux", std::string(" \t")), ErrSetupHomeUnavailable},
      {platform("darwin", errs::fail("$HOME is not defined")), ErrSetupHomeUnavailable},
      {platform("windows", std::string(""), {{"LOCALAPPDATA", "/appdata"}}), ErrSetupHomeUnavailable},
      {platform("windows", std::string("/users/ada")), ErrSetupLocalAppDataUnavailable},
      {platform("windows", std::string("/users/ada"), {{"LOCALAPPDATA", "  "}}), ErrSetupLocalAppDataUnavailable},
  };
  for (const auto& tc : cases) {
    auto paths = ResolveMachinePaths(tc.p);
    ASSERT_FALSE(paths) << tc.p.os;
    EXPECT_TRUE(errs::is(paths.error(), tc.want)) << paths.error().message();
    EXPECT_EQ(paths.error().message(), tc.want.message());
  }
  EXPECT_EQ(ErrSetupHomeUnavailable.message(), "SETUP_HOME_UNAVAILABLE");
  EXPECT_EQ(ErrSetupLocalAppDataUnavailable.message(), "SETUP_LOCAL_APPDATA_UNAVAILABLE");
}

TEST(SetupLayout, MachinePathsComeFromTheLayout) {
  auto paths = ResolveMachinePaths(platform("linux", std::string("/home/ada")));
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, (MachinePaths{.ConnectorState = "/home/ada/.config/Quav/Halyx/remote-connector.json",
                                  .DataRoot = "/home/ada/.local/share/quav-halyx/data"}));
  EXPECT_EQ(system_platform().os, version::os_name());
}

}  // namespace
}  // namespace halyx::setupcli
