// Build information of this binary: what `quav-halyx version` prints and
// `GET /version` serves.
#pragma once

#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.h"

namespace halyx::version {

inline constexpr std::string_view kObject = "quav.halyx.version";
inline constexpr std::string_view kName = "quav-halyx";

// Operating system and processor architecture of this build, in the short
// forms used across the system ("linux", "darwin", "windows"; "amd64", "arm64").
std::string_view os_name();
std::string_view arch_name();

struct Info {
  std::string Object;
  std::string Name;
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  std::string Compiler;  // toolchain that built the binary ("gcc 12.2.0")
  std::string Platform;  // "<os>/<arch>"

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &Info::Object), jsonx::field("name", &Info::Name),
                           jsonx::field("version", &Info::Version), jsonx::field("commit", &Info::Commit),
                           jsonx::field("buildDate", &Info::BuildDate), jsonx::field("compiler", &Info::Compiler),
                           jsonx::field("platform", &Info::Platform));
  }
  friend bool operator==(const Info&, const Info&) = default;
};

// The build information of this binary.
Info Get();

// The release version fixed at build time (Get().Version).
std::string_view Version();

// True for development builds: the version is exactly "dev" or begins with "dev.".
bool IsDevelopment();
bool is_development_version(std::string_view version);

// One line of compact JSON with HTML characters escaped, ending in a newline.
std::string json_line(const Info& info);

}  // namespace halyx::version
