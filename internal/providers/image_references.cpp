#include "internal/providers/image_references.h"

#include <charconv>
#include <cmath>
#include <random>
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base64/base64.h"
#include "internal/http/sniff.h"
#include "internal/jsontext/jsontext.h"
#include "internal/providers/multipart.h"
#include "internal/providers/types.h"
#include "internal/providers/upstream.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

namespace {

constexpr std::string_view kGenerationKeys[] = {
    "model", "prompt", "n", "size", "quality", "seed", "steps", "guidance_scale", "negative_prompt", "output_format",
    "response_format", "stream", "partial_images", "user",
};

constexpr int kMinDimension = 256;
constexpr int kMaxDimension = 2048;
constexpr int kDimensionStep = 32;

bool is_generation_key(std::string_view key) {
  for (auto k : kGenerationKeys)
    if (k == key) return true;
  return false;
}

errs::Error refuse(std::string field, std::string message) {
  return errs::typed(imageRequestError{std::move(field), std::move(message)});
}

errs::Error parameter_error(std::string field, std::string message) {
  return errs::typed(RequestParameterError{std::move(field), "", std::move(message)});
}

JSON number_json(double v) { return *JSON::number(jsontext::format_number(v)); }

// A finite JSON number within [lo, hi], whole when asked; null and other
// types are refused.
std::optional<double> bounded(const JSON& v, double lo, double hi, bool whole) {
  if (!v.is_number()) return std::nullopt;
  auto d = v.to_double();
  if (!d || !std::isfinite(*d) || *d < lo || *d > hi) return std::nullopt;
  if (whole && std::trunc(*d) != *d) return std::nullopt;
  return d;
}

std::optional<int> dimension(const std::string& digits) {
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (v < kMinDimension || v > kMaxDimension || v % kDimensionStep != 0) return std::nullopt;
  return v;
}

// A decimal floating-point text with an optional sign; finite values only.
std::optional<double> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool is_upload_picture(const std::string& type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/webp";
}

errs::Result<imageJob> parse_generation(const JSON& body, const seams::Bundle& bundle) {
  for (const auto& m : body.members())
    if (!is_generation_key(m.key)) return errs::fail(refuse(m.key, "unsupported field"));

  imageJob job;
  job.bundle = bundle;
  JSON& native = job.native;
  native.set("embed_image_metadata", JSON::boolean(false));

  for (std::string_view key : {"prompt", "negative_prompt"}) {
    const JSON* v = body.find(key);
    if (!v) continue;
    if (!v->is_string() || v->text().size() > maxImagePromptBytes ||
        (key == "prompt" && textfmt::trim_space(v->text()).empty()))
      return errs::fail(refuse(std::string(key), "invalid prompt"));
    native.set(key, *v);
  }
  if (!native.find("prompt")) return errs::fail(refuse("prompt", "required"));

  if (const JSON* v = body.find("response_format")) {
    if (!v->is_string()) return errs::fail(refuse("response_format", "invalid format"));
    if (v->text() != "b64_json") return errs::fail(refuse("response_format", "unsupported format"));
  }
  if (const JSON* v = body.find("output_format")) {
    if (!v->is_string()) return errs::fail(refuse("output_format", "invalid format"));
    if (v->text() != "png" && v->text() != "jpeg") return errs::fail(refuse("output_format", "unsupported format"));
    native.set("output_format", *v);
  }
  if (const JSON* v = body.find("stream")) {
    if (!v->is_bool()) return errs::fail(refuse("stream", "invalid stream"));
    job.stream = v->get_bool();
  }
  if (const JSON* v = body.find("partial_images")) {
    auto d = bounded(*v, 0, 100, true);
    if (!d) return errs::fail(refuse("partial_images", "invalid partial_images"));
    job.partials = static_cast<int>(*d);
  }
  if (job.stream && job.partials > 0) {
    native.set("preview", json_string("proj"));
    native.set("preview_interval", JSON::number(int64_t{1}));
  }
  if (const JSON* v = body.find("size")) {
    if (!(v->is_string() && v->text() == "auto")) {
      static const RE2 kSize("^([0-9]+)x([0-9]+)$");
      std::string w, h;
      if (!v->is_string() || !RE2::FullMatch(v->text(), kSize, &w, &h))
        return errs::fail(refuse("size", "invalid size"));
      auto width = dimension(w), height = dimension(h);
      if (!width || !height) return errs::fail(refuse("size", "invalid dimensions"));
      native.set("width", JSON::number(int64_t{*width}));
      native.set("height", JSON::number(int64_t{*height}));
    }
  }

  std::optional<int64_t> seed, steps;
  std::optional<double> guidance;
  struct NumberField {
    std::string_view key;
    double lo, hi;
    bool whole;
  };
  static constexpr NumberField kNumbers[] = {
      {"n", 1, 4, true},
      {"seed", -1, 9007199254740991.0, true},
      {"steps", 1, 100, true},
      {"guidance_scale", 0, 30, false},
  };
  for (const auto& f : kNumbers) {
    const JSON* v = body.find(f.key);
    if (!v) continue;
    auto d = bounded(*v, f.lo, f.hi, f.whole);
    if (!d) return errs::fail(refuse(std::string(f.key), fmt::format("invalid {}", f.key)));
    if (f.key == "n") native.set("batch_count", JSON::number(static_cast<int64_t>(*d)));
    if (f.key == "seed") seed = static_cast<int64_t>(*d);
    if (f.key == "steps") steps = static_cast<int64_t>(*d);
    if (f.key == "guidance_scale") guidance = *d;
  }

  if (const JSON* v = body.find("quality")) {
    if (!v->is_string()) return errs::fail(refuse("quality", "invalid quality"));
    const std::string& q = v->text();
    if (q != "auto" && q != "high" && q != "medium" && q != "low")
      return errs::fail(refuse("quality", "unsupported quality"));
    if (bundle.QualitySteps && !steps)
      if (auto it = bundle.QualitySteps->find(q); it != bundle.QualitySteps->end()) steps = it->second;
  }
  int64_t sample_steps = steps ? *steps : bundle.DefaultSteps;
  if (!bundle.QualitySteps && body.find("steps")) return errs::fail(refuse("steps", "this model has a fixed step count"));
  if (!seed || *seed < 0) seed = random_image_seed();
  native.set("seed", JSON::number(*seed));

  JSON params = JSON::object();
  params.set("sample_steps", JSON::number(sample_steps));
  params.set("guidance", json_object({{"txt_cfg", guidance ? number_json(*guidance) : JSON::number(int64_t{1})}}));
  if (!bundle.Sigmas.empty()) {
    JSON sigmas = JSON::array();
    for (double s : bundle.Sigmas) sigmas.items().push_back(number_json(s));
    params.set("custom_sigmas", std::move(sigmas));
  }
  params.set("sample_method", json_string("euler"));
  native.set("sample_params", std::move(params));
  return job;
}

}  // namespace

int64_t random_image_seed() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, maxImageSeed)(rng);
}

std::optional<seams::Bundle> requestImageBundle(const domain::Model& model) {
  auto bundles = seams::Bundles();
  if (bundles.empty()) return std::nullopt;
  if (model.ID.empty()) return bundles.front();
  std::string upstream = upstreamModelID(model);
  for (const auto& b : bundles)
    if (b.ID == upstream) return b;
  for (const auto& b : bundles)
    if (b.ID == model.ID) return b;
  return std::nullopt;
}

errs::Result<imageJob> parseImageRequest(std::string_view raw, const seams::Bundle& bundle) {
  auto body = decode_provider_json_value(raw);
  if (!body || !body->is_object()) return errs::fail(refuse("", "invalid object"));
  return parse_generation(*body, bundle);
}

errs::Result<imageJob> parseImageEditRequest(std::shared_ptr<http::Body> upload, std::string_view contentType,
                                             const seams::Bundle& bundle) {
  auto media = parse_media_type(contentType);
  if (!media || media->type != "multipart/form-data") return errs::fail(refuse("", "invalid upload"));
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) return errs::fail(refuse("", "invalid upload"));

  MultipartReader reader(std::move(upload), boundary->second);
  JSON fields = JSON::object();
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> pictures;
  while (true) {
    auto next = reader.next_part();
    if (!next) return errs::fail(refuse("", "invalid upload"));
    if (!*next) break;
    const MultipartPart& part = **next;
    std::string name = part.form_name;
    if (name.ends_with("[]")) name.resize(name.size() - 2);

    if (part.file_name.empty()) {
      // Unknown settings are refused before their content is read.
      if (!is_generation_key(name)) return errs::fail(refuse(name, "unsupported field"));
      auto value = reader.read_part(imageEditFieldLimit);
      if (!value) return errs::fail(refuse(name, "invalid field"));
      if (!seen.insert(name).second) return errs::fail(refuse(name, "repeated field"));
      std::string_view text = textfmt::trim_space(*value);
      if (name == "n" || name == "seed" || name == "steps" || name == "guidance_scale" || name == "partial_images") {
        auto d = parse_float(text);
        if (!d) return errs::fail(refuse(name, "invalid number"));
        fields.set(name, number_json(*d));
      } else if (name == "stream") {
        auto b = textfmt::parse_bool(text);
        if (!b) return errs::fail(refuse(name, "invalid flag"));
        fields.set(name, JSON::boolean(*b));
      } else {
        fields.set(name, JSON::string(std::move(*value)));
      }
      continue;
    }

    if (name != "image") return errs::fail(refuse(name, "unsupported file"));
    if (static_cast<int>(pictures.size()) >= bundle.MaxReferenceImages)
      return errs::fail(refuse("image", "too many images"));
    auto bytes = reader.read_part(imageEditFileLimit);
    if (!bytes) {
      if (errs::is(bytes.error(), http::ErrBodyTooLarge)) return errs::fail(refuse("image", "invalid image size"));
      return errs::fail(refuse("", "invalid upload"));
    }
    if (bytes->empty()) return errs::fail(refuse("image", "invalid image size"));
    if (!is_upload_picture(http::detect_content_type(*bytes)))
      return errs::fail(refuse("image", "unsupported image type"));
    pictures.push_back(base64::encode(*bytes));
  }
  if (pictures.empty()) return errs::fail(refuse("image", "required"));

  auto job = parse_generation(fields, bundle);
  if (!job) return job;
  JSON refs = JSON::array();
  refs.items().reserve(pictures.size());
  for (auto& p : pictures) refs.items().push_back(JSON::string(std::move(p)));
  job->native.set("ref_images", std::move(refs));
  job->edit = true;
  return job;
}

namespace {

int64_t reference_limit(const domain::Model& model) {
  auto it = model.Metadata.find("maxReferenceImages");
  if (it == model.Metadata.end()) return 0;
  const auto& v = it->value();
  if (v.is_int64()) return std::clamp<int64_t>(v.get_int64(), 0, maxCloudReferenceImages);
  if (v.is_uint64()) return std::min<uint64_t>(v.get_uint64(), maxCloudReferenceImages);
  if (v.is_double()) {
    double d = v.get_double();
    if (std::isfinite(d) && d >= 1 && std::trunc(d) == d) return d >= 16 ? maxCloudReferenceImages : static_cast<int64_t>(d);
  }
  return 0;
}

std::set<std::string, std::less<>> supported_parameters(const domain::Model& model) {
  std::set<std::string, std::less<>> out;
  auto it = model.Metadata.find("supportedParameters");
  if (it == model.Metadata.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array())
    if (v.is_string()) out.emplace(v.get_string());
  return out;
}

// The picture type named by its leading bytes, or "".
std::string_view reference_type(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

}  // namespace

errs::Result<std::string> CatalogImageEditJSON(const MultipartForm& form, const domain::Model& model) {
  int64_t limit = reference_limit(model);
  if (limit == 0) return errs::fail(parameter_error("image", "This model does not support reference images."));
  if (auto it = form.File.find("mask"); it != form.File.end() && !it->second.empty())
    return errs::fail(parameter_error("mask", "This model does not support image masks through this route."));
  for (const auto& [name, files] : form.File)
    if (name != "image" && name != "image[]" && !files.empty())
      return errs::fail(parameter_error(name, "Unsupported image upload field."));
  std::vector<const MultipartFile*> pictures;
  for (auto name : {"image", "image[]"})
    if (auto it = form.File.find(name); it != form.File.end())
      for (const auto& f : it->second) pictures.push_back(&f);
  if (pictures.empty() || static_cast<int64_t>(pictures.size()) > limit)
    return errs::fail(parameter_error("image", "Choose a supported number of reference images for this model."));

  JSON request = JSON::object();
  request.set("model", JSON::string(upstreamModelID(model)));
  request.set("n", JSON::number(int64_t{1}));
  auto supported = supported_parameters(model);
  const char* unsupported_setting = "This model does not support this image setting.";
  bool prompt = false;
  for (const auto& [name, values] : form.Value) {
    if (values.size() != 1) return errs::fail(parameter_error(name, "Send one value for each image setting."));
    const std::string& value = values.front();
    if (name == "n") {
      if (value != "1") return errs::fail(parameter_error(name, "Rozev Era edits one image per request."));
    } else if (name == "model") {
    } else if (name == "prompt") {
      if (textfmt::trim_space(value).empty() || value.size() > maxImagePromptBytes)
        return errs::fail(parameter_error(name, "Enter an image instruction of up to 32,000 characters."));
      request.set("prompt", JSON::string(value));
      prompt = true;
    } else if (name == "stream") {
      if (value != "false")
        return errs::fail(parameter_error(name, "Streaming image edits are not available for this model."));
    } else if (name == "seed" || name == "steps" || name == "guidance_scale") {
      if (!supported.contains(name)) return errs::fail(parameter_error(name, unsupported_setting));
      std::string_view text = textfmt::trim_space(value);
      std::optional<JSON> number;
      if (name == "guidance_scale") {
        if (auto d = parse_float(text); d && *d >= 0 && *d <= 100) number = number_json(*d);
      } else if (auto i = parse_int(text); i && *i >= (name == "steps" ? 1 : 0)) {
        number = JSON::number(*i);
      }
      if (!number) return errs::fail(parameter_error(name, "Choose a valid image setting value."));
      request.set(name, std::move(*number));
    } else if (name == "size" || name == "quality" || name == "resolution" || name == "aspect_ratio" ||
               name == "negative_prompt") {
      if (!supported.contains(name)) return errs::fail(parameter_error(name, unsupported_setting));
      request.set(name, JSON::string(value));
    } else {
      return errs::fail(parameter_error(name, "This image setting is not supported by the selected model."));
    }
  }
  if (!prompt) return errs::fail(parameter_error("prompt", "Enter an image instruction."));

  JSON references = JSON::array();
  size_t total = 0;
  for (const MultipartFile* f : pictures) {
    if (f->Size < 1 || f->Size >= static_cast<int64_t>(maxCloudReferenceBytes) ||
        total + static_cast<size_t>(f->Size) > maxCloudReferenceTotalBytes)
      return errs::fail(parameter_error("image", "Reference images must be under 50 MB each and 64 MB together."));
    errs::Result<std::string> data = errs::fail("no content");
    if (f->Open) {
      auto opened = f->Open();
      if (opened && *opened) {
        http::LimitedBody limited(*opened, maxCloudReferenceBytes + 1);
        data = http::read_all(limited);
        (void)(*opened)->close();
      }
    }
    if (!data || data->empty() || data->size() >= maxCloudReferenceBytes)
      return errs::fail(parameter_error("image", "This reference image could not be read."));
    std::string_view type = reference_type(*data);
    if (type.empty()) return errs::fail(parameter_error("image", "Use a PNG, JPEG, or WebP reference image."));
    total += data->size();
    if (total > maxCloudReferenceTotalBytes)
      return errs::fail(parameter_error("image", "Reference images must be under 64 MB together."));
    std::string url = "data:" + std::string(type) + ";base64," + base64::encode(*data);
    references.items().push_back(json_object(
        {{"type", json_string("image_url")}, {"image_url", json_object({{"url", JSON::string(std::move(url))}})}}));
  }
  request.set("input_references", std::move(references));
  return encodeProviderJSON(request);
}

std::string ImageModelDiscoveryPath(const domain::Provider& provider) {
  const std::string& kind = provider.Kind;
  bool openrouter = kind == domain::ProviderKindOpenRouter;
  if (!openrouter && kind != domain::ProviderKindOpenAI && kind != domain::ProviderKindOpenAICompatibleLocal)
    return {};
  std::string_view base = textfmt::trim_space(provider.BaseURL);
  if (base.empty() && openrouter) base = kOpenRouterDefaultBaseURL;
  auto u = boost::urls::parse_uri(base);
  if (!u || textfmt::ascii_lower(u->scheme()) != "https" || u->has_userinfo() || u->has_query() || u->has_fragment()) return {};
  if (u->has_port() && u->port() != "443") return {};
  std::string path(u->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path != "/api/v1") return {};
  std::string host = textfmt::ascii_lower(u->encoded_host());
  std::string openrouter_host(boost::urls::parse_uri(kOpenRouterDefaultBaseURL)->encoded_host());
  if (openrouter && host == openrouter_host) return "/images/models";
  if (!openrouter && (host == kNanoGPTHost || host == kNanoGPTAPIHost)) return "/images/models";
  return {};
}

}  // namespace halyx::providers
