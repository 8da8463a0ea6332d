// Runtime downloads: a hashed, bounded download of a 64 MiB artifact from a
// loopback HTTPS server into a file through the progress writer, as staging
// fetches every runtime archive.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/httpclient/client.h"
#include "internal/runtimeinstall/download.h"
#include "testing/tempdir/tempdir.h"
#include "testing/tlsserver/tlsserver.h"

namespace {

using namespace halyx;

constexpr size_t kArtifactBytes = 64 << 20;

// File and digest, as staging writes them.
class FileAndHash : public runtimeinstall::ByteWriter {
 public:
  explicit FileAndHash(int fd) : fd_(fd) {}
  errs::Result<size_t> write(std::string_view b) override {
    if (auto st = fileio::write_all(fd_, b, "artifact"); !st) return errs::fail(st.error());
    hash.update(b);
    return b.size();
  }
  hashing::Sha256 hash;

 private:
  int fd_;
};

void BM_HashedDownloadToFile(benchmark::State& state) {
  testing_support::TLSServer server;
  std::string body(kArtifactBytes, 'r');
  server.set("/artifact.tar.zst", {200, body});
  httpclient::Options o;
  o.redirects = httpclient::Redirects::DontFollow;
  o.tls.extra_ca_pem = server.certificate_pem();
  httpclient::Client client(o);
  runtimeinstall::ReleaseArtifact a;
  a.URL = server.base_url() + "/artifact.tar.zst";
  a.SizeBytes = static_cast<int64_t>(kArtifactBytes);
  halyx::testing::TempDir dir("halyx-bench-download");
  int64_t reports = 0;
  for (auto _ : state) {
    int fd = ::open((dir.path() + "/artifact").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FileAndHash file(fd);
    runtimeinstall::runtimeProgressWriter progress(ctx::background(), file,
                                             [&](const ctx::Context&, const runtimeinstall::RuntimeActionProgress&) { ++reports; },
                                             a.SizeBytes);
    auto n = runtimeinstall::downloadManagedRuntimeArtifact(ctx::background(), client, a, 0, progress);
    if (!n) state.SkipWithError(n.error().message().c_str());
    benchmark::DoNotOptimize(file.hash.finish());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kArtifactBytes));
  state.counters["progressReports"] = static_cast<double>(reports) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HashedDownloadToFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
