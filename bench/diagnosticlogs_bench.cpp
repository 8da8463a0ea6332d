// Cost of mirroring one log record into the diagnostic journal, as seen by the
// logging thread.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <semaphore>

#include "internal/diagnosticlogs/journal.h"

namespace {

using namespace halyx;

class NullHandler : public logging::Handler {
 public:
  bool enabled(logging::Level) const override { return true; }
  void handle(const logging::Record&) override {}
};

std::string temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-diag-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

logging::Record gateway_record() {
  return logging::Record{timex::now(), logging::Level::Info, "gateway request",
                         {{"requestId", "hlx_req_0123456789abcdefghijkl"},
                          {"status", 200},
                          {"durationMs", int64_t{153}},
                          {"model", "qwen3:8b"},
                          {"path", "/v1/chat/completions"}}};
}

// The writer is held on its first write for the whole run: every record after
// the queue fills is counted as dropped, which is the path a logging thread
// takes while the disk is slow.
void BM_HandleBusyWriter(benchmark::State& state) {
  std::string dir = temp_dir();
  std::binary_semaphore release(0);
  diagnosticlogs::JournalOptions opts;
  std::atomic<bool> held{false};
  opts.before_write = [&] {
    if (!held.exchange(true)) release.acquire();
  };
  auto journal = diagnosticlogs::Journal::Open(dir, opts);
  if (!journal) {
    state.SkipWithError(journal.error().message().c_str());
    return;
  }
  auto handler = (*journal)->Handler(std::make_shared<NullHandler>());
  auto record = gateway_record();
  for (auto _ : state) handler->handle(record);
  release.release();
  (*journal)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleBusyWriter);

// Records that the sanitiser declines never reach the queue.
void BM_HandleUnrecognised(benchmark::State& state) {
  std::string dir = temp_dir();
  auto journal = diagnosticlogs::Journal::Open(dir);
  if (!journal) {
    state.SkipWithError(journal.error().message().c_str());
    return;
  }
  auto handler = (*journal)->Handler(std::make_shared<NullHandler>());
  logging::Record record{timex::now(), logging::Level::Info, "model list refreshed", {{"count", 12}}};
  for (auto _ : state) handler->handle(record);
  (*journal)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleUnrecognised);

}  // namespace
