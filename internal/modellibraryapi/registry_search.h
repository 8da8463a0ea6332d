// Registry search: the query parameters the registry search and the install
// candidate search share, the warnings for a registry source that failed, and
// the readers of search-result metadata.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/errs/errs.h"
#include "internal/modelregistry/registry.h"

namespace halyx::modellibraryapi {

// One source that failed beside a successful search.
struct modelRegistryWarning {
  std::string Code;
  std::string Source;
  std::string MessageKey;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using W = modelRegistryWarning;
    return std::make_tuple(field("code", &W::Code), field("source", &W::Source), field("messageKey", &W::MessageKey));
  }
};

// Results per source: from 1 to 50, the default when blank.
errs::Result<int> modelSearchLimit(std::string_view raw, int fallback);
// Results to skip: from 0 to 450, 0 when blank.
errs::Result<int> modelSearchOffset(std::string_view raw);
// True only for the usual spellings of true.
bool modelSearchRefresh(std::string_view raw);
// The sources named by every "source" value (comma lists, "all" skipped),
// first occurrence kept; empty means every source.
errs::Result<std::vector<std::string>> modelSearchSources(const std::vector<std::string>* values);
std::vector<modelRegistryWarning> modelRegistryWarnings(const std::vector<modelregistry::SearchFailure>& failures);

// The quantization label of a GGUF file name, upper-cased ("Q8_0"); "" when
// the name carries none between separators.
std::string ggufQuantization(std::string_view file);
// Whether an MLX runtime can serve the result.
bool mlxCompatibleModelSearchResult(const modelregistry::ModelSearchResult& result);
// The strings of a list under key, compacted; empty for anything else.
std::vector<std::string> modelSearchStringListMetadata(const boost::json::object& metadata, std::string_view key);
// Trimmed, blanks dropped, later case-insensitive repeats dropped.
std::vector<std::string> compactMetadataStrings(const std::vector<std::string>& values);

}  // namespace halyx::modellibraryapi
