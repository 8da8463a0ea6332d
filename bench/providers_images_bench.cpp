// Image request parsing: a JSON generation request, and a multipart edit
// carrying one 24 MiB picture (read, sniffed and turned into base64).
#include <benchmark/benchmark.h>

#include <cstring>

#include "internal/providers/image_references.h"
#include "testing/imagefixtures/imagefixtures.h"

namespace halyx::providers {
namespace {

// Reads shared bytes in place, so a run does not copy the upload first.
class ViewBody : public http::Body {
 public:
  explicit ViewBody(std::string_view data) : data_(data) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

void BM_ParseGenerationRequest(benchmark::State& state) {
  const seams::Bundle bundle = seams::Bundles().front();
  const std::string body = R"({"model":"images/flux-3-image-klein-q4","prompt":")" + std::string(1000, 'p') +
                           R"(","negative_prompt":"blurry, low quality","size":"1024x768","n":2,"quality":"high",)"
                           R"("seed":12345,"guidance_scale":3.5,"output_format":"png","response_format":"b64_json",)"
                           R"("stream":true,"partial_images":2,"user":"bench"})";
  for (auto _ : state) {
    auto job = parseImageRequest(body, bundle);
    if (!job) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseGenerationRequest);

void BM_ParseEditUpload24MiB(benchmark::State& state) {
  const seams::Bundle bundle = seams::Bundles().front();
  std::string picture = halyx::testing::tiny_png();
  picture.resize(imageEditFileLimit, '\x5a');
  const std::string upload = halyx::testing::multipart_body(
      {{"prompt", "", "put the cat on a red sofa"}, {"size", "", "1024x1024"}, {"image", "cat.png", picture}});
  const std::string type = halyx::testing::multipart_content_type();
  for (auto _ : state) {
    auto job = parseImageEditRequest(std::make_shared<ViewBody>(upload), type, bundle);
    if (!job) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * upload.size()));
}
BENCHMARK(BM_ParseEditUpload24MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halyx::providers
