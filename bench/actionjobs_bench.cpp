// Admission through the action queue with 10,000 stored jobs: every Enqueue
// lists the jobs and checks them against the target under the queue lock.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "internal/actionjobs/queue.h"
#include "internal/store/store.h"

namespace {

using namespace halyx;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::SQLiteStore> st;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), (dir / "state.db").string());
    if (!opened) std::abort();
    st = std::make_shared<store::SQLiteStore>(std::move(*opened));
    auto bg = ctx::background();
    for (int i = 0; i < 10000; ++i) {
      domain::Job j;
      j.ID = "job-" + std::to_string(100000 + i);
      j.Kind = i % 3 == 0 ? "runtime.start" : "model.pull";
      j.State = i % 100 == 0 ? "running" : "succeeded";
      j.Metadata["serviceId"] = "svc-" + std::to_string(i % 50);
      j.Metadata["modelId"] = "model-" + std::to_string(i);
      j.Metadata["modelPullKey"] = "key-" + std::to_string(i);
      if (!st->PutJob(bg, j)) std::abort();
    }
  }
  ~Fixture() {
    (void)st->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_EnqueueOver10000Jobs(benchmark::State& state) {
  static Fixture f;
  auto q = actionjobs::NewQueue(f.st);
  auto bg = ctx::background();
  actionjobs::Target target{.ServiceID = "svc-free", .ModelID = "model-new"};
  for (auto _ : state) {
    auto r = q->Enqueue(bg, target, "", nullptr);
    if (!r || r->Conflicted) state.SkipWithError("unexpected result");
  }
}
BENCHMARK(BM_EnqueueOver10000Jobs)->Unit(benchmark::kMillisecond);

}  // namespace
