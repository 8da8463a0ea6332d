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

// How many bytes the header reader needs: the shortest prefix it reads
// without running out (it stops right after the first tokenizer key).
size_t header_stop(const std::string& bytes) {
  size_t lo = 0, hi = bytes.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    halyx::http::StringBody prefix(bytes.substr(0, mid));
    if (ggufmeta::ParseHeaderScalars(prefix)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

int finish_classification(const std::string& bytes, size_t piece) {
  halyx::fuzz::PieceBody s3(bytes, piece);
  auto classification = ggufmeta::ParseClassification(s3);
  if (classification) HALYX_FUZZ_CHECK(classification->Tags.size() <= ggufmeta::maxClassificationTags);
  return 0;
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
    // A key may repeat, the last one counting. The header reader stops at the
    // first tokenizer key, the fit reader there only once it knows enough
    // (else it reads on, where a repeated key may change). So the fit reader
    // is given the bytes up to the header reader's stop and the type after
    // it: when that prefix is enough for it, both read the same entries and
    // agree.
    const size_t stop = header_stop(bytes);
    halyx::http::StringBody prefix(bytes.substr(0, std::min(stop + 4, bytes.size())));
    auto fit_prefix = ggufmeta::ParseFitScalars(prefix);
    if (fit_prefix.err) return finish_classification(bytes, piece);
    for (const auto& [key, value] : fit_prefix.scalars) {
      if (auto* d = std::get_if<double>(&value); d && std::isnan(*d)) continue;
      auto it = scalars->find(key);
      if (it != scalars->end()) HALYX_FUZZ_CHECK(it->second == value);
    }
  }

  return finish_classification(bytes, piece);
}
