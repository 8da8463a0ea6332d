#include "internal/providers/stable_diffusion.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "internal/jsonx/jsonx.h"
#include "internal/providers/adapters.h"
#include "internal/providers/image_references.h"
#include "internal/http/pipe.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::providers {

namespace {

// The seed and step count of an image, each only when the engine reported it.
void writeImageSeedAndSteps(jsonx::Writer& w, const imageJobImage& image) {
  if (!image.Seed.empty()) {
    w.key("seed");
    w.string(image.Seed);
  }
  if (image.Steps > 0) {
    w.key("steps");
    w.integer(image.Steps);
  }
}

const errs::Error& errImageInterrupted = errs::sentinel("local image generation was interrupted");

// ---- engine calls

// Sends one call; fills out with the decoded reply when given, else drains
// a little of the reply so the connection can be reused.
errs::Status callImageJob(httpclient::Doer& client, const ctx::Context& c, const std::string& base,
                          std::string_view method, std::string_view path, const std::string* body, JSON* out) {
  std::shared_ptr<http::Body> payload;
  int64_t length = 0;
  std::function<errs::Result<std::shared_ptr<http::Body>>()> again;
  if (body) {
    auto bytes = std::make_shared<const std::string>(*body);
    payload = http::string_body(*bytes);
    length = static_cast<int64_t>(bytes->size());
    again = [bytes]() -> errs::Result<std::shared_ptr<http::Body>> { return http::string_body(*bytes); };
  }
  auto req = newProviderHTTPRequest(std::string(method), base + std::string(path), payload, length, again);
  if (!req) return errs::fail(req.error());
  if (body) req->header.set("Content-Type", "application/json");
  auto resp = client.Do(c, std::move(*req));
  if (!resp) return errs::fail(resp.error());
  std::shared_ptr<http::Body> reply = resp->body ? resp->body : http::empty_body();
  struct Closer {
    std::shared_ptr<http::Body> b;
    ~Closer() { (void)b->close(); }
  } closer{reply};
  if (resp->status < 200 || resp->status > 299) return errs::fail(errs::typed(imageJobStatusError{resp->status}));
  if (!out) {
    http::LimitedBody drained(reply, imageJobDrainLimit);
    char scratch[imageJobDrainLimit];
    while (true) {
      auto n = drained.read(scratch, sizeof scratch);
      if (!n || *n == 0) break;
    }
    return {};
  }
  auto data = http::read_all(*reply, imageJobResponseLimit);
  if (!data) {
    if (errs::is(data.error(), http::ErrBodyTooLarge)) return errs::fail("local image response is too large");
    return errs::fail(data.error());
  }
  auto decoded = decode_provider_json_value(*data);
  if (!decoded) return errs::fail(decoded.error());
  *out = std::move(*decoded);
  return {};
}

// ---- reading replies as typed records: null is the zero value, another
// type than the field's is a decoding failure.

const errs::Error& errBadReply = errs::sentinel("local image reply does not decode");

bool reply_string(const JSON* v, std::string& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->text();
  return true;
}

bool reply_int(const JSON* v, int64_t& out) {
  if (!v || v->is_null()) return true;
  auto i = v->is_number() ? v->to_int64() : std::nullopt;
  if (!i) return false;
  out = *i;
  return true;
}

bool is_record(const JSON* v) { return !v || v->is_null() || v->is_object(); }

// A member matched without regard to letter case (exact spelling first).
const JSON* find_fold(const JSON& obj, std::string_view key) {
  if (const JSON* exact = obj.find(key)) return exact;
  const JSON* found = nullptr;
  for (const auto& m : obj.members())
    if (textfmt::ascii_lower(m.key) == key) found = &m.value;
  return found;
}

struct listedFile {
  std::string id, root, relative_path;
};

errs::Result<std::vector<listedFile>> decode_listing(const JSON& doc) {
  std::vector<listedFile> out;
  if (!is_record(&doc)) return errs::fail(errBadReply);
  const JSON* files = doc.is_object() ? doc.find("files") : nullptr;
  if (!files || files->is_null()) return out;
  if (!files->is_array()) return errs::fail(errBadReply);
  for (const JSON& f : files->items()) {
    listedFile lf;
    if (!is_record(&f)) return errs::fail(errBadReply);
    if (f.is_object() && (!reply_string(find_fold(f, "id"), lf.id) || !reply_string(find_fold(f, "root"), lf.root) ||
                          !reply_string(f.find("relative_path"), lf.relative_path)))
      return errs::fail(errBadReply);
    out.push_back(std::move(lf));
  }
  return out;
}

struct engineStatus {
  std::string state, recipe;
  std::map<std::string, std::string> models;
};

errs::Result<engineStatus> decode_status(const JSON& doc) {
  engineStatus out;
  if (!is_record(&doc)) return errs::fail(errBadReply);
  if (!doc.is_object()) return out;
  if (!reply_string(doc.find("state"), out.state) || !reply_string(doc.find("recipe"), out.recipe))
    return errs::fail(errBadReply);
  if (const JSON* models = doc.find("models"); models && !models->is_null()) {
    if (!models->is_object()) return errs::fail(errBadReply);
    for (const auto& m : models->members()) {
      std::string id;
      if (!reply_string(&m.value, id)) return errs::fail(errBadReply);
      out.models[m.key] = id;
    }
  }
  return out;
}

// A signed 64-bit decimal integer, as the engine reports seeds.
bool decimal_int64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// The full engine image record, else its picture alone.
errs::Result<imageJobImage> decode_image(const JSON& v) {
  imageJobImage out;
  bool full = is_record(&v);
  std::string seed;
  int64_t steps = 0;
  if (full && v.is_object()) {
    full = reply_string(v.find("b64_json"), out.Base64);
    const JSON* info = v.find("generation_info");
    if (full && !is_record(info)) full = false;
    if (full && info && info->is_object()) {
      full = reply_string(info->find("seed"), seed);
      const JSON* params = info->find("sample_params");
      if (full && !is_record(params)) full = false;
      if (full && params && params->is_object()) full = reply_int(params->find("sample_steps"), steps);
    }
  }
  if (full) {
    if (decimal_int64(seed)) out.Seed = seed;
    if (steps > 0) out.Steps = steps;
    return out;
  }
  out = imageJobImage{};
  if (!is_record(&v) || (v.is_object() && !reply_string(v.find("b64_json"), out.Base64)))
    return errs::fail(errBadReply);
  return out;
}

struct jobStatus {
  std::string status;
  int64_t created = 0;
  bool has_preview = false;
  int64_t preview_step = 0, preview_total = 0;
  std::string preview_image;
  std::string format;
  std::vector<imageJobImage> images;
};

errs::Result<jobStatus> decode_job(const JSON& doc) {
  jobStatus out;
  if (!is_record(&doc)) return errs::fail(errBadReply);
  if (!doc.is_object()) return out;
  if (!reply_string(doc.find("status"), out.status) || !reply_int(doc.find("created"), out.created))
    return errs::fail(errBadReply);
  const JSON* preview = doc.find("preview");
  if (!is_record(preview)) return errs::fail(errBadReply);
  if (preview && preview->is_object()) {
    out.has_preview = true;
    if (!reply_int(preview->find("step"), out.preview_step) || !reply_int(preview->find("total_steps"), out.preview_total) ||
        !reply_string(preview->find("b64_json"), out.preview_image))
      return errs::fail(errBadReply);
  }
  const JSON* result = doc.find("result");
  if (!is_record(result)) return errs::fail(errBadReply);
  if (result && result->is_object()) {
    if (!reply_string(result->find("output_format"), out.format)) return errs::fail(errBadReply);
    const JSON* images = result->find("images");
    if (images && !images->is_null()) {
      if (!images->is_array()) return errs::fail(errBadReply);
      for (const JSON& i : images->items()) {
        auto image = decode_image(i);
        if (!image) return errs::fail(image.error());
        out.images.push_back(std::move(*image));
      }
    }
  }
  return out;
}

// ---- bundle readiness

Response image_unavailable() {
  return imageError(502, "IMAGE_RUNTIME_UNAVAILABLE",
                    "Local images could not load this model. Prepare it again or restart local images.", "model");
}

// Nullopt once the engine holds exactly the bundle's files, else the refusal.
std::optional<Response> loadImageBundle(httpclient::Doer& client, const ctx::Context& c, const std::string& base,
                                        const seams::Bundle& bundle) {
  std::map<std::string, std::string> selection;
  bool refreshed = false;
  while (true) {
    JSON doc;
    if (!callImageJob(client, c, base, "GET", "/sdcpp/v1/model-files", nullptr, &doc)) return image_unavailable();
    auto files = decode_listing(doc);
    if (!files) return image_unavailable();
    std::optional<std::string> root;
    if (!bundle.Artifacts.empty()) {
      std::string first = bundle.Artifacts.front().RelativePath();
      for (const auto& f : *files)
        if (f.relative_path == first) {
          root = f.root;
          break;
        }
    }
    selection.clear();
    if (root)
      for (const auto& a : bundle.Artifacts) {
        std::string rel = a.RelativePath();
        for (const auto& f : *files)
          if (f.root == *root && f.relative_path == rel) selection[a.Slot] = f.id;
      }
    if (selection.size() >= bundle.Artifacts.size()) break;
    if (refreshed) return image_unavailable();
    const std::string empty = "{}";
    if (!callImageJob(client, c, base, "POST", "/sdcpp/v1/models/refresh", &empty, nullptr)) return image_unavailable();
    refreshed = true;
  }

  JSON doc;
  if (!callImageJob(client, c, base, "GET", "/sdcpp/v1/models/status", nullptr, &doc)) return image_unavailable();
  auto status = decode_status(doc);
  if (!status) return image_unavailable();
  if (status->state == "ready" && status->recipe == bundle.Recipe && status->models == selection) return std::nullopt;

  std::string load;
  jsonx::Writer w(load);
  w.begin_object();
  w.key("recipe");
  w.string(bundle.Recipe);
  w.key("models");
  w.begin_object();
  for (const auto& [slot, id] : selection) {
    w.key(slot);
    w.string(id);
  }
  w.end_object();
  w.end_object();
  if (auto st = callImageJob(client, c, base, "POST", "/sdcpp/v1/models/load", &load, nullptr); !st) {
    if (const auto* s = errs::as<imageJobStatusError>(st.error()); s && (s->Status == 409 || s->Status == 503))
      return imageBusy("Local images are busy with another model. Try again when it finishes.");
    return image_unavailable();
  }
  return std::nullopt;
}

// ---- waiting

struct imageWait {
  std::optional<imageJobResult> result;
  std::optional<Response> refusal;
};

using PreviewFunc = std::function<bool(int64_t step, int64_t total, const std::string& image)>;

Response generation_failed(std::string_view message) {
  return imageError(502, "IMAGE_GENERATION_FAILED", message, "");
}

errs::Result<imageWait> waitImageJob(httpclient::Doer& client, const ctx::Context& c, const std::string& base,
                                     const std::string& id, const PreviewFunc& onPreview,
                                     std::chrono::nanoseconds poll) {
  bool done = false;
  struct CancelUnlessDone {
    httpclient::Doer& client;
    const ctx::Context& c;
    const std::string& base;
    const std::string& id;
    bool& done;
    ~CancelUnlessDone() {
      if (done) return;
      auto [cancel_ctx, release] = ctx::with_timeout(ctx::without_cancel(c), imageJobCancelDeadline);
      const std::string empty = "{}";
      (void)callImageJob(client, cancel_ctx, base, "POST", "/sdcpp/v1/jobs/" + id + "/cancel", &empty, nullptr);
      release();
    }
  } cancel_guard{client, c, base, id, done};

  int64_t last_step = 0;
  while (true) {
    JSON doc;
    if (!callImageJob(client, c, base, "GET", "/sdcpp/v1/jobs/" + id, nullptr, &doc))
      return errs::fail(errImageInterrupted);
    auto job = decode_job(doc);
    if (!job) return errs::fail(errImageInterrupted);
    const std::string& s = job->status;
    if (s == "failed" || s == "cancelled") {
      done = true;
      return imageWait{{}, generation_failed("Local images could not finish this generation.")};
    }
    if (s == "completed") {
      done = true;
      if (job->images.empty() || job->images.size() > imageJobMaxImages)
        return imageWait{{}, generation_failed("Local images returned no usable image.")};
      if (job->format != "png" && job->format != "jpeg")
        return imageWait{{}, generation_failed("Local images returned an invalid image format.")};
      for (const auto& image : job->images)
        if (image.Base64.empty()) return imageWait{{}, generation_failed("Local images returned an empty image.")};
      return imageWait{imageJobResult{job->created, job->format, std::move(job->images)}, {}};
    }
    if (s != "queued" && s != "running" && s != "generating") {
      done = true;
      return imageWait{{}, generation_failed("Local images returned an invalid response.")};
    }
    if (onPreview && job->has_preview && !job->preview_image.empty() && job->preview_step > last_step) {
      if (!onPreview(job->preview_step, job->preview_total, job->preview_image))
        return errs::fail(errImageInterrupted);
      last_step = job->preview_step;
    }
    if (c.wait_for(poll)) return errs::fail(c.err());
  }
}

// ---- streaming

std::string event(std::string_view name, const std::string& data) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string image_size(const JSON& native) {
  const JSON* w = native.find("width");
  const JSON* h = native.find("height");
  auto width = w && w->is_number() ? w->to_int64() : std::nullopt;
  auto height = h && h->is_number() ? h->to_int64() : std::nullopt;
  if (!width) return "auto";
  return std::to_string(*width) + "x" + std::to_string(height.value_or(0));
}

errs::Status streamImageJob(httpclient::Doer& client, const ctx::Context& c, const std::string& base,
                            const std::string& id, http::PipeWriter& out, const imageJob& job,
                            std::chrono::nanoseconds poll) {
  const std::string kind = job.edit ? "image_edit" : "image_generation";
  const std::string size = image_size(job.native);
  int64_t sent = 0;
  PreviewFunc preview = [&](int64_t step, int64_t total, const std::string& image) {
    if (total <= 0) return true;
    if (sent >= (step * job.partials) / total) return true;
    std::string name = kind + ".partial_image";
    std::string data;
    jsonx::Writer w(data);
    w.begin_object();
    w.key("b64_json");
    w.string(image);
    w.key("created_at");
    w.integer(timex::now().unix());
    w.key("size");
    w.string(size);
    w.key("output_format");
    w.string("png");
    w.key("partial_image_index");
    w.integer(sent);
    w.key("step");
    w.integer(step);
    w.key("steps");
    w.integer(total);
    w.key("type");
    w.string(name);
    w.end_object();
    ++sent;
    return static_cast<bool>(out.write(event(name, data)));
  };
  auto waited = waitImageJob(client, c, base, id, preview, poll);
  if (!waited) return errs::fail(waited.error());
  if (waited->refusal) {
    std::string data;
    jsonx::Writer w(data);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("code");
    w.string("IMAGE_GENERATION_FAILED");
    w.key("type");
    w.string("server_error");
    w.key("message");
    w.string("Local images could not finish this generation.");
    w.end_object();
    w.key("type");
    w.string("error");
    w.end_object();
    (void)out.write(event("error", data));
    return {};
  }
  const imageJobResult& result = *waited->result;
  std::string name = kind + ".completed";
  for (const auto& image : result.Images) {
    std::string data;
    jsonx::Writer w(data);
    w.begin_object();
    w.key("b64_json");
    w.string(image.Base64);
    w.key("created_at");
    w.integer(result.Created / 1000);
    w.key("size");
    w.string(size);
    w.key("output_format");
    w.string(result.Format);
    writeImageSeedAndSteps(w, image);
    w.key("type");
    w.string(name);
    w.end_object();
    if (!out.write(event(name, data))) return errs::fail(http::ErrClosedPipe);
  }
  return {};
}

// The streamed answer: closing it ends the job first, then the pipe.
class imageStreamBody : public http::Body {
 public:
  imageStreamBody(std::shared_ptr<http::PipeReader> reader, ctx::CancelFunc cancel)
      : reader_(std::move(reader)), cancel_(std::move(cancel)) {}
  ~imageStreamBody() override { (void)close(); }
  errs::Result<size_t> read(char* buf, size_t n) override { return reader_->read(buf, n); }
  errs::Status close() override {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    return reader_->close();
  }

 private:
  std::shared_ptr<http::PipeReader> reader_;
  ctx::CancelFunc cancel_;
};

// The base for engine calls, or nullopt when the address is not this
// machine's image engine.
std::optional<std::string> local_image_base(const std::string& configured) {
  auto u = boost::urls::parse_uri(configured);
  if (!u || textfmt::ascii_lower(u->scheme()) != "http" || u->has_userinfo() || u->has_query() || u->has_fragment())
    return std::nullopt;
  std::string host(u->encoded_host());
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  std::string path(u->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path != "/v1") return std::nullopt;
  std::string base = configured;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

}  // namespace

Response imageError(int status, std::string_view code, std::string_view message, std::string_view field) {
  std::string body;
  jsonx::Writer w(body);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("type");
  w.string(status < 500 ? "invalid_request_error" : "server_error");
  w.key("message");
  w.string(message);
  w.key("param");
  w.string(field);
  w.end_object();
  w.end_object();
  Response out;
  out.StatusCode = status;
  out.Headers.set("Content-Type", "application/json");
  out.Body = http::string_body(std::move(body));
  return out;
}

Response imageBusy(std::string_view message) {
  Response out = imageError(429, "IMAGE_QUEUE_FULL", message, "");
  out.Headers.set("Retry-After", "5");
  return out;
}

std::shared_ptr<stableDiffusionAdapter> NewStableDiffusionAdapter(std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<stableDiffusionAdapter>(providerHTTPDoer(std::move(client)));
}

errs::Result<Response> stableDiffusionAdapter::Invoke(const ctx::Context& c, const credentials::Secret&,
                                                      const Request& request) {
  bool edit = request.UpstreamPath == "/images/edits" && !request.ContentType.empty();
  bool generation = request.UpstreamPath.empty() && request.ContentType.empty();
  if (request.Endpoint != domain::EndpointOpenAIImages || (!edit && !generation))
    return imageError(400, "IMAGE_OPERATION_UNSUPPORTED", "This local model supports image generation and edits only.",
                      "");
  auto bundle = requestImageBundle(request.Model);
  if (!bundle) return imageError(400, "INVALID_REQUEST", "This image model is not a supported local model.", "model");
  if (edit && bundle->MaxReferenceImages == 0)
    return imageError(400, "IMAGE_OPERATION_UNSUPPORTED",
                      "This local model creates images only. Choose a model that accepts input images.", "model");

  errs::Result<imageJob> job = errs::fail("no request");
  if (edit) {
    std::shared_ptr<http::Body> upload = request.RawBodyReader;
    if (!upload) upload = std::make_shared<http::StringBody>(std::string(request.RawBody.view()));
    job = parseImageEditRequest(upload, request.ContentType, *bundle);
  } else {
    job = parseImageRequest(request.Body.view(), *bundle);
  }
  if (!job) {
    const auto* e = errs::as<imageRequestError>(job.error());
    return imageError(400, "INVALID_REQUEST", "This image setting is invalid or unsupported.", e ? e->Field : "");
  }

  auto configured = localCompatibilityBaseURL("", request.Provider);
  if (!configured) return errs::fail(configured.error());
  auto base = local_image_base(*configured);
  if (!base) return imageError(400, "IMAGE_RUNTIME_UNAVAILABLE", "Check this machine's local image setup.", "model");

  auto [job_ctx, release] = ctx::with_timeout(job->stream ? ctx::without_cancel(c) : c, imageJobDeadline);
  // Every exit releases the job context but a started stream, whose task
  // and body release it.
  struct Release {
    ctx::CancelFunc f;
    ~Release() {
      if (f) f();
    }
  } release_on_return{release};

  if (auto refusal = loadImageBundle(*client_, job_ctx, *base, job->bundle)) return std::move(*refusal);

  std::string native = encodeProviderJSON(job->native);
  JSON created;
  if (auto st = callImageJob(*client_, job_ctx, *base, "POST", "/sdcpp/v1/img_gen", &native, &created); !st) {
    if (const auto* s = errs::as<imageJobStatusError>(st.error()); s && s->Status == 429)
      return imageBusy("Local images are busy. Try again shortly.");
    return generation_failed("Local images could not start this generation.");
  }
  std::string id;
  static const RE2 kJobID{std::string(imageJobID)};
  if (!created.is_object() || !reply_string(created.find("id"), id) || !RE2::FullMatch(id, kJobID))
    return generation_failed("Local images returned an invalid response.");

  if (job->stream) {
    auto [reader, writer] = http::make_pipe();
    release_on_return.f = nullptr;
    bool started = streams_.go(job_ctx, [client = client_, release, base = *base, id, job = std::move(*job),
                                         writer = writer, poll = poll_](const ctx::Context& c) {
      auto st = streamImageJob(*client, c, base, id, *writer, job, poll);
      writer->close(st ? errs::Error() : st.error());
      release();
    });
    if (!started) {
      writer->close(ctx::ErrCanceled);
      release();
    }
    Response out;
    out.StatusCode = 200;
    out.Headers.set("Content-Type", "text/event-stream");
    out.Headers.set("Cache-Control", "no-store");
    out.Body = std::make_shared<imageStreamBody>(reader, release);
    return out;
  }

  auto waited = waitImageJob(*client_, job_ctx, *base, id, nullptr, poll_);
  if (!waited) return errs::fail(waited.error());
  if (waited->refusal) return std::move(*waited->refusal);
  const imageJobResult& result = *waited->result;
  std::string body;
  jsonx::Writer w(body);
  w.begin_object();
  w.key("created");
  w.integer(result.Created / 1000);
  w.key("data");
  w.begin_array();
  for (const auto& image : result.Images) {
    w.begin_object();
    w.key("b64_json");
    w.string(image.Base64);
    writeImageSeedAndSteps(w, image);
    w.end_object();
  }
  w.end_array();
  w.key("output_format");
  w.string(result.Format);
  w.end_object();
  Response out;
  out.StatusCode = 200;
  out.Headers.set("Content-Type", "application/json");
  out.Body = http::string_body(std::move(body));
  return out;
}

}  // namespace halyx::providers
