// Helpers for the package's tests: the shared temporary folder and small file
// operations.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tempdir/tempdir.h"

namespace halyx::diagnosticlogs::testing {

// The shared temporary folder (testing/tempdir).
using TempDir = halyx::testing::TempDir;

using halyx::testing::read_file;
using halyx::testing::write_file;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace halyx::diagnosticlogs::testing
