// Reading one public web page (as Markdown or text) or one public image.
// Only the public internet is read: the address is checked before the request
// and every connection is checked again after name resolution (redirects
// included), so nothing reaches loopback or a local network. Time and size
// are bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/searchgateway/markdown.h"
#include "internal/timex/timex.h"

namespace halyx::searchgateway {

inline constexpr std::chrono::seconds fetchTimeout{20};
inline constexpr size_t maxFetchBodyBytes = 4u << 20;
inline constexpr int64_t DefaultFetchCharacters = 20000;
inline constexpr int64_t MaxFetchCharacters = 200000;
inline constexpr size_t MaxImageBytes = 8u << 20;

inline const errs::Error& ErrFetchInvalidURL = errs::sentinel("the URL must be an absolute http or https URL");
inline const errs::Error& ErrFetchBlockedAddress =
    errs::sentinel("the URL points to a private or local network address");
inline const errs::Error& ErrFetchUnsupportedContent = errs::sentinel("the page is not text or HTML");
inline const errs::Error& ErrImageTooLarge = errs::sentinel("the image is larger than 8 MB");
inline const errs::Error& ErrImageUnsupported = errs::sentinel("the address is not a PNG, JPEG, GIF, or WebP image");

// A page or image answered with a status outside 200 to 299.
struct FetchStatusError {
  int Status = 0;
  std::string Error() const;
};

struct WebFetchMetadata {
  std::string RequestID;
  int64_t LatencyMs = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = WebFetchMetadata;
    return std::make_tuple(field("requestId", &T::RequestID), field("latencyMs", &T::LatencyMs));
  }
};

struct WebFetchResponse {
  std::string URL;
  std::string Title;
  std::string Content;
  std::string ContentType;
  bool Truncated = false;
  std::string Image;
  std::string Favicon;
  std::vector<WebPageImage> Images;
  timex::Time RetrievedAt;
  WebFetchMetadata Metadata;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = WebFetchResponse;
    return std::make_tuple(field("url", &T::URL), field("title", &T::Title, omitempty), field("content", &T::Content),
                           field("contentType", &T::ContentType, omitempty),
                           field("truncated", &T::Truncated, omitempty), field("image", &T::Image, omitempty),
                           field("favicon", &T::Favicon, omitempty), field("images", &T::Images, omitempty),
                           field("retrievedAt", &T::RetrievedAt), field("metadata", &T::Metadata));
  }
};
HALYX_JSON_CODEC(WebFetchResponse);

// The product's User-Agent for provider calls and page reads.
std::string user_agent();

// Literal IP address text (no brackets; an IPv6 zone allowed).
bool IsPublicAddress(std::string_view address);
// The checked address without its fragment; ErrFetchInvalidURL or
// ErrFetchBlockedAddress.
errs::Result<boost::urls::url> ValidateFetchURL(std::string_view raw);
// The connection check of the page client: runs for every connection after
// name resolution ("ip:port"); a non-public address is ErrFetchBlockedAddress.
errs::Status public_only_dial_check(std::string_view network, std::string_view address);
// A page client whose every connection passes public_only_dial_check:
// connect time-out 15 s, no proxy, redirects followed with the same check.
std::shared_ptr<httpclient::Client> NewPublicOnlyClient();

struct FetchedImage {
  std::string Bytes;
  std::string ContentType;
};

// The image type sniffed from the leading bytes ("image/png", ...), or "".
std::string sniff_raster_image(std::string_view bytes);
// The title of a leading front-matter block of a Markdown text, or "".
std::string front_matter_title(std::string_view text);

class Fetcher {
 public:
  explicit Fetcher(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}

  errs::Result<WebFetchResponse> Fetch(const ctx::Context& c, std::string_view raw_url, int64_t max_characters) const;
  errs::Result<FetchedImage> Image(const ctx::Context& c, std::string_view raw_url) const;

 private:
  std::shared_ptr<httpclient::Doer> client_;
};

}  // namespace halyx::searchgateway
