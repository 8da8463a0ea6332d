// The sampling defaults model publishers ship with their files (a snapshot's
// generation configuration, GGUF metadata, Ollama's parameters), checked and
// kept in a model record's "fileSampling" so presets can suggest them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/domain/catalog.h"
#include "internal/ggufmeta/ggufmeta.h"

namespace halyx::filesampling {

// The valid values of one source: temperature 0..2, top-p and min-p 0..1,
// top-k a whole number 0..1000; values are kept as read.
struct Values {
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  std::optional<double> MinP;
  bool empty() const { return !Temperature && !TopP && !TopK && !MinP; }
  // The values a preset may propose: temperature rounded to 3 decimals,
  // top-p and min-p strictly between 0 and 1 after that rounding, top-k
  // above 0.
  Values Recommended() const;
  friend bool operator==(const Values&, const Values&) = default;
};

// "temperature", "top_p", "top_k", "min_p"; nothing when "do_sample" is false.
Values FromGenerationConfig(const boost::json::object& config);
// "general.sampling.temp", ".top_p", ".top_k", ".min_p"; an absent map has none.
Values FromGGUF(const ggufmeta::ScalarKV* scalars);
// Lines of exactly two white-space separated fields whose second is a number
// name a value (a later line wins); then the four keys as above.
Values FromOllamaParameters(std::string_view text);

// The checked values of a model record's "fileSampling" object; nothing when
// the key holds no object or no value survives the checks.
std::optional<Values> StoredFileSampling(const boost::json::object& metadata);

// Sets "fileSampling" {"source", and the present values} in the model's
// metadata, or removes it when no value is present.
void SetFileSampling(domain::Model& model, const Values& values, std::string_view source);

}  // namespace halyx::filesampling
