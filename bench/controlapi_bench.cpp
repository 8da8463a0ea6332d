// Control API hot spots: the public job filter on a large metadata map, and a
// searched job list over ten thousand stored jobs.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "internal/http/fakes.h"
#include "internal/controlapi/control_api.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"

namespace {

using namespace halyx;
namespace json = boost::json;

json::object sixty_key_metadata() {
  json::object m;
  m["action"] = "install";
  m["serviceId"] = "ollama";
  m["modelId"] = "ollama/llama3:8b";
  m["port"] = 39434.0;
  m["errorMessage"] = "  download stalled, retrying  ";
  m["failedMemberIds"] = json::array{"mbr_a", "mbr_b", " mbr_a "};
  m["failureCodes"] = json::object{{"E1", 1}, {"E2", 2.0}};
  m["copySources"] = json::array{json::object{{"source", "peer"}, {"path", "http"}, {"fileCount", 3}, {"bytes", 10}}};
  for (int i = 0; m.size() < 60; i++) m["private" + std::to_string(i)] = "/home/user/models/" + std::to_string(i);
  return m;
}

void BM_PublicJobMetadata60Keys(benchmark::State& state) {
  json::object m = sixty_key_metadata();
  for (auto _ : state) benchmark::DoNotOptimize(controlapi::publicJobMetadata(m));
}
BENCHMARK(BM_PublicJobMetadata60Keys);

void BM_JobListSearch10000(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("control-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), (dir / "halyx.db").string());
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto st = std::make_shared<store::SQLiteStore>(std::move(*opened));
  for (int i = 0; i < 10000; i++) {
    domain::Job j;
    j.ID = "job-" + std::to_string(100000 + i);
    j.Kind = i % 3 ? "model.pull" : "runtime.update";
    j.State = "succeeded";
    j.Metadata = sixty_key_metadata();
    if (i % 97 == 0) j.Metadata["runtimeVersion"] = "mlx-0.2." + std::to_string(i);
    (void)st->PutJob(ctx::background(), j);
  }
  auto server = httpapi::Server::NewServer(httpapi::ServerConfig{}, st);
  controlapi::ControlDeps deps;
  deps.Store = st;
  controlapi::ControlAPI api(*server, deps);
  for (auto _ : state) {
    http::RecordingWriter w;
    http::Request r = http::RequestBuilder("GET", "/v1/jobs?limit=50&q=mlx").build();
    api.listJobs(w, r);
    if (w.code() != 200) state.SkipWithError("list failed");
  }
  (void)server->Close(ctx::background());
  (void)st->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JobListSearch10000)->Unit(benchmark::kMillisecond);

}  // namespace
