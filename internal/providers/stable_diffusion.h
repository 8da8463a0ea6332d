// The local image engine's job API as the image adapter speaks it: the
// records it reads back and the refusals it answers with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/providers/types.h"

namespace halyx::providers {

inline constexpr std::chrono::milliseconds imageJobPollInterval{500};
inline constexpr size_t imageJobResponseLimit = 64 * 1024 * 1024;
inline constexpr size_t imageJobDrainLimit = 4096;
inline constexpr std::chrono::minutes imageJobDeadline{30};
inline constexpr std::chrono::seconds imageJobCancelDeadline{3};
inline constexpr size_t imageJobMaxImages = 4;
// Job ids the adapter accepts from the engine.
inline constexpr std::string_view imageJobID = "^[A-Za-z0-9_-]{1,128}$";

// One finished image.
struct imageJobImage {
  std::string Base64;
  // The engine's seed when it is a decimal integer, else empty.
  std::string Seed;
  int64_t Steps = 0;
};

struct imageJobResult {
  // Milliseconds since the Unix epoch.
  int64_t Created = 0;
  // "png" or "jpeg".
  std::string Format;
  std::vector<imageJobImage> Images;
};

// An engine call answered outside 200 to 299.
struct imageJobStatusError {
  int Status = 0;
  std::string Error() const { return "local image request failed"; }
};

// A refusal: {"error":{"code","type","message","param"}} with status.
Response imageError(int status, std::string_view code, std::string_view message, std::string_view field);
// 429 "IMAGE_QUEUE_FULL" with "Retry-After: 5".
Response imageBusy(std::string_view message);

}  // namespace halyx::providers
