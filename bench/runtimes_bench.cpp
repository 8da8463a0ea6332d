// Runtime supervision: writes into a full output ring (old bytes drop out by
// moving the ring's start; no held byte moves), and the port ownership scan of
// a socket table of 10,000 lines (the readiness check runs it every poll).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/runtimes/adoption.h"
#include "internal/runtimes/process.h"

namespace {

using namespace halyx;

void BM_OutputRingFullWrites(benchmark::State& state) {
  runtimes::processOutput ring;
  std::string fill(runtimes::runtimeProcessOutputLimit, 'x');
  ring.Write(fill);
  std::string chunk(static_cast<size_t>(state.range(0)), 'y');
  for (auto _ : state) ring.Write(chunk);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OutputRingFullWrites)->Arg(80)->Arg(4096)->Arg(64 * 1024)->Arg(3 * 1024 * 1024);

void BM_OutputRingReadSinceCursor(benchmark::State& state) {
  runtimes::processOutput ring;
  ring.Write(std::string(runtimes::runtimeProcessOutputLimit, 'x'));
  uint64_t cursor = ring.cursor() - static_cast<uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ring.since(cursor));
}
BENCHMARK(BM_OutputRingReadSinceCursor)->Arg(4096)->Arg(2 * 1024 * 1024);

// A net/tcp table of 10,000 sockets; the process's listener is the last line.
class TcpTable {
 public:
  TcpTable() {
    char tmpl[] = "/tmp/halyx-bench-tcp-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (int i = 0; i < 10'000; ++i) {
      bool ours = i == 9'999;
      text += fmt::format(
          "{:4}: 0100007F:{:04X} 0100007F:{:04X} {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
          "0000000000000000 20 4 30 10 -1\n",
          i, ours ? 39454 : 20000 + i % 30000, 40000 + i % 20000, ours ? "0A" : "01", ours ? 777777 : 100000 + i);
    }
    (void)::write(fd, text.data(), text.size());
    ::close(fd);
  }
  ~TcpTable() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_OwnershipScan10000Lines(benchmark::State& state) {
  TcpTable table;
  std::set<std::string> inodes = {"777777", "12", "13"};
  for (auto _ : state) {
    bool owned = runtimes::linuxSocketInodesOwnTCPPortFromFile(inodes, 39454, table.path());
    if (!owned) state.SkipWithError("listener not found");
    benchmark::DoNotOptimize(owned);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10'000);
}
BENCHMARK(BM_OwnershipScan10000Lines);

}  // namespace
