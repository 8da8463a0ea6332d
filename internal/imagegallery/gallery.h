// The image gallery: generated images a caller asked to keep, one file each
// (with a JPEG thumbnail beside it) in the gallery folder and one row each in
// the state store. Every file access goes through a handle on the folder
// that only opens plain names inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/domain/feature_records.h"
#include "internal/errs/errs.h"
#include "internal/imagegallery/image.h"
#include "internal/store/feature_interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::imagegallery {

inline constexpr int64_t MaxImageBytes = 50331648;
inline constexpr unsigned dirPermission = 0700;
inline constexpr unsigned filePermission = 0600;

inline const errs::Error& ErrInvalidID = errs::sentinel("image gallery id is invalid");
inline const errs::Error& ErrNotFound = errs::sentinel("image gallery item not found");

// Ids from outside (a path, a cursor, a parent) must be of this form.
bool validID(std::string_view id);

struct SaveInput {
  std::string Image;
  std::string Prompt;
  std::string Model;
  // The other request parameters as one JSON object; empty for "{}".
  std::string Params;
  std::string ParentID;
  int64_t ReferenceCount = 0;
  int64_t ElapsedMS = 0;
  std::string TokenID;
  std::string Seed;
  int64_t Steps = 0;
};

struct GetResult {
  domain::ImageGalleryItem item;
  std::string image;
};

class Gallery {
 public:
  Gallery(std::shared_ptr<store::ImageGalleryStore> store, std::string dir,
          std::shared_ptr<timex::Clock> clock = timex::system_clock());

  errs::Result<domain::ImageGalleryItem> Save(const ctx::Context& c, const SaveInput& in);
  errs::Result<domain::ImageGalleryPage> List(const ctx::Context& c, const domain::ImageGalleryQuery& query);
  errs::Result<GetResult> Get(const ctx::Context& c, std::string_view id);
  // Empty when the id is not valid or there is no thumbnail.
  std::string Thumbnail(std::string_view id);
  errs::Status Delete(const ctx::Context& c, std::string_view id);

  const std::string& dir() const { return dir_; }

 private:
  errs::Result<std::pair<std::string, timex::Time>> newID();

  std::shared_ptr<store::ImageGalleryStore> store_;
  std::string dir_;
  std::shared_ptr<timex::Clock> clock_;
  std::mutex mu_;
  int64_t lastMilli_ = 0;
};

}  // namespace halyx::imagegallery
