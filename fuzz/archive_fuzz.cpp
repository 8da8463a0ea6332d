// Runtime release archives (tar.gz, tar.zst, zip): the plan that refuses
// every entry that could write outside the destination, and the extraction
// that writes only what the plan holds. Tar bytes are usually compressed here
// so the fuzzer works on the tar format itself; some inputs reach the
// decompressors raw. An extracted tree holds exactly the plan's entries, all
// inside the destination.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "internal/runtimerelease/archive.h"
#include "testing/releasearchive/releasearchive.h"

namespace runtimerelease = halyx::runtimerelease;
namespace fs = std::filesystem;

namespace {

const std::string& scratch() {
  static const halyx::fuzz::ScratchDir dir("halyx-archive-fuzz");
  return dir.path();
}

bool clean_relative(const std::string& p) {
  if (p.empty() || p == "." || p.front() == '/' || p.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view seg(p.data() + start, (slash == std::string::npos ? p.size() : slash) - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take() % 5;
  std::string bytes(in.rest);
  runtimerelease::ReleaseArtifact artifact{.OS = "linux", .Arch = "amd64", .ExecutablePath = "bin/llama-server"};
  switch (mode) {
    case 0: artifact.ArchiveFormat = "tar.gz"; bytes = halyx::testing_support::gzipBytes(bytes); break;
    case 1: artifact.ArchiveFormat = "tar.zst"; bytes = halyx::testing_support::zstdBytes(bytes); break;
    case 2: artifact.ArchiveFormat = "zip"; break;
    case 3: artifact.ArchiveFormat = "tar.gz"; break;
    default: artifact.ArchiveFormat = "tar.zst"; break;
  }

  {
    runtimerelease::BytesReader reader(bytes);
    auto entries = runtimerelease::readReleaseArchiveEntries(reader, artifact.ArchiveFormat);
    if (entries) {
      for (const auto& e : *entries) HALYX_FUZZ_CHECK(clean_relative(e.Path));
    }
  }

  runtimerelease::BytesReader reader(bytes);
  auto plan = runtimerelease::PlanReleaseArchive(reader, artifact);
  if (!plan) return 0;
  std::set<std::string> planned;
  for (const auto& e : plan->Entries) {
    HALYX_FUZZ_CHECK(clean_relative(e.Path));
    HALYX_FUZZ_CHECK(planned.insert(e.Path).second);
    if (e.Symlink) {
      // A link may only point inside the tree.
      std::string target = runtimerelease::symlinkArchiveTargetPath(e);
      HALYX_FUZZ_CHECK(clean_relative(target));
    }
  }
  HALYX_FUZZ_CHECK(!plan->Executable.Directory && !plan->Executable.Symlink);
  HALYX_FUZZ_CHECK(planned.count(plan->Executable.Path) == 1);

  const fs::path dest = fs::path(scratch()) / "dest";
  fs::create_directory(dest);
  runtimerelease::BytesReader again(bytes);
  auto extracted = runtimerelease::ExtractReleaseArchive(again, artifact, *plan, dest.string());
  // Whatever was written, even on failure, lies inside the destination and
  // is an entry of the plan.
  // (Directories an entry's path needs are made for it.)
  std::set<std::string> parents;
  for (const auto& path : planned) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      parents.insert(path.substr(0, slash));
    }
  }
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dest).generic_string();
    HALYX_FUZZ_CHECK(planned.count(rel) == 1 || (parents.count(rel) == 1 && it->is_directory() && !it->is_symlink()));
    if (it->is_symlink()) it.disable_recursion_pending();
  }
  if (extracted) {
    for (const auto& e : plan->Entries) {
      struct stat st;
      HALYX_FUZZ_CHECK(::lstat((dest / e.Path).c_str(), &st) == 0);
      if (e.Symlink) HALYX_FUZZ_CHECK(S_ISLNK(st.st_mode));
      else if (e.Directory) HALYX_FUZZ_CHECK(S_ISDIR(st.st_mode));
      else HALYX_FUZZ_CHECK(S_ISREG(st.st_mode) && (st.st_mode & 0022) == 0);
    }
  }
  fs::remove_all(dest);
  // Nothing was written beside the destination.
  HALYX_FUZZ_CHECK(fs::is_empty(scratch()));
  return 0;
}
