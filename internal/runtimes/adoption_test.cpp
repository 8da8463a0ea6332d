#include "internal/runtimes/adoption.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/runtimes/install_state.h"
#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace {

using testutil::TempDir;

std::string tcp_row(std::string_view local, std::string_view state, std::string_view inode) {
  return fmt::format("   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     local, state, inode);
}

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(ProcTables, EndpointPorts) {
  EXPECT_TRUE(linuxProcEndpointHasPort("0100007F:9A1E", 39454));
  EXPECT_TRUE(linuxProcEndpointHasPort(" 0100007F:9a1e ", 39454));
  EXPECT_TRUE(linuxProcEndpointHasPort("00000000000000000000000001000000:9A1E", 39454));
  for (std::string bad : {"0100007F:", ":9A1E", "0100007F:ZZ", "9A1E", "0100007F:1FFFFFFFF"}) {
    EXPECT_FALSE(linuxProcEndpointHasPort(bad, 39454)) << bad;
  }
  EXPECT_EQ(linuxSocketInode("socket:[123]"), "123");
  EXPECT_FALSE(linuxSocketInode("socket:[]"));
  EXPECT_FALSE(linuxSocketInode("pipe:[123]"));
}

TEST(ProcTables, OwnershipFromAFakeProcRoot) {
  TempDir proc;
  std::filesystem::create_directories(proc.file("4242/fd"));
  std::filesystem::create_symlink("socket:[111]", proc.file("4242/fd/3"));
  std::filesystem::create_symlink("pipe:[5]", proc.file("4242/fd/4"));
  std::filesystem::create_symlink("/dev/null", proc.file("4242/fd/0"));
  auto inodes = linuxProcessSocketInodesFromProcRoot(proc.path(), 4242);
  ASSERT_TRUE(inodes);
  EXPECT_EQ(*inodes, (std::set<std::string>{"111"}));
  EXPECT_FALSE(linuxProcessSocketInodesFromProcRoot(proc.path(), 4243));

  // net/tcp: a listener of another process and an established socket of ours;
  // only net/tcp6 holds our listener.
  testutil::write_file(proc.file("net/tcp"), kHeader + tcp_row("0100007F:9A1E", "0A", "999") +
                                                 tcp_row("0100007F:9A1E", "01", "111"));
  EXPECT_FALSE(linuxSocketInodesOwnTCPPortFromFile(*inodes, 39454, proc.file("net/tcp")));
  EXPECT_FALSE(linuxSocketInodesOwnTCPPort(*inodes, 39454, proc.path()));
  testutil::write_file(proc.file("net/tcp6"),
                       kHeader + tcp_row("00000000000000000000000001000000:9A1E", "0a", "111"));
  EXPECT_TRUE(linuxSocketInodesOwnTCPPort(*inodes, 39454, proc.path()));
  EXPECT_FALSE(linuxSocketInodesOwnTCPPort(*inodes, 39455, proc.path()));
  EXPECT_FALSE(linuxSocketInodesOwnTCPPortFromFile(*inodes, 39454, proc.file("net/missing")));
}

domain::Service stored(boost::json::value pid, std::string managed_by = "quav-halyx",
                       std::string strategy = "managed") {
  domain::Service s;
  s.ID = "ollama";
  s.State = "running";
  s.Metadata["pid"] = std::move(pid);
  s.Metadata["managedBy"] = managed_by;
  s.Metadata["runtimeInstall"] =
      RuntimeInstallState{strategy, "ollama", "0.5", "", "", "bin/ollama", "install", ""}.Metadata();
  return s;
}

TEST(Adoption, StoredConditions) {
  EXPECT_EQ(managedRuntimeAdoptablePID(stored(4242.0)), 4242);
  EXPECT_EQ(managedRuntimeAdoptablePID(stored(4242)), 4242);
  EXPECT_EQ(managedRuntimeAdoptablePID(stored(4242, " quav-halyx ")), 4242);
  for (const auto& s : {stored(4242.5), stored("4242"), stored(0), stored(-1), stored(4242, "someone-else"),
                        stored(4242, "quav-halyx", "path")}) {
    EXPECT_FALSE(managedRuntimeAdoptablePID(s)) << jsonx::encode(s);
  }
  auto stopped = stored(4242);
  stopped.State = "stopped";
  EXPECT_FALSE(managedRuntimeAdoptablePID(stopped));
  auto unmarked = stored(4242);
  unmarked.Metadata.erase("managedBy");
  EXPECT_FALSE(managedRuntimeAdoptablePID(unmarked));
}

TEST(Adoption, ExpectedExecutablesAndBundleInterpreters) {
  TempDir dir;
  auto s = stored(1);
  EXPECT_EQ(managedRuntimeExpectedExecutablePath(s, *Find("ollama"), dir.path()), dir.file("ollama/0.5/bin/ollama"));
  EXPECT_FALSE(managedRuntimeExpectedExecutablePath(s, *Find("ollama"), ""));
  EXPECT_FALSE(managedRuntimeExpectedExecutablePath(stored(1, "quav-halyx", "path"), *Find("ollama"), dir.path()));

  domain::Service mlx;
  mlx.ID = "mlx";
  mlx.Metadata["runtimeInstall"] =
      RuntimeInstallState{"managed", "quav-halyx-mlx", "1.0", "", "", "bundle/quav-halyx-mlx", "", ""}.Metadata();
  std::string bundle = dir.file("mlx/1.0/bundle");
  testutil::write_file(bundle + "/quav-halyx-mlx", "launcher");
  std::string python = bundle + "/python/cpython-3.12.9/bin/python3.12";
  testutil::write_file(python, "python");
  ::chmod(python.c_str(), 0755);
  testutil::write_file(bundle + "/python/cpython-3.12.9/bin/python3.11", "not executable");
  testutil::write_file(dir.file("outside/python"), "elsewhere");
  ::chmod(dir.file("outside/python").c_str(), 0755);
  std::filesystem::create_symlink(dir.file("outside/python"), bundle + "/python/cpython-3.12.9/bin/python3.13");
  EXPECT_EQ(managedRuntimeExpectedProcessExecutablePaths(mlx, *Find("mlx"), dir.path()),
            (std::vector<std::string>{bundle + "/quav-halyx-mlx", python}));
  EXPECT_TRUE(pathWithinRoot("/a", "/a"));
  EXPECT_TRUE(pathWithinRoot("/a", "/a/b"));
  EXPECT_FALSE(pathWithinRoot("/a", "/ab"));
  EXPECT_FALSE(pathWithinRoot("/a/b", "/a"));
}

TEST(Adoption, IdentityOfARealProcess) {
  TempDir dir;
  std::string exe = dir.file("ollama/0.5/bin/ollama");
  testutil::install_fake_engine(exe);
  int port = testutil::free_port();
  OSCommandStarter starter;
  auto p = starter.Start(ctx::background(), exe, {"serve"}, {fmt::format("OLLAMA_HOST=127.0.0.1:{}", port)});
  ASSERT_TRUE(p) << p.error().message();
  int pid = (*p)->PID();
  auto s = stored(pid);
  auto d = *Find("ollama");
  ASSERT_TRUE(testutil::eventually([&] { return platformManagedRuntimeProcessOwnsTCPPort(pid, port); }));
  EXPECT_TRUE(defaultVerifyManagedRuntimeProcessIdentity(s, d, dir.path(), pid, port));
  EXPECT_TRUE(defaultVerifyManagedRuntimeProcessIdentity(s, d, dir.path(), pid, 0));
  EXPECT_FALSE(defaultVerifyManagedRuntimeProcessIdentity(s, d, dir.path(), pid, testutil::free_port()));
  EXPECT_FALSE(defaultVerifyManagedRuntimeProcessIdentity(s, d, dir.path(), ::getpid(), 0));
  EXPECT_FALSE(defaultVerifyManagedRuntimeProcessIdentity(s, d, dir.file("other"), pid, 0));
  ASSERT_TRUE((*p)->Stop(ctx::background()));
  EXPECT_FALSE(platformManagedRuntimeProcessExecutableMatches(pid, exe));
}

}  // namespace
}  // namespace halyx::runtimes
