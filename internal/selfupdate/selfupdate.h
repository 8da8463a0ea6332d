// Self-update, restart and removal of the runtime service.
//
// The service updates itself from its own signed release feed: Check reads the
// feed, Apply downloads the release for this platform, verifies it against the
// signed feed, unpacks it into a new folder of the versions directory and hands
// the switch to somebody outside the running process (the desktop application
// through the update request file, or the release's setup program).
// Restart and decommission likewise go through the setup program, started
// detached so that it outlives the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::selfupdate {

// ---- constants and errors

inline constexpr int64_t maximumFeedBytes = 4 * 1024 * 1024;
inline constexpr int64_t maximumArchiveBytes = 512 * 1024 * 1024;
inline constexpr int appManagedUpdateRequestSchemaVersion = 1;
inline constexpr std::chrono::seconds appManagedUpdateActivationDelay{1};
inline constexpr std::string_view DefaultChannel = "stable";
inline constexpr std::string_view DefaultTrustedKeyID = "quav-app-runtime-feed-1";
inline constexpr std::string_view StatusObject = "quav.halyx.runtime_update";

inline const errs::Error& ErrNotConfigured = errs::sentinel("runtime self-update is not configured in this build");
inline const errs::Error& ErrNoUpdate = errs::sentinel("this runtime already runs the latest release");
inline const errs::Error& ErrRestartNotConfigured = errs::sentinel("runtime restart is not configured");
inline const errs::Error& ErrDecommissionNotConfigured = errs::sentinel("runtime decommission is not configured");

// The built-in feed address and trusted-key text ("quav-app-runtime-feed-1=<key>").
std::string DefaultFeedURL();
std::string DefaultTrustedKeys();

// Reads one environment variable ("" when unset); tests pass their own.
using EnvLookup = std::function<std::string(std::string_view)>;
std::string process_env(std::string_view name);

// ---- paths

// Lexically cleaned path: repeated separators collapsed, "." removed, ".."
// resolved against earlier elements, no trailing separator, "" becomes ".".
std::string clean_path(std::string_view path);

// The path of the running executable, or "" when unknown.
std::string executable_path();

// The versions directory derived from the executable's path: "versions" beside
// a "current" folder (only when it exists as a directory), or the folder above
// the executable's version folder when that is named "versions"; else "".
std::string runtimeVersionsDir(std::string_view executable);

// "quav-halyx-setup", or "quav-halyx-setup.exe" for windows.
std::string setupBinaryName(std::string_view target_os);

// ---- release archives

// The path of an archive entry below the target, or "" to skip the entry: the
// one top-level directory is dropped, "._*" companions and the top directory
// entry itself are skipped.
std::string flattenArchivePath(std::string_view name);

// Unpacks a gzip-compressed tar archive into target, which must be missing or
// empty. Only regular files (created exclusively, with their permission bits or
// 0644) and directories are allowed; a path that would leave target fails.
errs::Status extractRuntimeArchive(std::string_view archive, const std::string& target);

// ---- the update request file for the desktop application

struct AppManagedUpdateRequest {
  int64_t SchemaVersion = 0;
  std::string RuntimeVersion;
  timex::Time ActivateAfter;

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("schemaVersion", &AppManagedUpdateRequest::SchemaVersion),
                           jsonx::field("runtimeVersion", &AppManagedUpdateRequest::RuntimeVersion),
                           jsonx::field("activateAfter", &AppManagedUpdateRequest::ActivateAfter));
  }
  friend bool operator==(const AppManagedUpdateRequest&, const AppManagedUpdateRequest&) = default;
};

// Non-empty after trimming, not "." or "..", no "/" or "\".
bool validAppManagedRuntimeVersion(std::string_view version);

// Writes {schemaVersion, runtimeVersion, activateAfter = now + 1 s} and a line
// feed to the absolute path, through a temporary file of mode 0600.
errs::Status writeAppManagedUpdateRequest(std::string_view path, std::string_view version,
                                          const std::shared_ptr<timex::Clock>& clock = nullptr);

// Reads and checks the file strictly: one object with only the three members.
errs::Result<AppManagedUpdateRequest> ReadAppManagedUpdateRequest(const std::string& path);

// ---- restart and decommission

using SpawnFunc = std::function<errs::Status(const std::string& program, const std::vector<std::string>& args)>;

class Restarter {
 public:
  Restarter() = default;
  Restarter(std::string setup_binary, SpawnFunc spawn, std::function<errs::Status()> restart)
      : setupBinary(std::move(setup_binary)), spawn(std::move(spawn)), restart(std::move(restart)) {}

  errs::Status Restart();

  std::string setupBinary;
  SpawnFunc spawn;
  // Replaces everything else when present (development harness).
  std::function<errs::Status()> restart;
};

// The restarter of the running service: the development pipe named by
// QUAV_HALYX_DEVELOPMENT_RESTART_FD, else the setup program beside the
// executable in a managed installation, else an unconfigured one.
Restarter NewRestarterForRuntime();
Restarter NewRestarterFor(std::string_view executable, const EnvLookup& env);

// The setup program refused a decommission with a code from its standard error.
struct DecommissionRefusedError {
  std::string Code;
  std::string Error() const { return "decommission refused: " + Code; }
};

class Decommissioner {
 public:
  errs::Status Decommission(const ctx::Context& c, bool remove_models, const std::vector<std::string>& credential_refs);

  std::string setupBinary;
  std::function<errs::Status(const ctx::Context&, const std::string& setup_binary)> preflight;
  SpawnFunc spawn;
  std::function<errs::Result<std::string>(const std::string& setup_binary)> stage;
};

Decommissioner NewDecommissionerForRuntime();
Decommissioner NewDecommissionerFor(std::string_view executable);

// Runs the setup program with "--preflight-decommission" for at most 10 s.
errs::Status preflightDecommission(const ctx::Context& c, const std::string& setup_binary);
// The first word of the output that begins with "SETUP_DECOMMISSION_", without
// trailing colons; "" when there is none.
std::string decommissionRefusalCode(std::string_view output);
// Copies the setup program to "quav-halyx-decommission-*" in the system's
// temporary directory with mode 0700 and returns the copy's path.
errs::Result<std::string> stageSetupHelper(const std::string& source);

}  // namespace halyx::selfupdate
