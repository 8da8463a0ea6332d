// Serving a model file to another machine: the bytes a handler streams from a
// 2 GiB sparse file (read from the page cache, no disk), whole and as the
// ranges a resuming copy asks for.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/http/serve_file.h"

namespace {

using namespace halyx;

constexpr int64_t kFileBytes = int64_t{2} << 30;

// Counts the body; keeps nothing.
class CountingWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  errs::Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    written_ += static_cast<int64_t>(data.size());
    return {};
  }
  errs::Status flush() override { return {}; }
  int status() const override { return status_; }
  int64_t written() const override { return written_; }

 private:
  http::Header header_;
  int status_ = 0;
  int64_t written_ = 0;
};

int sparse_file() {
  char path[] = "/tmp/halyx-servefile-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::unlink(path);
  if (::ftruncate(fd, kFileBytes) != 0) std::abort();
  return fd;
}

void BM_ServeFile(benchmark::State& state) {
  const int fd = sparse_file();
  const int64_t length = state.range(0);
  http::Request r;
  if (length < kFileBytes) r.header.set("Range", "bytes=1048576-" + std::to_string(1048576 + length - 1));
  for (auto _ : state) {
    CountingWriter w;
    http::serve_file(w, r, fd, kFileBytes, timex::Time::from_unix(1'700'000'000), "\"tag\"");
    if (w.written() != length) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  ::close(fd);
}
BENCHMARK(BM_ServeFile)->Arg(16 << 20)->Arg(kFileBytes)->Unit(benchmark::kMillisecond);

}  // namespace
