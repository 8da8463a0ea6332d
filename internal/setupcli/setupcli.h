// The folders and files of a machine set up for its user: where the service's
// executable, data, bootstrap token, environment file and connector state live
// and where user services are registered. Pure path computations; nothing is
// created or checked on disk.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/errs/errs.h"

namespace halyx::setupcli {

inline const errs::Error& ErrSetupHomeUnavailable = errs::sentinel("SETUP_HOME_UNAVAILABLE");
inline const errs::Error& ErrSetupLocalAppDataUnavailable = errs::sentinel("SETUP_LOCAL_APPDATA_UNAVAILABLE");

inline constexpr std::string_view kRuntimeURL = "http://127.0.0.1:3939";

struct Layout {
  std::string Home;  // the home directory; on Windows the local application-data folder
  std::string InstallRoot;
  std::string DataRoot;
  std::string BinRoot;
  std::string TokenFile;
  std::string RuntimeEnvironment;
  std::string ConnectorState;
  std::string PendingRoot;
  std::string StateRoot;
  std::string SystemdRoot;       // empty on Windows
  std::string LaunchAgentsRoot;  // empty on Windows
  std::string LogsRoot;
  std::string RuntimeURL;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct MachinePaths {
  std::string ConnectorState;
  std::string DataRoot;
  friend bool operator==(const MachinePaths&, const MachinePaths&) = default;
};

// What the user's layout is computed from; tests replace each part.
struct Platform {
  std::string os;  // "linux", "darwin", "windows", ...
  config::HomeDirLookup home_dir;
  config::EnvLookup lookup_env;
};
// The running system's name, home directory and environment.
Platform system_platform();

// The Linux and macOS layout under a home directory.
Layout default_layout(std::string_view home);
// The Windows layout under the local application-data folder.
Layout windows_layout(std::string_view local_app_data);

// The layout of the current user: a home directory is required on every
// system; Windows also needs LOCALAPPDATA.
errs::Result<Layout> user_layout();
errs::Result<Layout> user_layout(const Platform& platform);

// The machine's connector state file and data root.
errs::Result<MachinePaths> ResolveMachinePaths();
errs::Result<MachinePaths> ResolveMachinePaths(const Platform& platform);

}  // namespace halyx::setupcli
