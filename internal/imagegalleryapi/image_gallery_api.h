// The image gallery over HTTP: the capture of image answers whose caller
// asked to keep them (ids reported in a header or one closing stream event),
// and the routes that list, read and delete the kept images.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/imagegallery/gallery.h"
#include "internal/inferenceext/image_capture.h"

namespace halyx::imagegalleryapi {

inline constexpr size_t maxImageGalleryBufferedBytes = 268435456;
inline constexpr size_t maxImageGalleryEventBytes = 67108864;
inline constexpr int64_t imageGalleryDefaultLimit = 30;
inline constexpr int64_t imageGalleryMaxLimit = 100;
inline constexpr size_t imageGalleryMaxSearch = 200;

// The save header, trimmed, equals "save" in any case.
bool imageGallerySaveRequested(const http::Request& r);

// Starts the capture of one request when the service has a gallery and the
// caller asked to keep the images; nullopt otherwise.
std::optional<inferenceext::imageGallerySave> beginImageGallerySave(const std::shared_ptr<imagegallery::Gallery>& gallery,
                                                                    http::ResponseWriter& w, const http::Request& r);

class ImageGalleryAPI {
 public:
  // gallery may be null: the routes then answer that the gallery is unavailable.
  ImageGalleryAPI(httpapi::Server& server, std::shared_ptr<imagegallery::Gallery> gallery);

  void listImageGallery(http::ResponseWriter& w, http::Request& r);
  void getImageGalleryItem(http::ResponseWriter& w, http::Request& r);
  void deleteImageGalleryItem(http::ResponseWriter& w, http::Request& r);

 private:
  bool requireImageGallery(http::ResponseWriter& w, const http::Request& r);
  std::optional<std::string> imageGalleryPathID(http::ResponseWriter& w, const http::Request& r);

  httpapi::Server& server_;
  std::shared_ptr<imagegallery::Gallery> gallery_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ImageGalleryAPI> api);

}  // namespace halyx::imagegalleryapi
