#include <re2/re2.h>

#include "internal/hardwareapi/hardware_api.h"

namespace halyx::hardwareapi {

namespace {

// The share of a chip's bandwidth that decoding achieves, as the cluster's
// speed estimate applies it.
constexpr double decodeEfficiency = 0.55;

const RE2& appleChipPattern() {
  static const RE2 re("\\bM(\\d+)(?:\\s+(Pro|Max|Ultra))?\\b");
  return re;
}

}  // namespace

std::optional<AppleChipName> AppleChip(std::string_view chip) {
  if (chip.find("Apple") == std::string_view::npos) return std::nullopt;
  std::string generation, variant;
  if (!RE2::PartialMatch(chip, appleChipPattern(), &generation, &variant)) return std::nullopt;
  return AppleChipName{"M" + generation, variant};
}

cluster::ChipSpeed HardwareAPI::chipSpeed(std::string_view chip, uint64_t memoryBytes, int64_t gpuCores) const {
  if (auto apple = AppleChip(chip); apple && deps_.CommunityCatalog) {
    if (auto snapshot = deps_.CommunityCatalog->Loaded()) {
      // With the bandwidth so derived, the estimate is exactly the measured
      // milliseconds per gigabyte plus the measured overhead.
      if (auto cal = snapshot->CalibrationFor(apple->Family, apple->Variant, gpuCores); cal && cal->MsPerGB > 0)
        return {1000 / (decodeEfficiency * cal->MsPerGB), cal->OverheadMs};
    }
  }
  return cluster::ChipSpeedOf(chip, memoryBytes);
}

}  // namespace halyx::hardwareapi
