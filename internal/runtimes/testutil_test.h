// Shared helpers of the runtime tests: temporary folders, a real SQLite store,
// free loopback ports and the fake engine program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/runtimes/store_views.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::runtimes::testutil {

using TempDir = halyx::testing::TempDir;

using halyx::testing::read_file;
using halyx::testing::write_file;

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// "<Field>|<Message>" of the first record of type T in err, or its text.
template <class T>
std::string fieldOf(const errs::Error& err) {
  if (const T* r = errs::as<T>(err)) return r->Field + "|" + r->Message;
  return "untyped: " + err.message();
}

// A port that was free a moment ago.
inline int free_port() { return halyx::testing::unused_loopback_port(); }

// A real store in a temporary folder.
struct TestStore {
  TempDir dir;
  std::shared_ptr<store::SQLiteStore> sqlite;
  std::shared_ptr<StoreViews> views;

  TestStore() {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("halyx.db"));
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    sqlite = std::make_shared<store::SQLiteStore>(*opened);
    views = std::make_shared<StoreViews>(sqlite);
  }
};

// Copies the fake engine program to path, executable, without leaving a
// writable descriptor open in this process.
inline void install_fake_engine(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data = read_file(HALYX_FAKE_ENGINE);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Writes the fake's behaviour switches beside its copy.
inline void fake_settings(const std::string& exe, const std::map<std::string, std::string>& settings) {
  std::string text;
  for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
  write_file(exe + ".fake", text);
}

// What the fake wrote to its dump file: pid, pgid, argv and env lines.
struct FakeDump {
  int pid = 0;
  int pgid = 0;
  std::vector<std::string> argv;
  std::vector<std::string> env;

  bool has_env(std::string_view entry) const {
    for (const auto& e : env) {
      if (e == entry) return true;
    }
    return false;
  }
  bool has_env_name(std::string_view name) const {
    for (const auto& e : env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  }
};

inline FakeDump wait_dump(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FakeDump d;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "pid") d.pid = std::stoi(value);
    if (key == "pgid") d.pgid = std::stoi(value);
    if (key == "argv") d.argv.push_back(value);
    if (key == "env") d.env.push_back(value);
  }
  return d;
}

inline bool process_alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits until the condition holds or the time passes.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace halyx::runtimes::testutil
