// Tiny pictures (their leading bytes are what matters) and multipart bodies
// built the way browsers and HTTP clients send uploads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::testing {

template <size_t N>
std::string bytes_of(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

inline std::string tiny_png() {
  return bytes_of("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89");
}
inline std::string tiny_jpeg() { return bytes_of("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"); }
inline std::string tiny_webp() { return bytes_of("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0"); }
inline std::string tiny_gif() { return bytes_of("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,"); }

inline constexpr std::string_view kBoundary = "halyx-test-boundary-7d1e";

struct FormPart {
  std::string name;
  // Empty for a text field.
  std::string filename;
  std::string content;
};

inline std::string multipart_content_type() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

inline std::string multipart_body(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

}  // namespace halyx::testing
