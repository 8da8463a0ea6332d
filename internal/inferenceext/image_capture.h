// Image requests whose caller asked to keep the generated images: the road
// notes the request's prompt and parameters on the capture the request
// carries, and the image handlers run the request through the capture's
// writer, which stores the finished images on the answer's way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceext/multipart_form.h"
#include "internal/inferenceext/request_body.h"

namespace halyx::inferenceext {

// The largest captured parameter value (its JSON text).
inline constexpr size_t maxImageGalleryParamBytes = 8192;

// What the request said, once its body was read.
struct imageGalleryRequestNote {
  bool described = false;
  std::string prompt;
  std::string model;
  // The other parameters as one JSON object, keys sorted.
  std::string params;
  int64_t referenceCount = 0;
};

// Shared by the capture and the road's readers of the request.
struct imageGalleryNotes {
  std::mutex mu;
  imageGalleryRequestNote note;
  imageGalleryRequestNote get() {
    std::lock_guard lock(mu);
    return note;
  }
};

inline const ctx::Key<std::shared_ptr<imageGalleryNotes>> imageGalleryCaptureKey{"image-gallery-capture"};

// Notes a JSON image request on the capture of its context (none: nothing).
void captureImageGalleryJSONRequest(const ctx::Context& c, std::string_view model, const gatewayBodyObject& body);
// Notes a multipart image request likewise.
void captureImageGalleryFormRequest(const ctx::Context& c, std::string_view model, const receivedMultipartForm& form);

// A request under capture: the handler runs with this writer and request,
// then finish runs once.
struct imageGallerySave {
  std::shared_ptr<http::ResponseWriter> writer;
  http::Request request;
  std::function<void()> finish;
};
// Starts a capture for a request that asks for one; nullopt otherwise.
using beginImageGallerySaveFunc =
    std::function<std::optional<imageGallerySave>(http::ResponseWriter&, const http::Request&)>;

}  // namespace halyx::inferenceext
