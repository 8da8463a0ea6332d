// Recorded tool output and fixture helpers for tests of host facts: fake
// tools are small scripts in a folder that a test's command runner searches
// instead of PATH; DRM cards are folders under a fixture root.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "internal/hostinfo/hostinfo.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::hostinfo::fixture {

inline constexpr int64_t MiB = 1048576;
inline constexpr int64_t GiB = 1073741824;

inline constexpr std::string_view nvidiaSMI4090 =
    "GPU-1b2c, NVIDIA GeForce RTX 4090, 550.54.14, 8.9, 24564, 1234, 23012\n";

inline constexpr std::string_view vulkanSummary4090 = R"(==========
VULKANINFO
==========

Vulkan Instance Version: 1.3.275

Devices:
========
GPU0:
	apiVersion         = 1.3.277
	driverVersion      = 550.54.14
	vendorID           = 0x10de
	deviceID           = 0x2684
	deviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
	deviceName         = NVIDIA GeForce RTX 4090
GPU1:
	apiVersion         = 1.3.274
	vendorID           = 0x10005
	deviceID           = 0x0000
	deviceType         = PHYSICAL_DEVICE_TYPE_CPU
	deviceName         = llvmpipe (LLVM 17.0.6, 256 bits)
)";

// Writes an executable script named name into dir.
inline void writeTool(const testing::TempDir& dir, std::string_view name, std::string_view script) {
  std::string path = dir.write(name, "#!/bin/sh\n" + std::string(script));
  ::chmod(path.c_str(), 0755);
}

// A tool that prints out for the argument list args (all arguments joined by
// one space) and fails for any other.
inline std::string printFor(std::string_view args, std::string_view out) {
  std::string script = "if [ \"$*\" = \"" + std::string(args) + "\" ]; then cat <<'HALYX_EOF'\n";
  script += out;
  if (!out.ends_with("\n")) script += "\n";
  script += "HALYX_EOF\nexit 0\nfi\nexit 1\n";
  return script;
}

// Writes a file at a path relative to the folder, creating the folders on the way.
inline std::string writeUnder(const testing::TempDir& root, std::string_view rel, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(root.file(rel)).parent_path());
  return root.write(rel, content);
}

// A DRM card under root/sys/class/drm/<card>/device holding the given files.
inline void writeDRMCard(const testing::TempDir& root, std::string_view card,
                         const std::map<std::string, std::string>& files) {
  std::string base = "sys/class/drm/" + std::string(card) + "/device";
  std::filesystem::create_directories(root.file(base));
  for (const auto& [name, content] : files) root.write(base + "/" + name, content);
}

// A runner searching only dir.
inline CommandRunner toolsIn(const testing::TempDir& dir) { return NewCommandRunner(RunLimits{.SearchPath = dir.path()}); }

}  // namespace halyx::hostinfo::fixture
