// The gateway's multipart form reader and its re-encoder. The input's first
// line is the request's Content-Type, the rest its body. A form that reads
// is written again for the provider and must read back to the same fields
// (the model replaced); a refused form leaves no temporary file, and a read
// one leaves none once it is gone.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/piece_body.h"
#include "internal/inferenceext/multipart_form.h"

namespace inferenceext = halyx::inferenceext;

namespace {

// A folder of this process for the parts that go to disk.
const std::string& temp_dir() {
  static const halyx::fuzz::ScratchDir dir("halyx-multipart-fuzz");
  return dir.path();
}

size_t files_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct FileView {
  std::string filename;
  std::string content_type;
  std::string content;
  friend bool operator==(const FileView&, const FileView&) = default;
};

std::map<std::string, std::vector<FileView>> files_of(const inferenceext::receivedMultipartForm& form) {
  std::map<std::string, std::vector<FileView>> out;
  for (const auto& [name, files] : form.File) {
    for (const auto& f : files) {
      auto body = inferenceext::openMultipartFile(f);
      HALYX_FUZZ_CHECK(body.has_value());
      auto content = halyx::http::read_all(**body);
      (void)(*body)->close();
      HALYX_FUZZ_CHECK(content.has_value() && static_cast<int64_t>(content->size()) == f.Size);
      out[name].push_back({f.Filename, f.Header.get("Content-Type"), std::move(*content)});
    }
  }
  return out;
}

constexpr std::string_view kBoundary = "fuzzboundary4b1d9e";
constexpr std::string_view kUpstreamModel = "provider/model-1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t knobs = in.take();
  const std::string content_type(in.line());
  const std::string body(in.rest);
  const std::string& dir = temp_dir();

  // Small budgets send parts to disk; small reads cut the body anywhere.
  inferenceext::multipartParseOptions opts;
  opts.memoryBytes = (knobs & 0x0f) * 8;
  opts.maxParts = 16;
  opts.maxHeaderBytes = 4096;
  opts.tempDir = dir;
  const size_t piece = (knobs >> 4) * 7 + 1;

  {
    auto form = inferenceext::parseMultipartForm(std::make_shared<halyx::fuzz::PieceBody>(body, piece), content_type,
                                                 opts);
    if (!form) {
      HALYX_FUZZ_CHECK(files_in(dir) == 0);
      return 0;
    }
    for (const auto& [name, files] : form->File) {
      for (const auto& f : files) HALYX_FUZZ_CHECK(f.TempPath.empty() == (f.Content != nullptr));
    }

    // Written again, the form reads back to the same fields: its model field
    // replaced by the provider's model id, other model fields left out.
    std::string encoded;
    inferenceext::multipartWriter writer(
        [&](std::string_view d) -> halyx::errs::Status {
          encoded.append(d);
          return {};
        },
        std::string(kBoundary));
    auto written = inferenceext::writeMultipartForm(writer, *form, kUpstreamModel);
    if (written) written = writer.close();
    // Names with line breaks cannot be written as part headers; anything else can.
    if (written && body.find(kBoundary) == std::string::npos) {
      inferenceext::multipartParseOptions again = opts;
      again.maxParts = opts.maxParts + 1;  // the model field may be new
      again.maxHeaderBytes = 1 << 20;
      again.memoryBytes = 1 << 20;
      auto back = inferenceext::parseMultipartForm(halyx::http::string_body(encoded), writer.contentType(), again);
      HALYX_FUZZ_CHECK(back.has_value());
      auto values = form->Value;
      std::erase_if(values, [](const auto& kv) { return inferenceext::reservedMultipartModelField(kv.first); });
      values["model"] = {std::string(kUpstreamModel)};
      HALYX_FUZZ_CHECK(back->Value == values);
      auto files = files_of(*form);
      std::erase_if(files, [](const auto& kv) { return inferenceext::reservedMultipartModelField(kv.first); });
      HALYX_FUZZ_CHECK(files_of(*back) == files);
      auto model = inferenceext::trustedMultipartModel("", *back);
      HALYX_FUZZ_CHECK(std::holds_alternative<std::string>(model) && std::get<std::string>(model) == kUpstreamModel);
    }
    (void)inferenceext::trustedMultipartModel("", *form);
  }
  HALYX_FUZZ_CHECK(files_in(dir) == 0);
  return 0;
}
