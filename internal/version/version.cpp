#include "internal/version/version.h"

#include "halyx/version_build.h"

namespace halyx::version {

std::string_view os_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

namespace {
std::string compiler() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}
}  // namespace

Info Get() {
  return Info{
      .Object = std::string(kObject),
      .Name = std::string(kName),
      .Version = build::kVersion,
      .Commit = build::kCommit,
      .BuildDate = build::kBuildDate,
      .Compiler = compiler(),
      .Platform = std::string(os_name()) + "/" + std::string(arch_name()),
  };
}

std::string_view Version() { return build::kVersion; }

bool is_development_version(std::string_view version) { return version == "dev" || version.starts_with("dev."); }

bool IsDevelopment() { return is_development_version(Version()); }

std::string json_line(const Info& info) {
  std::string out = jsonx::encode(info);
  out.push_back('\n');
  return out;
}

}  // namespace halyx::version
