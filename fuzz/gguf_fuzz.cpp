// The GGUF header and metadata reader: every read bounded, so a damaged or
// hostile model file fails with a message. The readers must agree on a file
// whichever way its bytes arrive, and a file read whole must read the same as
// the same bytes handed out a few at a time.
#include <cmath>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/piece_body.h"
#include "internal/ggufmeta/ggufmeta.h"

namespace ggufmeta = halyx::ggufmeta;

namespace {

bool same(const ggufmeta::Metadata& a, const ggufmeta::Metadata& b) {
  return a.Version == b.Version && a.Architecture == b.Architecture && a.TokenizerModel == b.TokenizerModel &&
         a.TokenizerHash == b.TokenizerHash && a.TokenizerTokens == b.TokenizerTokens &&
         a.TokenizerPresent == b.TokenizerPresent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const size_t piece = in.take() % 9 + 1;
  const std::string bytes(in.rest);

  halyx::http::StringBody whole(bytes);
  halyx::fuzz::PieceBody cut(bytes, piece);
  auto a = ggufmeta::Parse(whole);
  auto b = ggufmeta::Parse(cut);
  HALYX_FUZZ_CHECK(a.has_value() == b.has_value());
  if (a) {
    HALYX_FUZZ_CHECK(same(*a, *b));
    HALYX_FUZZ_CHECK(a->TokenizerHash.empty() || a->TokenizerHash.size() == 64);
  } else {
    HALYX_FUZZ_CHECK(a.error().message() == b.error().message());
  }

  halyx::http::StringBody s1(bytes);
  auto scalars = ggufmeta::ParseHeaderScalars(s1);
  halyx::http::StringBody s2(bytes);
  auto fit = ggufmeta::ParseFitScalars(s2);
  HALYX_FUZZ_CHECK(ggufmeta::ContextLength(fit.meta, fit.scalars) >= 0);
  if (scalars && !fit.err) {
    // The fit reader stops once it knows enough; what both read agrees.
    for (const auto& [key, value] : fit.scalars) {
      if (auto* d = std::get_if<double>(&value); d && std::isnan(*d)) continue;
      auto it = scalars->find(key);
      if (it != scalars->end()) HALYX_FUZZ_CHECK(it->second == value);
    }
  }

  halyx::fuzz::PieceBody s3(bytes, piece);
  auto classification = ggufmeta::ParseClassification(s3);
  if (classification) HALYX_FUZZ_CHECK(classification->Tags.size() <= ggufmeta::maxClassificationTags);
  return 0;
}
