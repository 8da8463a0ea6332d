// Model dimensions for the memory-fit estimate, from the two descriptions a
// model comes with: the key/value metadata of a GGUF file and the
// "config.json" of a Hugging Face layout (MLX) model. Pure functions: a
// missing or oddly typed key reads as 0, only contradictions fail.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/errs/errs.h"
#include "internal/fitcalc/fitcalc.h"
#include "internal/ggufmeta/ggufmeta.h"

namespace halyx::fitmeta {

// With an empty arch_prefix the architecture is "general.architecture". The
// weight source is file_bytes.
errs::Result<fitcalc::ModelDims> FromGGUF(const ggufmeta::ScalarKV& scalars, std::string_view arch_prefix,
                                          uint64_t file_bytes);

// file_bytes is the weight files' total when known, else 0 (then the
// configuration's parameter count gives a quantised estimate when it has one).
errs::Result<fitcalc::ModelDims> FromMLXConfig(const boost::json::object& config, uint64_t file_bytes);

}  // namespace halyx::fitmeta
