// The capture of image answers: the caller's answer passes unchanged (held
// whole for a JSON answer, read as it streams for an event stream), and every
// finished image in it is kept in the gallery. Saves use a context without
// cancellation, so an image already generated is kept when the caller hangs up.
#include <boost/json/serialize.hpp>

#include "internal/base64/base64.h"
#include "internal/httpapi/auth.h"
#include "internal/imagegalleryapi/image_gallery_api.h"
#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::imagegalleryapi {

namespace json = boost::json;

namespace {

enum class Mode { Undecided, PassThrough, Buffer, Stream };

// The largest base64 text decoded: 48 MiB of image plus padding slack.
constexpr size_t maxDecodedImageBytes = 50331651;

// A seed of 1 to 20 decimal digits (a minus sign may lead when digits
// follow), from a JSON number or a JSON string; anything else keeps none.
std::string seed_text(const json::value* v) {
  if (!v || v->is_null()) return {};
  std::string raw = json::serialize(*v);
  std::string_view s = textfmt::trim_space(raw);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  std::string_view digits = s;
  if (digits.size() > 1 && digits.starts_with('-')) digits.remove_prefix(1);
  if (s.empty() || s.size() > 20 || digits.empty()) return {};
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return {};
  }
  return std::string(s);
}

int64_t steps_of(const json::value* v) {
  if (!v) return 0;
  auto n = jsonx::as_int(*v);
  return n && *n > 0 ? *n : 0;
}

// The end of the first event at or after `from`: past "\n\n" or "\n\r\n".
size_t event_end(std::string_view s, size_t from) {
  for (size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

class captureWriter : public http::ResponseWriter {
 public:
  captureWriter(http::ResponseWriter& inner, std::shared_ptr<imagegallery::Gallery> gallery,
                std::shared_ptr<inferenceext::imageGalleryNotes> notes, ctx::Context saveCtx, std::string parentID,
                std::string tokenID)
      : inner_(inner),
        gallery_(std::move(gallery)),
        notes_(std::move(notes)),
        ctx_(std::move(saveCtx)),
        parentID_(std::move(parentID)),
        tokenID_(std::move(tokenID)),
        started_(std::chrono::steady_clock::now()) {}

  http::Header& header() override { return inner_.header(); }

  void write_header(int status) override {
    if (mode_ != Mode::Undecided) return;
    if (status >= 100 && status <= 199) {
      inner_.write_header(status);
      return;
    }
    if (status != 200 || inner_.header().has("Content-Encoding")) {
      mode_ = Mode::PassThrough;
      inner_.write_header(status);
      return;
    }
    std::string type = inner_.header().get("Content-Type");
    std::string_view media = textfmt::trim_space(std::string_view(type).substr(0, type.find(';')));
    if (textfmt::equal_fold(media, "text/event-stream")) {
      mode_ = Mode::Stream;
      inner_.write_header(200);
      return;
    }
    mode_ = Mode::Buffer;
  }

  errs::Status write(std::string_view data) override {
    if (mode_ == Mode::Undecided) write_header(200);
    switch (mode_) {
      case Mode::Buffer:
        if (buffer_.size() + data.size() <= maxImageGalleryBufferedBytes) {
          buffer_.append(data);
          return {};
        }
        // Too large to keep: the answer passes through and nothing of it is saved.
        if (auto st = releaseBuffer(); !st) return st;
        return inner_.write(data);
      case Mode::Stream: {
        auto st = inner_.write(data);
        if (st) readStream(data);
        return st;
      }
      default:
        return inner_.write(data);
    }
  }

  errs::Status flush() override {
    if (mode_ == Mode::Buffer) return {};
    return inner_.flush();
  }
  int status() const override {
    if (mode_ == Mode::Buffer) return 200;
    return inner_.status();
  }
  int64_t written() const override {
    if (mode_ == Mode::Buffer) return static_cast<int64_t>(buffer_.size());
    return inner_.written();
  }
  http::ResponseWriter* unwrap() override { return &inner_; }

  void finish() {
    if (mode_ == Mode::Buffer) {
      auto doc = jsonx::parse(buffer_);
      const json::value* data = doc && doc->is_object() ? doc->as_object().if_contains("data") : nullptr;
      if (data && data->is_array()) {
        std::vector<std::string> ids;
        bool any = false;
        for (const auto& entry : data->get_array()) {
          std::string id;
          if (entry.is_object()) {
            const auto& o = entry.get_object();
            const json::value* b64 = o.if_contains("b64_json");
            id = save(b64 && b64->is_string() ? std::string_view(b64->get_string()) : std::string_view(),
                      o.if_contains("seed"), o.if_contains("steps"));
          }
          any = any || !id.empty();
          ids.push_back(std::move(id));
        }
        if (any) {
          std::string joined;
          for (size_t i = 0; i < ids.size(); i++) joined += (i ? "," : "") + ids[i];
          inner_.header().set("X-Quav-Halyx-Image-Ids", joined);
        }
      }
      (void)releaseBuffer();
      return;
    }
    if (mode_ == Mode::Stream && !ids_.empty()) {
      json::array list;
      for (const auto& id : ids_) list.emplace_back(id);
      std::string event = "event: quav_halyx.image_saved\ndata: {\"ids\":" + json::serialize(list) +
                          ",\"type\":\"quav_halyx.image_saved\"}\n\n";
      if (inner_.write(event)) (void)inner_.flush();
    }
  }

 private:
  errs::Status releaseBuffer() {
    mode_ = Mode::PassThrough;
    inner_.write_header(200);
    std::string held = std::move(buffer_);
    buffer_.clear();
    if (held.empty()) return {};
    return inner_.write(held);
  }

  void readStream(std::string_view chunk) {
    std::string rest;
    while (true) {
      if (skipping_) {
        event_.append(chunk);
        size_t end = event_end(event_, 0);
        if (end == std::string::npos) {
          keepTail();
          return;
        }
        rest = event_.substr(end);
        event_.clear();
        scanned_ = 0;
        skipping_ = false;
        chunk = rest;
        continue;
      }
      event_.append(chunk);
      for (size_t end = event_end(event_, scanned_); end != std::string::npos; end = event_end(event_, 0)) {
        readEvent(std::string_view(event_).substr(0, end));
        event_.erase(0, end);
        scanned_ = 0;
      }
      // The next search starts early enough to see an end split across chunks.
      scanned_ = event_.size() > 3 ? event_.size() - 3 : 0;
      if (event_.size() > maxImageGalleryEventBytes) {
        keepTail();
        scanned_ = 0;
        skipping_ = true;
      }
      return;
    }
  }

  void keepTail() {
    if (event_.size() > 3) event_.erase(0, event_.size() - 3);
  }

  void readEvent(std::string_view event) {
    if (event.find("image_generation.completed") == std::string_view::npos &&
        event.find("image_edit.completed") == std::string_view::npos) {
      return;
    }
    std::string data;
    bool first = true;
    size_t pos = 0;
    while (pos <= event.size()) {
      size_t nl = event.find('\n', pos);
      std::string_view line = event.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!first) data += '\n';
        data.append(line);
        first = false;
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    auto doc = jsonx::parse(data);
    if (!doc || !doc->is_object()) return;
    const auto& o = doc->as_object();
    const json::value* type = o.if_contains("type");
    if (!type || !type->is_string() ||
        (type->get_string() != "image_generation.completed" && type->get_string() != "image_edit.completed")) {
      return;
    }
    const json::value* b64 = o.if_contains("b64_json");
    std::string id = save(b64 && b64->is_string() ? std::string_view(b64->get_string()) : std::string_view(),
                          o.if_contains("seed"), o.if_contains("steps"));
    if (!id.empty()) ids_.push_back(std::move(id));
  }

  // The new id, or empty when nothing was kept (never reported to the caller).
  std::string save(std::string_view b64, const json::value* seed, const json::value* steps) {
    auto note = notes_->get();
    if (!note.described || b64.empty()) return {};
    if (b64.size() / 4 * 3 > maxDecodedImageBytes) return {};
    auto image = base64::decode(b64, base64::Form::Std);
    if (!image) return {};
    imagegallery::SaveInput in;
    in.Image = std::move(*image);
    in.Prompt = note.prompt;
    in.Model = note.model;
    in.Params = note.params;
    in.ParentID = parentID_;
    in.ReferenceCount = note.referenceCount;
    in.ElapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    in.TokenID = tokenID_;
    in.Seed = seed_text(seed);
    in.Steps = steps_of(steps);
    auto item = gallery_->Save(ctx_, in);
    return item ? item->ID : std::string();
  }

  http::ResponseWriter& inner_;
  std::shared_ptr<imagegallery::Gallery> gallery_;
  std::shared_ptr<inferenceext::imageGalleryNotes> notes_;
  ctx::Context ctx_;
  std::string parentID_;
  std::string tokenID_;
  std::chrono::steady_clock::time_point started_;
  Mode mode_ = Mode::Undecided;
  std::string buffer_;
  std::string event_;
  size_t scanned_ = 0;
  bool skipping_ = false;
  std::vector<std::string> ids_;
};

}  // namespace

bool imageGallerySaveRequested(const http::Request& r) {
  return textfmt::equal_fold(textfmt::trim_space(r.header.get("X-Quav-Halyx-Image-Gallery")), "save");
}

std::optional<inferenceext::imageGallerySave> beginImageGallerySave(const std::shared_ptr<imagegallery::Gallery>& gallery,
                                                                    http::ResponseWriter& w, const http::Request& r) {
  if (!gallery || !imageGallerySaveRequested(r)) return std::nullopt;
  std::string token_id = httpapi::auditActorFromContext(r.context).ID;
  std::string parent(textfmt::trim_space(r.header.get("X-Quav-Halyx-Image-Parent")));
  if (!imagegallery::validID(parent)) parent.clear();
  auto notes = std::make_shared<inferenceext::imageGalleryNotes>();
  inferenceext::imageGallerySave out;
  out.request = r;
  out.request.context = ctx::with_value(r.context, inferenceext::imageGalleryCaptureKey, notes);
  auto writer = std::make_shared<captureWriter>(w, gallery, notes, ctx::without_cancel(out.request.context),
                                                std::move(parent), std::move(token_id));
  out.writer = writer;
  out.finish = [writer] { writer->finish(); };
  return out;
}

}  // namespace halyx::imagegalleryapi
