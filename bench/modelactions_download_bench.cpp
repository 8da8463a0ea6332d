// Model file downloads: the managed write with its SHA-256 pass, a ranged
// Hub download from a loopback fake Hub (bytes per second), and the
// scheduling of an MLX snapshot of 2,000 small files (files per second).
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "internal/hubdownload/huggingface.h"
#include "internal/modelactions/mlx_transfer.h"
#include "internal/providers/client_bridge.h"
#include "testing/fakehub/fakehub.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

constexpr int64_t MiB = int64_t{1} << 20;

void BM_ManagedWriteWithDigest(benchmark::State& state) {
  halyx::testing::TempDir dir("halyx-bench-write");
  const std::string data(static_cast<size_t>(state.range(0) * MiB), 'x');
  const std::string path = dir.file("m.gguf");
  for (auto _ : state) {
    http::StringBody body(data);
    auto r = writeManagedModelFileWithDigest(ctx::background(), path, body, 0, llamaCppFileWriteMessages());
    if (!r) state.SkipWithError(r.error().message().c_str());
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ManagedWriteWithDigest)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_RangedHubDownload(benchmark::State& state) {
  halyx::testing_support::FakeHub hub;
  const std::string content(static_cast<size_t>(state.range(0) * MiB), 'g');
  hub.add_repo("owner/repo", "0123456789abcdef0123456789abcdef01234567");
  hub.add_file("owner/repo", "m.gguf", {.content = content});
  huggingFaceModelDownloadBaseURL() = hub.base_url();
  httpclient::Options o;
  o.redirects = httpclient::Redirects::Follow;
  o.tls.extra_ca_pem = hub.ca_pem();
  providers::PlainClient client(std::move(o));
  halyx::testing::TempDir dir("halyx-bench-ranged");
  const std::string path = dir.file("m.gguf");
  for (auto _ : state) {
    auto r = downloadHuggingFaceFileWithDigest(client, ctx::background(), path, -1, nullptr,
                                               HubFileSource{"owner/repo", "m.gguf", "main"});
    if (!r) state.SkipWithError(r.error().message().c_str());
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_RangedHubDownload)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();


void BM_SnapshotOfSmallFiles(benchmark::State& state) {
  halyx::testing_support::FakeHub hub;
  const std::string repo = "owner/repo";
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  hub.add_repo(repo, commit);
  const int count = static_cast<int>(state.range(0));
  mlxSnapshotPullPlan plan;
  plan.source = {repo, "main"};
  plan.commit = commit;
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".json";
    const std::string content = "{\"file\":" + std::to_string(i) + "}";
    hub.add_file(repo, name, {.content = content, .lfs = false});
    plan.files.push_back(name);
    plan.hubEndpoints.push_back(*huggingFaceResolveURL(hub.base_url(), repo, commit, name));
    plan.targets[name] = mlxFileTarget{static_cast<int64_t>(content.size()), ""};
  }
  httpclient::Options o;
  o.tls.extra_ca_pem = hub.ca_pem();
  providers::PlainClient client(std::move(o));
  halyx::testing::TempDir dir("halyx-bench-snapshot");
  plan.snapshotDir = dir.file("snapshot");
  for (auto _ : state) {
    mlxPullLimits limits(-1);
    plan.limits = &limits;
    auto r = downloadMLXSnapshotFiles(client, ctx::background(), plan);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    std::filesystem::remove_all(plan.snapshotDir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SnapshotOfSmallFiles)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halyx::modelactions
