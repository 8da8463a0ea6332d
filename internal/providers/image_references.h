// Client image requests turned into work: the local engine's job (bundle and
// native generation request) from a JSON generation or a multipart edit, and
// the JSON generation request with data-URL references that image catalogues
// take for edits.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/providers/json_body.h"
#include "internal/providers/seams_images.h"

namespace halyx::providers {

inline constexpr size_t maxImagePromptBytes = 32000;
inline constexpr size_t imageEditFileLimit = 25165824;
inline constexpr size_t imageEditFieldLimit = 65536;
inline constexpr size_t maxCloudReferenceBytes = 50000000;
inline constexpr size_t maxCloudReferenceTotalBytes = 64000000;
inline constexpr int64_t maxCloudReferenceImages = 16;
inline constexpr int64_t maxImageSeed = 2147483647;

inline constexpr std::string_view kNanoGPTHost = "nano-gpt.com";
inline constexpr std::string_view kNanoGPTAPIHost = "api.nano-gpt.com";

// One generation for the local engine.
struct imageJob {
  seams::Bundle bundle;
  // The engine's generation request.
  JSON native = JSON::object();
  bool stream = false;
  int partials = 0;
  bool edit = false;
};

// A request the local engine cannot take: the field at fault (may be empty)
// and a short text that is never shown to clients.
struct imageRequestError {
  std::string Field;
  std::string Message;
  std::string Error() const { return Message; }
};

std::optional<seams::Bundle> requestImageBundle(const domain::Model& model);

// A generation request (JSON). Failures are imageRequestError.
errs::Result<imageJob> parseImageRequest(std::string_view raw, const seams::Bundle& bundle);
// An edit upload (multipart/form-data). Failures are imageRequestError.
errs::Result<imageJob> parseImageEditRequest(std::shared_ptr<http::Body> upload, std::string_view contentType,
                                             const seams::Bundle& bundle);

// A multipart form already taken apart: text values and uploaded files by name.
struct MultipartFile {
  std::string Filename;
  // Size as the upload declared it.
  int64_t Size = 0;
  // Opens the file's content; the caller closes it.
  std::function<errs::Result<std::shared_ptr<http::Body>>()> Open;
};
struct MultipartForm {
  std::map<std::string, std::vector<std::string>> Value;
  std::map<std::string, std::vector<MultipartFile>> File;
};

// The JSON generation request of an image catalogue edit. Faults of the form
// are RequestParameterError with a sentence for the client.
errs::Result<std::string> CatalogImageEditJSON(const MultipartForm& form, const domain::Model& model);

// "/images/models" for a provider whose image models come from an image
// catalogue (and whose edits go as JSON), else "".
std::string ImageModelDiscoveryPath(const domain::Provider& provider);

// The random seed given to requests without one (0 to 2,147,483,647).
int64_t random_image_seed();

}  // namespace halyx::providers
