#include "internal/setupcli/setupcli.h"

#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::setupcli {

using config::join_path;

namespace {
// The parts both layouts derive from their two roots.
Layout from_roots(std::string_view home, const config::SetupRoots& roots) {
  Layout l;
  l.Home = std::string(home);
  l.DataRoot = roots.DataRoot;
  l.StateRoot = roots.StateRoot;
  l.TokenFile = join_path({roots.DataRoot, "bootstrap-admin-token"});
  l.RuntimeEnvironment = join_path({roots.DataRoot, "runtime.env"});
  l.ConnectorState = join_path({roots.StateRoot, "remote-connector.json"});
  l.PendingRoot = join_path({roots.StateRoot, "setup"});
  l.LogsRoot = join_path({roots.DataRoot, "logs"});
  l.RuntimeURL = std::string(kRuntimeURL);
  return l;
}
}  // namespace

Platform system_platform() {
  return Platform{
      .os = std::string(version::os_name()),
      .home_dir = config::system_home_dir(),
      .lookup_env = config::system_env_lookup(),
  };
}

Layout default_layout(std::string_view home) {
  Layout l = from_roots(home, config::PosixSetupRoots(home));
  l.InstallRoot = join_path({home, ".local", "share", "quav-halyx", "runtime"});
  l.BinRoot = join_path({home, ".local", "bin"});
  l.SystemdRoot = join_path({home, ".config", "systemd", "user"});
  l.LaunchAgentsRoot = join_path({home, "Library", "LaunchAgents"});
  return l;
}

Layout windows_layout(std::string_view local_app_data) {
  Layout l = from_roots(local_app_data, config::WindowsSetupRoots(local_app_data));
  l.InstallRoot = join_path({local_app_data, "quav-halyx", "runtime"});
  l.BinRoot = join_path({local_app_data, "quav-halyx", "bin"});
  return l;
}

errs::Result<Layout> user_layout() { return user_layout(system_platform()); }

errs::Result<Layout> user_layout(const Platform& platform) {
  auto home = platform.home_dir ? platform.home_dir() : errs::Result<std::string>(errs::fail("no home lookup"));
  if (!home || textfmt::trim_space(*home).empty()) return errs::fail(ErrSetupHomeUnavailable);
  if (platform.os == "windows") {
    auto folder = platform.lookup_env ? platform.lookup_env("LOCALAPPDATA") : std::nullopt;
    if (!folder || textfmt::trim_space(*folder).empty()) return errs::fail(ErrSetupLocalAppDataUnavailable);
    return windows_layout(*folder);
  }
  return default_layout(*home);
}

errs::Result<MachinePaths> ResolveMachinePaths() { return ResolveMachinePaths(system_platform()); }

errs::Result<MachinePaths> ResolveMachinePaths(const Platform& platform) {
  auto layout = user_layout(platform);
  if (!layout) return errs::fail(layout.error());
  return MachinePaths{.ConnectorState = layout->ConnectorState, .DataRoot = layout->DataRoot};
}

}  // namespace halyx::setupcli
