// Speed of the state store's hot paths on a real database file:
// token authentication, active-job progress from many threads, audit listing
// and the chunked prune.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "internal/store/records.h"
#include "internal/store/store.h"

namespace {

using namespace halyx;

const ctx::Context bg = ctx::background();

// One database per benchmark program run, in its own temporary folder.
struct BenchDB {
  std::string dir;
  store::SQLiteStore store;

  BenchDB() {
    char tmpl[] = "/tmp/halyx-store-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto s = store::SQLiteStore::OpenSQLite(bg, dir + "/halyx.db");
    if (!s) {
      fprintf(stderr, "open: %s\n", s.error().message().c_str());
      std::abort();
    }
    store = *s;
  }
  ~BenchDB() {
    (void)store.Close();
    std::filesystem::remove_all(dir);
  }
};

BenchDB& db() {
  static BenchDB* d = new BenchDB();
  return *d;
}

void must(const errs::Status& st) {
  if (!st) {
    fprintf(stderr, "%s\n", st.error().message().c_str());
    std::abort();
  }
}

std::string hash_of(int i) { return fmt::format("{:064x}", i); }

void seed_tokens() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto tx = db().store.db().begin(bg);
    if (!tx) std::abort();
    for (int i = 0; i < 1000; ++i) {
      domain::Token t;
      t.ID = fmt::format("tok_{}", i);
      t.Name = t.ID;
      t.Scope = "local";
      t.TokenPrefix = "quav_hlx_abcdefgh";
      t.Hash = hash_of(i);
      t.AllowedModels = {"ollama/llama3", "openai/gpt-4o"};
      t.Labels = {"team-a"};
      t.AppAccess = {"inference"};
      t.CreatedAt = timex::now();
      must(store::putSQLiteToken(bg, *tx, t));
    }
    must(tx->commit(bg));
  });
}

void BM_FindTokenAuth(benchmark::State& state) {
  seed_tokens();
  int i = 0;
  for (auto _ : state) {
    auto r = db().store.FindTokenAuth(bg, hash_of(i++ % 1000));
    if (!r || !*r) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindTokenAuth)->Threads(1)->Threads(8)->UseRealTime();

void BM_PutActiveJob(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 64; ++i)
      must(db().store.PutJob(bg, domain::Job{fmt::format("job-{}", i), "model.pull", "running", 0, {}}));
  });
  std::string id = fmt::format("job-{}", state.thread_index());
  int64_t progress = 0;
  for (auto _ : state) {
    domain::Job j{id, "model.pull", "running", progress++ % 100, boost::json::object{{"stage", "download"}}};
    auto r = db().store.PutActiveJob(bg, j);
    if (!r || !*r) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_PutActiveJob)->Threads(8)->UseRealTime();

void seed_audit(int n) {
  static std::once_flag once;
  std::call_once(once, [n] {
    auto tx = db().store.db().begin(bg);
    if (!tx) std::abort();
    auto base = timex::now() - std::chrono::hours(24 * 30);
    for (int i = 0; i < n; ++i) {
      domain::AuditEvent e{fmt::format("evt-{}", i), i % 10 == 0 ? "token.created" : "provider.updated",
                           "provider",                fmt::format("p{}", i % 50),
                           "local_token",             "tok_1",
                           "",                        base + std::chrono::seconds(i),
                           boost::json::object{{"n", i}}};
      must(store::putSQLiteAuditEvent(bg, *tx, e));
    }
    must(tx->commit(bg));
  });
}

void BM_ListAuditEvents(benchmark::State& state) {
  seed_audit(100000);
  domain::AuditEventFilter f;
  f.Limit = state.range(0);
  if (state.range(1)) f.Action = "token.created";
  for (auto _ : state) {
    auto r = db().store.ListAuditEvents(bg, f);
    if (!r) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListAuditEvents)->Args({100, 0})->Args({100, 1})->Args({1000, 0});

// Pruning 100,000 old response routes in chunks of 5000.
void BM_PruneChunked(benchmark::State& state) {
  auto& s = db().store;
  static std::once_flag once;
  std::call_once(once, [&] {
    domain::Provider p;
    p.ID = "p";
    p.Name = "P";
    p.Kind = "openai";
    p.Scope = "local";
    p.Enabled = true;
    must(s.PutProvider(bg, p));
  });
  const int rows = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    auto tx = s.db().begin(bg);
    if (!tx) std::abort();
    for (int i = 0; i < rows; ++i) {
      auto r = tx->exec(bg, "INSERT INTO response_routes (id, provider_id, model_id, created_at) VALUES (?, 'p', 'm', ?)",
                        {fmt::format("resp-{}", i), "2020-01-01T00:00:00Z"});
      if (!r) std::abort();
    }
    must(tx->commit(bg));
    state.ResumeTiming();
    auto n = s.PruneResponseRoutes(bg, timex::now());
    if (!n || *n != rows) state.SkipWithError("prune failed");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PruneChunked)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
