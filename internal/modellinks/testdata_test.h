// Fixture trees of the link tests: folders, files, sparse files of a given
// size and symbolic links, made under one temporary folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/modellinks/modellinks.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modellinks::testing {

namespace fs = std::filesystem;
using halyx::testing::TempDir;

inline void put(const std::string& path, std::string_view content = "x") {
  halyx::testing::write_file(path, content);
}

// A file of size bytes that takes no room on disk.
inline void sparse(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

inline void link_to(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}

inline nlink_t link_count(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_nlink;
}

// A Hugging Face hub repository: blobs, one snapshot of links into them and
// refs/main naming it.
inline std::string hub_repo(const std::string& hub, const std::string& owner, const std::string& name,
                            const std::vector<std::pair<std::string, off_t>>& files,
                            const std::string& revision = "abc123") {
  std::string repo = hub + "/models--" + owner + "--" + name;
  int n = 0;
  for (const auto& [rel, size] : files) {
    std::string blob = repo + "/blobs/blob" + std::to_string(n++);
    sparse(blob, size);
    std::string link = repo + "/snapshots/" + revision + "/" + rel;
    int depth = static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
    std::string up = "../../";
    for (int i = 0; i < depth; ++i) up += "../";
    link_to(up + "blobs/blob" + std::to_string(n - 1), link);
  }
  put(repo + "/refs/main", revision);
  return repo + "/snapshots/" + revision;
}

// A model folder of a flat source.
inline std::string flat_model(const std::string& root, const std::string& repository,
                              const std::vector<std::pair<std::string, off_t>>& files) {
  std::string dir = root + "/" + repository;
  fs::create_directories(dir);
  for (const auto& [rel, size] : files) sparse(dir + "/" + rel, size);
  return dir;
}

inline std::vector<std::pair<std::string, off_t>> mlx_files() {
  return {{"config.json", 20}, {"model.safetensors", 4096}, {"tokenizer.json", 10}};
}

}  // namespace halyx::modellinks::testing
