#include "internal/imagegallery/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace halyx::imagegallery {

namespace {

uint32_t le16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8;
}
uint32_t le24(std::string_view d, size_t at) {
  return le16(d, at) | static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16;
}
uint32_t le32(std::string_view d, size_t at) {
  return le24(d, at) | static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

// An RGBA picture, 4 bytes per pixel, rows top to bottom.
struct rgbaImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  // One decoded row of the JPEG reader.
  std::vector<unsigned char> scratch;
};

// ---- PNG through the library's memory reader (no jumps needed)

bool png_header(std::string_view data, int64_t& width, int64_t& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
  width = image.width;
  height = image.height;
  png_image_free(&image);
  return true;
}

bool png_decode(std::string_view data, rgbaImage& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

// ---- JPEG through libjpeg; its errors jump back here instead of exiting.

struct jpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

struct jpegDecode {
  jpeg_decompress_struct info;
  jpegError err;
};
struct jpegEncode {
  jpeg_compress_struct info;
  jpegError err;
  unsigned char* out = nullptr;
  unsigned long size = 0;
};

void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<jpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

// Reads the header, and with `pixels` the whole image as RGBA. Nothing this
// frame owns changes between the jump point and the library's calls: what
// the decoder fills lives on the heap behind pointers set before it.
bool jpeg_read(std::string_view data, int64_t& width, int64_t& height, rgbaImage* pixels) {
  auto session = std::make_unique<jpegDecode>();
  jpeg_decompress_struct& info = session->info;
  info.err = jpeg_std_error(&session->err.mgr);
  session->err.mgr.error_exit = jpeg_fail;
  session->err.mgr.emit_message = jpeg_quiet;
  session->err.mgr.output_message = jpeg_no_output;
  if (setjmp(session->err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  width = info.image_width;
  height = info.image_height;
  if (pixels) {
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    pixels->width = static_cast<int>(info.output_width);
    pixels->height = static_cast<int>(info.output_height);
    pixels->pixels.assign(static_cast<size_t>(pixels->width) * pixels->height * 4, 255);
    pixels->scratch.assign(static_cast<size_t>(info.output_width) * 3, 0);
    while (info.output_scanline < info.output_height) {
      size_t y = info.output_scanline;
      unsigned char* row = pixels->scratch.data();
      jpeg_read_scanlines(&info, &row, 1);
      unsigned char* dst = pixels->pixels.data() + y * pixels->width * 4;
      for (int x = 0; x < pixels->width; x++) std::memcpy(dst + x * 4, row + x * 3, 3);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return true;
}

// Baseline JPEG of an RGB picture; empty on failure.
std::string jpeg_encode(const std::vector<unsigned char>& rgb, int width, int height, int quality) {
  auto session = std::make_unique<jpegEncode>();
  jpeg_compress_struct& info = session->info;
  info.err = jpeg_std_error(&session->err.mgr);
  session->err.mgr.error_exit = jpeg_fail;
  session->err.mgr.emit_message = jpeg_quiet;
  session->err.mgr.output_message = jpeg_no_output;
  if (setjmp(session->err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(session->out);
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &session->out, &session->size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* line = const_cast<unsigned char*>(rgb.data() + static_cast<size_t>(info.next_scanline) * width * 3);
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  std::string encoded(reinterpret_cast<const char*>(session->out), session->size);
  jpeg_destroy_compress(&info);
  std::free(session->out);
  return encoded;
}

// Transparent areas over opaque white, then a box filter down to the target
// size: each target pixel is the truncated mean of its source box.
std::vector<unsigned char> flatten_and_scale(const rgbaImage& src, int nw, int nh) {
  const int w = src.width, h = src.height;
  std::vector<unsigned char> white(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; i++) {
    const unsigned char* p = &src.pixels[i * 4];
    unsigned a = p[3];
    for (int ch = 0; ch < 3; ch++) white[i * 3 + ch] = static_cast<unsigned char>((p[ch] * a + 255 * (255 - a) + 127) / 255);
  }
  if (nw == w && nh == h) return white;
  std::vector<unsigned char> out(static_cast<size_t>(nw) * nh * 3);
  for (int y = 0; y < nh; y++) {
    int y0 = static_cast<int>(static_cast<int64_t>(y) * h / nh);
    int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * h / nh));
    for (int x = 0; x < nw; x++) {
      int x0 = static_cast<int>(static_cast<int64_t>(x) * w / nw);
      int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * w / nw));
      uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; sy++) {
        const unsigned char* row = &white[(static_cast<size_t>(sy) * w + x0) * 3];
        for (int sx = 0; sx < x1 - x0; sx++) {
          sum[0] += row[sx * 3];
          sum[1] += row[sx * 3 + 1];
          sum[2] += row[sx * 3 + 2];
        }
      }
      uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      for (int ch = 0; ch < 3; ch++) out[(static_cast<size_t>(y) * nw + x) * 3 + ch] = static_cast<unsigned char>(sum[ch] / n);
    }
  }
  return out;
}

}  // namespace

std::pair<int64_t, int64_t> webpSize(std::string_view d) {
  if (d.size() < 30) return {0, 0};
  std::string_view tag = d.substr(12, 4);
  if (tag == "VP8 ") {
    if (static_cast<unsigned char>(d[23]) != 0x9d || static_cast<unsigned char>(d[24]) != 0x01 ||
        static_cast<unsigned char>(d[25]) != 0x2a) {
      return {0, 0};
    }
    return {le16(d, 26) & 0x3fff, le16(d, 28) & 0x3fff};
  }
  if (tag == "VP8L") {
    if (static_cast<unsigned char>(d[20]) != 0x2f) return {0, 0};
    uint32_t b = le32(d, 21);
    return {static_cast<int64_t>(b & 0x3fff) + 1, static_cast<int64_t>((b >> 14) & 0x3fff) + 1};
  }
  if (tag == "VP8X") return {static_cast<int64_t>(le24(d, 24)) + 1, static_cast<int64_t>(le24(d, 27)) + 1};
  return {0, 0};
}

errs::Result<imageInfo> inspect(std::string_view data) {
  static constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  imageInfo info;
  if (data.size() >= 8 && std::memcmp(data.data(), png_signature, 8) == 0) {
    if (!png_header(data, info.width, info.height)) return errs::fail(ErrUnsupportedImage);
    info.format = "png";
    info.extension = "png";
    return info;
  }
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xff && static_cast<unsigned char>(data[1]) == 0xd8 &&
      static_cast<unsigned char>(data[2]) == 0xff) {
    if (!jpeg_read(data, info.width, info.height, nullptr)) return errs::fail(ErrUnsupportedImage);
    info.format = "jpeg";
    info.extension = "jpg";
    return info;
  }
  if (data.size() > 11 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    auto [w, h] = webpSize(data);
    info.format = "webp";
    info.extension = "webp";
    info.width = w;
    info.height = h;
    return info;
  }
  return errs::fail(ErrUnsupportedImage);
}

std::string makeThumbnail(std::string_view data, const imageInfo& info) {
  if (info.format == "webp" || info.width <= 0 || info.height <= 0) return {};
  if (info.width * info.height > maxThumbnailSourcePixels) return {};
  rgbaImage src;
  int64_t w = 0, h = 0;
  bool decoded = info.format == "png" ? png_decode(data, src) : jpeg_read(data, w, h, &src);
  if (!decoded || src.width <= 0 || src.height <= 0) return {};
  int longest = std::max(src.width, src.height);
  int nw = src.width, nh = src.height;
  if (thumbnailLongSide < longest) {
    nw = std::max(1, static_cast<int>(static_cast<int64_t>(src.width) * thumbnailLongSide / longest));
    nh = std::max(1, static_cast<int>(static_cast<int64_t>(thumbnailLongSide) * src.height / longest));
  }
  return jpeg_encode(flatten_and_scale(src, nw, nh), nw, nh, thumbnailQuality);
}

}  // namespace halyx::imagegallery
