// A streamed image answer written through the gallery capture (every chunk
// scanned for event ends) against the same stream passed straight through.
#include <benchmark/benchmark.h>

#include "internal/http/fakes.h"
#include "internal/imagegalleryapi/image_gallery_api.h"

namespace {

using namespace halyx;

// A writer that keeps nothing, so only the capture's own work is measured.
class discardWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  errs::Status write(std::string_view data) override {
    if (!status_) status_ = 200;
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

// Partial-image events of about 64 KiB, written in 4 KiB chunks.
std::vector<std::string> stream_chunks() {
  std::string event = "event: image_generation.partial_image\r\ndata: {\"type\":\"image_generation.partial_image\",\"b64_json\":\"" +
                      std::string(64 << 10, 'A') + "\"}\r\n\r\n";
  std::string all;
  for (int i = 0; i < 16; i++) all += event;
  std::vector<std::string> chunks;
  for (size_t at = 0; at < all.size(); at += 4096) chunks.push_back(all.substr(at, 4096));
  return chunks;
}

void BM_StreamPassThrough(benchmark::State& state) {
  auto chunks = stream_chunks();
  int64_t bytes = 0;
  for (auto _ : state) {
    discardWriter w;
    w.header().set("Content-Type", "text/event-stream");
    w.write_header(200);
    for (const auto& c : chunks) (void)w.write(c);
    bytes += w.written();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamPassThrough);

void BM_StreamThroughCapture(benchmark::State& state) {
  auto chunks = stream_chunks();
  auto gallery = std::make_shared<imagegallery::Gallery>(nullptr, "/nonexistent-gallery");
  auto req = http::RequestBuilder("POST", "/v1/images/generations").header("X-Quav-Halyx-Image-Gallery", "save").build();
  int64_t bytes = 0;
  for (auto _ : state) {
    discardWriter w;
    auto save = imagegalleryapi::beginImageGallerySave(gallery, w, req);
    save->writer->header().set("Content-Type", "text/event-stream");
    save->writer->write_header(200);
    for (const auto& c : chunks) (void)save->writer->write(c);
    save->finish();
    bytes += w.written();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamThroughCapture);

}  // namespace
