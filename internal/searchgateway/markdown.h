// One HTML page as a reader needs it: its title, the main content written as
// Markdown, a preview image, an icon and up to eight content images. Page
// furniture (navigation, banners, forms, scripts, hidden parts) is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace halyx::searchgateway {

inline constexpr size_t maxPageImages = 8;
inline constexpr int64_t minImageSide = 64;
inline constexpr size_t maxImageURL = 2048;

struct WebPageImage {
  std::string URL;
  std::string Alt;
  int64_t Width = 0;
  int64_t Height = 0;

  friend bool operator==(const WebPageImage&, const WebPageImage&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = WebPageImage;
    return std::make_tuple(field("url", &T::URL), field("alt", &T::Alt, omitempty),
                           field("width", &T::Width, omitempty), field("height", &T::Height, omitempty));
  }
};
HALYX_JSON_CODEC(WebPageImage);

struct HTMLPage {
  std::string Title;
  std::string Markdown;
  std::string Image;
  std::string Favicon;
  std::vector<WebPageImage> Images;
};

// page_url is the address of the final request, against which relative
// addresses resolve.
HTMLPage ReadHTMLPage(std::string_view source, std::string_view page_url);

// An absolute http or https address without user part or fragment, resolved
// against base when one is given; empty when raw is not such an address.
std::string resolve_image_url(std::string_view raw, std::string_view base = {});

}  // namespace halyx::searchgateway
