// A new folder under the temporary directory for one test, removed with
// everything in it when the test is done, and the file reads and writes tests
// make around it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halyx::testing {

class TempDir {
 public:
  // The folder is named <prefix>-XXXXXX; a test that cannot have one aborts.
  explicit TempDir(std::string_view prefix = "halyx-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes content to the file <name> inside the folder (created, or emptied
  // first) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// Writes content to path (created, or emptied first unless appending),
// creating missing folders first.
void write_file(const std::string& path, std::string_view content, bool append = false);

// Waits until the file at path exists, whether created in place or moved in
// from elsewhere in its folder; false when limit passes first. The folder
// must exist. Waits on the folder's change events, not by polling.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until ready(path) holds, looking again whenever a file in its folder
// is created, written, closed or moved in; false when limit passes first.
bool wait_for_file_until(const std::filesystem::path& path,
                         const std::function<bool(const std::filesystem::path&)>& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace halyx::testing
