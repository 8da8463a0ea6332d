// What the gallery needs of image files: the format and pixel size from the
// header (PNG and JPEG by their decoders' header readers, WebP by its chunk
// header alone), and a small white-backed JPEG thumbnail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace halyx::imagegallery {

inline const errs::Error& ErrUnsupportedImage = errs::sentinel("image is not a PNG, JPEG, or WebP file");

inline constexpr int thumbnailLongSide = 512;
inline constexpr int thumbnailQuality = 80;
inline constexpr int64_t maxThumbnailSourcePixels = 64000000;

struct imageInfo {
  std::string format;     // "png", "jpeg" or "webp"
  std::string extension;  // "png", "jpg" or "webp"
  int64_t width = 0;
  int64_t height = 0;
};

// ErrUnsupportedImage for anything but a PNG, JPEG or WebP file whose header reads.
errs::Result<imageInfo> inspect(std::string_view data);
// The pixel size a WebP file declares (0 by 0 when it declares none).
std::pair<int64_t, int64_t> webpSize(std::string_view data);
// A JPEG of at most 512 pixels on the long side, transparent areas white;
// empty when none can be made (WebP, too large, undecodable).
std::string makeThumbnail(std::string_view data, const imageInfo& info);

}  // namespace halyx::imagegallery
