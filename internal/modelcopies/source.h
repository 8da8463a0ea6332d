// Where a model copy comes from: the other machine's addresses and the
// grant of its copy offer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halyx::modelcopies {

// The source text of a pull that copies a model from another machine.
inline constexpr std::string_view SourceHalyxCopy = "halyx_copy";

// Where a model copy from another machine running this service comes from.
struct CopySource {
  std::vector<std::string> BaseURLs;
  // The copy offer's grant: a secret of the source machine.
  std::string Grant;
  std::string Name;
};

}  // namespace halyx::modelcopies
