// Helpers of the self-update tests: release archives made in memory, temp
// directories and the fake setup program.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tempdir/tempdir.h"

namespace halyx::selfupdate::testutil {

namespace fs = std::filesystem;

struct Entry {
  enum Type { File, Dir, Symlink, Hardlink } type = File;
  std::string name;
  std::string content;  // file content or link target
  int mode = 0644;
};

// A tar archive of the entries, gzip-compressed unless told otherwise.
inline std::string make_archive(const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  size_t total = 1 << 20;
  for (const auto& e : entries) total += e.content.size() + 4096;
  std::vector<char> buf(total);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.type) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
    }
    archive_write_header(a, ae);
    if (e.type == Entry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The shared temporary folder (testing/tempdir), its path as a filesystem
// path for joining with /.
class TempDir : public halyx::testing::TempDir {
 public:
  TempDir() : halyx::testing::TempDir("halyx-selfupdate"), path_(halyx::testing::TempDir::path()) {}
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using halyx::testing::read_file;
using halyx::testing::write_file;

inline unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The fake setup program of the repository.
inline fs::path fake_setup_program() {
  const char* src = std::getenv("HALYX_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "HALYX_SOURCE_DIR must name the source tree (ctest sets it)";
  return fs::path(src ? src : ".") / "testing/fakesetup/quav-halyx-setup";
}

// Lays out <root>/versions/<version>/quav-halyx with the fake setup program
// beside it and returns the executable's path.
inline fs::path versions_layout(const fs::path& root, const std::string& version, bool with_setup = true) {
  fs::path dir = root / "versions" / version;
  fs::create_directories(dir);
  write_file(dir / "quav-halyx", "#!/bin/sh\n");
  if (with_setup) fs::copy_file(fake_setup_program(), dir / "quav-halyx-setup");
  return dir / "quav-halyx";
}

// Waits for a file that a detached program writes.
inline bool wait_for_file(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace halyx::selfupdate::testutil
