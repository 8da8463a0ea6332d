// MLX model types as the MLX server's settings and the acceleration rules
// read them: the normalised type names and which types may run with their
// experts offloaded.
#pragma once

#include <string>
#include <string_view>

namespace halyx::mlxsettings {

// Trimmed, lower case, "-" replaced by "_".
std::string normalizeMLXModelType(std::string_view model_type);
bool MLXExpertOffloadModelType(std::string_view model_type);
// With experts offloaded: DFlash never; native MTP only for a few types.
bool MLXExpertOffloadAllowsAcceleration(std::string_view model_type, std::string_view mode);

}  // namespace halyx::mlxsettings
