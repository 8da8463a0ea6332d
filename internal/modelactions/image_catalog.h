// The image catalogue some cloud services publish beside their chat models:
// its limits and how one model's "supported_parameters" become the image
// options and supported-parameter list of its record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/jsonx/jsonx.h"

namespace halyx::modelactions {

// A catalogue that has not answered by then leaves the listing without its
// image models for this round instead of holding up the whole sync.
inline constexpr std::chrono::seconds imageModelDiscoveryTimeout{2};
inline constexpr size_t maxImageModelListBytes = size_t{4} << 20;
// The most reference images an edit of a catalogue model may send.
inline constexpr int64_t maxCatalogReferenceImages = 16;

// One entry of a catalogue model's "supported_parameters".
struct ImageCatalogParameter {
  std::string Type;
  std::vector<std::string> Values;
  int64_t Max = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("type", &ImageCatalogParameter::Type), field("values", &ImageCatalogParameter::Values),
                           field("max", &ImageCatalogParameter::Max));
  }
};
using ImageCatalogParameters = std::map<std::string, ImageCatalogParameter>;

struct ImageCatalogSettings {
  // Always holds "catalog": true; then "sizes", "aspects", "resolutions"
  // and "qualities" for the enumerations the model offers.
  boost::json::object Options;
  // The parameter names the model accepts, in a fixed order.
  std::vector<std::string> Supported;
};

ImageCatalogSettings imageCatalogSettings(const ImageCatalogParameters& parameters);

}  // namespace halyx::modelactions
