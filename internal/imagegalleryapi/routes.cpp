// The gallery routes: pages of kept images with their thumbnails, one image
// (or a part of it) and its deletion.
#include <charconv>

#include <boost/json/serialize.hpp>

#include "internal/base64/base64.h"
#include "internal/httpapi/envelope.h"
#include "internal/imagegalleryapi/image_gallery_api.h"
#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::imagegalleryapi {

namespace json = boost::json;

namespace {

// The item as the routes show it: the record's keys, with the parent, the
// token, the seed and the steps left out when they are empty.
json::object item_json(const domain::ImageGalleryItem& item) {
  auto v = jsonx::parse(jsonx::encode(item));
  json::object o = v && v->is_object() ? std::move(v->as_object()) : json::object();
  for (std::string_view key : {"parentId", "tokenId", "seed"}) {
    if (const auto* s = o.if_contains(key); s && s->is_string() && s->get_string().empty()) o.erase(key);
  }
  if (item.Steps == 0) o.erase("steps");
  return o;
}

std::optional<int64_t> whole_number(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xc0) != 0x80;
  return n;
}

void writeImageGalleryError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err,
                            std::string_view fallback) {
  if (errs::is(err, imagegallery::ErrNotFound)) {
    httpapi::writeAPIError(w, &r, 404, "IMAGE_GALLERY_ITEM_NOT_FOUND", "Saved image was not found.");
    return;
  }
  httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", fallback);
}

json::value field_details(std::string_view field) { return json::value(json::object{{"field", field}}); }

}  // namespace

ImageGalleryAPI::ImageGalleryAPI(httpapi::Server& server, std::shared_ptr<imagegallery::Gallery> gallery)
    : server_(server), gallery_(std::move(gallery)) {}

bool ImageGalleryAPI::requireImageGallery(http::ResponseWriter& w, const http::Request& r) {
  if (gallery_) return true;
  httpapi::writeAPIError(w, &r, 503, "IMAGE_GALLERY_UNAVAILABLE", "The image gallery is not available on this Runtime.");
  return false;
}

std::optional<std::string> ImageGalleryAPI::imageGalleryPathID(http::ResponseWriter& w, const http::Request& r) {
  std::string id = r.path_value("id");
  if (!imagegallery::validID(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Image id must use letters, numbers, underscores, or hyphens.");
    return std::nullopt;
  }
  return id;
}

void ImageGalleryAPI::listImageGallery(http::ResponseWriter& w, http::Request& r) {
  if (!requireImageGallery(w, r)) return;
  auto query = r.query();
  std::string q(textfmt::trim_space(query.get("q")));
  std::string limit_text = query.get("limit");
  std::string cursor = query.get("cursor");
  int64_t limit = imageGalleryDefaultLimit;
  if (!limit_text.empty()) {
    auto n = whole_number(limit_text);
    if (!n || *n < 1 || *n > imageGalleryMaxLimit) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "limit must be a number from 1 to 100.",
                             field_details("limit"));
      return;
    }
    limit = *n;
  }
  if (code_points(q) > imageGalleryMaxSearch) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "q must be 200 characters or fewer.", field_details("q"));
    return;
  }
  if (!cursor.empty() && !imagegallery::validID(cursor)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "cursor is not valid.", field_details("cursor"));
    return;
  }
  auto page = gallery_->List(r.context, {.Limit = limit, .BeforeID = cursor, .Search = q});
  if (!page) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list saved images.");
    return;
  }
  json::array data;
  for (const auto& item : page->Items) {
    json::object o = item_json(item);
    o["thumbnail"] = base64::encode(gallery_->Thumbnail(item.ID), base64::Form::Std);
    data.emplace_back(std::move(o));
  }
  json::object out{{"data", std::move(data)},
                   {"nextCursor", page->NextBeforeID.empty() ? json::value(nullptr) : json::value(page->NextBeforeID)},
                   {"total", page->Total},
                   {"totalBytes", page->TotalBytes}};
  httpapi::writeJSONText(w, 200, json::serialize(out));
}

void ImageGalleryAPI::getImageGalleryItem(http::ResponseWriter& w, http::Request& r) {
  if (!requireImageGallery(w, r)) return;
  auto id = imageGalleryPathID(w, r);
  if (!id) return;
  auto got = gallery_->Get(r.context, *id);
  if (!got) {
    writeImageGalleryError(w, r, got.error(), "Unable to load the saved image.");
    return;
  }
  std::string_view bytes = got->image;
  auto query = r.query();
  if (query.has("offset") || query.has("length")) {
    auto offset = whole_number(query.get("offset"));
    auto length = whole_number(query.get("length"));
    if (!offset || !length || *offset < 0 || *length <= 0 || *offset > static_cast<int64_t>(bytes.size())) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "offset and length must be whole numbers inside the image.");
      return;
    }
    bytes = bytes.substr(static_cast<size_t>(*offset), static_cast<size_t>(*length));
  }
  json::object o = item_json(got->item);
  o["b64_json"] = base64::encode(bytes, base64::Form::Std);
  httpapi::writeJSONText(w, 200, json::serialize(o));
}

void ImageGalleryAPI::deleteImageGalleryItem(http::ResponseWriter& w, http::Request& r) {
  if (!requireImageGallery(w, r)) return;
  auto id = imageGalleryPathID(w, r);
  if (!id) return;
  if (auto st = gallery_->Delete(r.context, *id); !st) {
    writeImageGalleryError(w, r, st.error(), "Unable to delete the saved image.");
    return;
  }
  server_.recordAuditEvent(r, domain::AuditActionImageGalleryItemDeleted, "image_gallery", *id, json::object{});
  w.write_header(204);
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ImageGalleryAPI> api) {
  auto h = [&api](void (ImageGalleryAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/image-gallery", "", h(&ImageGalleryAPI::listImageGallery)},
      {"GET", "/v1/image-gallery/{id}", "", h(&ImageGalleryAPI::getImageGalleryItem)},
      {"DELETE", "/v1/image-gallery/{id}", "", h(&ImageGalleryAPI::deleteImageGalleryItem)},
  };
}

}  // namespace halyx::imagegalleryapi
