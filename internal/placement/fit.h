// The cache of model dimensions read from the model hub, as the memory-fit
// advice sees it: a listing reads the cache only and never blocks on the
// network; a miss asks for a fetch in the background.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/fitcalc/fitcalc.h"

namespace halyx::placement {

class DimsExtractor {
 public:
  virtual ~DimsExtractor() = default;
  // Fetches and caches the dimensions (or the failure).
  virtual errs::Result<fitcalc::ModelDims> Extract(const ctx::Context& c, std::string_view base_url,
                                                   std::string_view repository, std::string_view revision,
                                                   std::string_view file, std::string_view kind,
                                                   uint64_t file_bytes) = 0;
  // The cached dimensions only; never fetches. A non-zero file_bytes takes
  // the place of the weight source.
  virtual std::optional<fitcalc::ModelDims> ExtractCached(std::string_view base_url, std::string_view repository,
                                                          std::string_view revision, std::string_view file,
                                                          std::string_view kind, uint64_t file_bytes) = 0;
};

}  // namespace halyx::placement
