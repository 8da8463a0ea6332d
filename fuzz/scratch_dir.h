// A folder of the fuzz process under the system's temporary directory, made
// on first use and removed with everything in it when the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace halyx::fuzz {

class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) {
    path_ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace halyx::fuzz
