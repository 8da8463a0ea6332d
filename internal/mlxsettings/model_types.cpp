#include "internal/mlxsettings/model_types.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::mlxsettings {

std::string normalizeMLXModelType(std::string_view model_type) {
  std::string out = textfmt::ascii_lower(textfmt::trim_space(model_type));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

bool MLXExpertOffloadModelType(std::string_view model_type) {
  static const std::vector<std::string_view> types = {"deepseek_v41", "deepseek_v4", "qwen4_exp",
                                                      "qwen3_5_moe",  "gemma4",      "olmoe",
                                                      "glm_moe_dsa",  "glm5_next",   "minicpmv4_7"};
  auto t = normalizeMLXModelType(model_type);
  return std::find(types.begin(), types.end(), t) != types.end();
}

bool MLXExpertOffloadAllowsAcceleration(std::string_view model_type, std::string_view mode) {
  if (mode == domain::AccelerationModeOMLXDFlash) return false;
  if (mode == domain::AccelerationModeOMLXNativeMTP) {
    auto t = normalizeMLXModelType(model_type);
    return t == "deepseek_v41" || t == "glm5_next" || t == "qwen4_exp";
  }
  return true;
}

}  // namespace halyx::mlxsettings
