#include "internal/cluster/chip_speed.h"

#include <re2/re2.h>

#include <map>
#include <string>

#include "internal/textfmt/textfmt.h"

namespace halyx::cluster {

namespace {

const std::map<std::string, double, std::less<>>& chipBandwidth() {
  static const std::map<std::string, double, std::less<>> table = {
      {"1", 68},       {"2", 100},      {"3", 100},       {"1 Pro", 200}, {"2 Pro", 200}, {"3 Pro", 150},
      {"1 Max", 400},  {"2 Max", 400},  {"3 Max", 400},   {"1 Ultra", 800}, {"2 Ultra", 800}, {"3 Ultra", 819},
      {"4", 120},      {"5", 153},      {"4 Pro", 273},   {"5 Pro", 307}, {"4 Max", 546}, {"5 Max", 614},
  };
  return table;
}

double tierOverheadMs(std::string_view tier) {
  if (tier == "Ultra") return 8;
  if (tier == "Max") return 10;
  if (tier == "Pro") return 14;
  return 18;
}

const RE2& chipName() {
  static const RE2 re("M(\\d+)\\s*(Ultra|Max|Pro)?");
  return re;
}

}  // namespace

ChipSpeed ChipSpeedOf(std::string_view chip, uint64_t memoryBytes) {
  std::string generation, tier;
  if (RE2::PartialMatch(chip, chipName(), &generation, &tier)) {
    const std::string key(textfmt::trim_space(generation + " " + tier));
    const auto& table = chipBandwidth();
    if (auto it = table.find(key); it != table.end()) return {it->second, tierOverheadMs(tier)};
  }
  if (memoryBytes >= 192000000000ull) return {800, 8};
  if (memoryBytes < 64000000000ull) return {200, 14};
  return {400, 10};
}

}  // namespace halyx::cluster
