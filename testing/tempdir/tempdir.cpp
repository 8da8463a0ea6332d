#include "testing/tempdir/tempdir.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace halyx::testing {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  std::string p = file(name);
  write_file(p, content);
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view content, bool append) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << content;
}

bool wait_for_file(const std::filesystem::path& target, std::chrono::milliseconds limit) {
  return wait_for_file_until(
      target, [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
      },
      limit);
}

bool wait_for_file_until(const std::filesystem::path& target,
                         const std::function<bool(const std::filesystem::path&)>& ready,
                         std::chrono::milliseconds limit) {
  namespace fs = std::filesystem;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return ready(target);
  if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY) < 0) {
    ::close(fd);
    return ready(target);
  }
  // Looked at only once the watch is in place, so a change between the look
  // and the wait still wakes the wait.
  bool found = ready(target);
  while (!found) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    alignas(inotify_event) char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
    found = ready(target);
  }
  ::close(fd);
  return found;
}

}  // namespace halyx::testing
