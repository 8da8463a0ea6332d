#include "internal/providers/image_references.h"

#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/providers/types.h"
#include "testing/imagefixtures/imagefixtures.h"

namespace halyx::providers {
namespace image_references_test {

using halyx::testing::FormPart;
using halyx::testing::multipart_body;
using halyx::testing::multipart_content_type;

seams::Bundle bundle_at(size_t i) { return seams::Bundles().at(i); }
// Quality steps, ten reference pictures.
seams::Bundle klein() { return bundle_at(0); }
// A fixed step count, generation only.
seams::Bundle ernie() { return bundle_at(1); }
// Custom sigmas, three reference pictures.
seams::Bundle qwen() { return bundle_at(2); }

struct Refusal {
  std::string field, message;
};

Refusal refusal_of(const errs::Result<imageJob>& r) {
  if (r) return {"<ok>", "<ok>"};
  const auto* e = errs::as<imageRequestError>(r.error());
  if (!e) return {"<untyped>", r.error().message()};
  return {e->Field, e->Message};
}

// The native request without its random seed, which is checked on its own.
std::string native_without_seed(imageJob job) {
  const JSON* seed = job.native.find("seed");
  EXPECT_TRUE(seed && seed->to_int64() && *seed->to_int64() >= 0 && *seed->to_int64() <= maxImageSeed);
  job.native.erase("seed");
  return encodeProviderJSON(job.native);
}

TEST(ImageRequest, PromptAndSizeBecomeTheEngineRequest) {
  auto job = parseImageRequest(R"({"model":"images/x","prompt":"a red fox","size":"1024x768","user":"u1"})", klein());
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_FALSE(job->stream);
  EXPECT_FALSE(job->edit);
  EXPECT_EQ(native_without_seed(*job),
            R"({"embed_image_metadata":false,"height":768,"prompt":"a red fox","sample_params":{"guidance":{"txt_cfg":1},"sample_method":"euler","sample_steps":8},"width":1024})");

  auto sigmas = parseImageRequest(R"({"prompt":"p","size":"auto","seed":42,"guidance_scale":7.5,"n":2,
      "output_format":"jpeg","negative_prompt":"","stream":true,"partial_images":2})", qwen());
  ASSERT_TRUE(sigmas) << sigmas.error().message();
  EXPECT_TRUE(sigmas->stream);
  EXPECT_EQ(sigmas->partials, 2);
  EXPECT_EQ(encodeProviderJSON(sigmas->native),
            R"({"batch_count":2,"embed_image_metadata":false,"negative_prompt":"","output_format":"jpeg","preview":"proj","preview_interval":1,"prompt":"p","sample_params":{"custom_sigmas":[1,0.978453,0.95418,0.926626,0.89508,0.845148,0.704534,0.414568,0],"guidance":{"txt_cfg":7.5},"sample_method":"euler","sample_steps":8},"seed":42})");
}

TEST(ImageRequest, StepsQualityAndSeeds) {
  struct Case {
    std::string body;
    seams::Bundle bundle;
    int64_t steps;
  } cases[] = {
      {R"({"prompt":"p","quality":"high"})", klein(), 16},
      {R"({"prompt":"p","quality":"high","steps":20})", klein(), 20},
      {R"({"prompt":"p","quality":"auto"})", klein(), 8},
      {R"({"prompt":"p","quality":"high"})", ernie(), 8},
      {R"({"prompt":"p","steps":3})", klein(), 3},
  };
  for (const auto& c : cases) {
    auto job = parseImageRequest(c.body, c.bundle);
    ASSERT_TRUE(job) << c.body;
    EXPECT_EQ(job->native.find("sample_params")->find("sample_steps")->to_int64(), c.steps) << c.body;
  }
  // -1 and a missing seed draw one; partial images without streaming ask for no previews.
  for (auto body : {R"({"prompt":"p","seed":-1,"partial_images":2})", R"({"prompt":"p"})"}) {
    auto job = parseImageRequest(body, klein());
    ASSERT_TRUE(job);
    auto seed = job->native.find("seed")->to_int64();
    ASSERT_TRUE(seed);
    EXPECT_GE(*seed, 0);
    EXPECT_LE(*seed, maxImageSeed);
    EXPECT_FALSE(job->native.find("preview"));
  }
}

TEST(ImageRequest, RefusalsNameTheField) {
  struct Case {
    std::string body;
    seams::Bundle bundle;
    std::string field, message;
  } cases[] = {
      {"[1]", klein(), "", "invalid object"},
      {R"({"prompt":"p"} {})", klein(), "", "invalid object"},
      {R"({"prompt":"p","mask":"m"})", klein(), "mask", "unsupported field"},
      {R"({"size":"auto"})", klein(), "prompt", "required"},
      {R"({"prompt":" \n "})", klein(), "prompt", "invalid prompt"},
      {R"({"prompt":")" + std::string(32001, 'x') + R"("})", klein(), "prompt", "invalid prompt"},
      {R"({"prompt":"p","negative_prompt":5})", klein(), "negative_prompt", "invalid prompt"},
      {R"({"prompt":"p","response_format":"url"})", klein(), "response_format", "unsupported format"},
      {R"({"prompt":"p","response_format":1})", klein(), "response_format", "invalid format"},
      {R"({"prompt":"p","output_format":"webp"})", klein(), "output_format", "unsupported format"},
      {R"({"prompt":"p","stream":null})", klein(), "stream", "invalid stream"},
      {R"({"prompt":"p","partial_images":101})", klein(), "partial_images", "invalid partial_images"},
      {R"({"prompt":"p","partial_images":1.5})", klein(), "partial_images", "invalid partial_images"},
      {R"({"prompt":"p","size":"1000x1000"})", klein(), "size", "invalid dimensions"},
      {R"({"prompt":"p","size":"4096x1024"})", klein(), "size", "invalid dimensions"},
      {R"({"prompt":"p","size":"1024"})", klein(), "size", "invalid size"},
      {R"({"prompt":"p","size":1024})", klein(), "size", "invalid size"},
      {R"({"prompt":"p","n":2.5})", klein(), "n", "invalid n"},
      {R"({"prompt":"p","n":null})", klein(), "n", "invalid n"},
      {R"({"prompt":"p","seed":-2})", klein(), "seed", "invalid seed"},
      {R"({"prompt":"p","seed":9007199254740992})", klein(), "seed", "invalid seed"},
      {R"({"prompt":"p","steps":101})", klein(), "steps", "invalid steps"},
      {R"({"prompt":"p","guidance_scale":30.5})", klein(), "guidance_scale", "invalid guidance_scale"},
      {R"({"prompt":"p","quality":"ultra"})", klein(), "quality", "unsupported quality"},
      {R"({"prompt":"p","quality":3})", klein(), "quality", "invalid quality"},
      {R"({"prompt":"p","steps":4})", ernie(), "steps", "this model has a fixed step count"},
  };
  for (const auto& c : cases) {
    auto r = refusal_of(parseImageRequest(c.body, c.bundle));
    EXPECT_EQ(r.field, c.field) << c.body.substr(0, 80);
    EXPECT_EQ(r.message, c.message) << c.body.substr(0, 80);
  }
}

TEST(ImageRequest, BundleChoice) {
  domain::Model m;
  EXPECT_EQ(requestImageBundle(m)->ID, "images/flux-3-image-klein-q4");
  m.ID = "local-images/ernie";
  m.ProviderID = "local-images";
  m.Metadata["upstreamModelId"] = "images/ernie-image-turbo-q4";
  EXPECT_EQ(requestImageBundle(m)->ID, "images/ernie-image-turbo-q4");
  domain::Model own;
  own.ID = "images/qwen-image-2.1-turbo-q4";
  own.ProviderID = "images";
  // The upstream id drops the provider prefix and matches nothing; the own id does.
  EXPECT_EQ(requestImageBundle(own)->ID, "images/qwen-image-2.1-turbo-q4");
  domain::Model unknown;
  unknown.ID = "images/unknown";
  EXPECT_FALSE(requestImageBundle(unknown));
}

errs::Result<imageJob> parse_edit(const std::vector<FormPart>& parts, const seams::Bundle& b) {
  return parseImageEditRequest(std::make_shared<http::StringBody>(multipart_body(parts)), multipart_content_type(), b);
}

TEST(ImageEdit, PicturesInUploadOrder) {
  auto png = testing::tiny_png(), webp = testing::tiny_webp();
  auto job = parse_edit({{"prompt", "", "make it blue"},
                         {"image[]", "a.png", png},
                         {"n", "", " 2 "},
                         {"image[]", "dir/b.webp", webp},
                         {"stream", "", "True"},
                         {"partial_images", "", "1"}},
                        klein());
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_TRUE(job->edit);
  EXPECT_TRUE(job->stream);
  EXPECT_EQ(job->native.find("batch_count")->text(), "2");
  EXPECT_EQ(job->native.find("prompt")->text(), "make it blue");
  const JSON* refs = job->native.find("ref_images");
  ASSERT_TRUE(refs && refs->is_array());
  ASSERT_EQ(refs->items().size(), 2u);
  EXPECT_EQ(refs->items()[0].text(), base64::encode(png));
  EXPECT_EQ(refs->items()[1].text(), base64::encode(webp));
}

TEST(ImageEdit, RefusalsNameTheField) {
  auto png = testing::tiny_png();
  FormPart prompt{"prompt", "", "p"};
  FormPart picture{"image", "a.png", png};
  struct Case {
    std::string name;
    std::vector<FormPart> parts;
    seams::Bundle bundle;
    std::string field, message;
  } cases[] = {
      {"mask file", {prompt, picture, {"mask", "m.png", png}}, klein(), "mask", "unsupported file"},
      {"gif", {prompt, {"image", "a.gif", testing::tiny_gif()}}, klein(), "image", "unsupported image type"},
      {"empty picture", {prompt, {"image", "a.png", ""}}, klein(), "image", "invalid image size"},
      {"too many", {prompt, picture, picture, picture, picture}, qwen(), "image", "too many images"},
      {"no picture", {prompt}, klein(), "image", "required"},
      {"unknown text field", {{"mask", "", "x"}, picture}, klein(), "mask", "unsupported field"},
      {"long field", {{"prompt", "", std::string(65537, 'x')}, picture}, klein(), "prompt", "invalid field"},
      {"repeated", {prompt, prompt, picture}, klein(), "prompt", "repeated field"},
      {"bad number", {prompt, {"n", "", "two"}, picture}, klein(), "n", "invalid number"},
      {"bad flag", {prompt, {"stream", "", "yes"}, picture}, klein(), "stream", "invalid flag"},
      {"generation rules", {picture, {"size", "", "1000x1000"}}, klein(), "prompt", "required"},
      {"generation bounds", {prompt, picture, {"n", "", "2.5"}}, klein(), "n", "invalid n"},
  };
  for (const auto& c : cases) {
    auto r = refusal_of(parse_edit(c.parts, c.bundle));
    EXPECT_EQ(r.field, c.field) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }

  auto body = multipart_body({prompt, picture});
  for (auto type : {"application/json", "multipart/form-data", "multipart/form-data; boundary=\"\""}) {
    auto r = refusal_of(parseImageEditRequest(std::make_shared<http::StringBody>(body), type, klein()));
    EXPECT_EQ(r.message, "invalid upload") << type;
    EXPECT_EQ(r.field, "");
  }
  auto cut = body.substr(0, body.size() - 30);
  auto r = refusal_of(parseImageEditRequest(std::make_shared<http::StringBody>(cut), multipart_content_type(), klein()));
  EXPECT_EQ(r.message, "invalid upload");
}

// An upload whose picture never ends; counts what was taken from it.
class EndlessPicture : public http::Body {
 public:
  EndlessPicture() {
    head_ = "--" + std::string(testing::kBoundary) +
            "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"big.png\"\r\n\r\n" + testing::tiny_png();
  }
  errs::Result<size_t> read(char* buf, size_t n) override {
    size_t k = 0;
    while (k < n && served_ < head_.size()) buf[k++] = head_[served_++];
    for (; k < n; ++k, ++served_) buf[k] = 'x';
    return k;
  }
  size_t served() const { return served_; }

 private:
  std::string head_;
  size_t served_ = 0;
};

TEST(ImageEdit, OversizedPictureIsNotReadPastItsLimit) {
  auto body = std::make_shared<EndlessPicture>();
  auto r = refusal_of(parseImageEditRequest(body, multipart_content_type(), klein()));
  EXPECT_EQ(r.field, "image");
  EXPECT_EQ(r.message, "invalid image size");
  EXPECT_GT(body->served(), imageEditFileLimit);
  EXPECT_LT(body->served(), imageEditFileLimit + 256 * 1024);
}

// ---- catalogue edits

// A picture in memory that remembers being closed.
struct TrackedFile {
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  MultipartFile file(std::string name, std::string content, int64_t declared = -1) {
    MultipartFile f;
    f.Filename = std::move(name);
    f.Size = declared >= 0 ? declared : static_cast<int64_t>(content.size());
    f.Open = [content, closes = closes]() -> errs::Result<std::shared_ptr<http::Body>> {
      class Counted : public http::StringBody {
       public:
        Counted(std::string s, std::shared_ptr<int> c) : http::StringBody(std::move(s)), c_(std::move(c)) {}
        errs::Status close() override {
          ++*c_;
          return http::StringBody::close();
        }

       private:
        std::shared_ptr<int> c_;
      };
      return std::make_shared<Counted>(content, closes);
    };
    return f;
  }
};

domain::Model catalogue_model(boost::json::value limit) {
  domain::Model m;
  m.ID = "nano/flux-kontext";
  m.ProviderID = "nano";
  m.Metadata["maxReferenceImages"] = limit;
  m.Metadata["supportedParameters"] = boost::json::array{"size", "seed", "guidance_scale", 7};
  return m;
}

RequestParameterError parameter_refusal(const errs::Result<std::string>& r) {
  if (r) return {"<ok>", "", *r};
  const auto* e = errs::as<RequestParameterError>(r.error());
  return e ? *e : RequestParameterError{"<untyped>", "", r.error().message()};
}

TEST(CatalogImageEdit, FormBecomesOneJSONRequest) {
  TrackedFile t;
  MultipartForm form;
  form.Value = {{"prompt", {"add a hat"}}, {"size", {"1024x1024"}}, {"seed", {"7"}}, {"guidance_scale", {"3.5"}},
                {"model", {"whatever"}}, {"n", {"1"}}, {"stream", {"false"}}};
  form.File["image"] = {t.file("a.png", testing::tiny_png())};
  form.File["image[]"] = {t.file("b.jpg", testing::tiny_jpeg())};
  auto json = CatalogImageEditJSON(form, catalogue_model(2));
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, R"({"guidance_scale":3.5,"input_references":[{"image_url":{"url":"data:image/png;base64,)" +
                       base64::encode(testing::tiny_png()) +
                       R"("},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,)" +
                       base64::encode(testing::tiny_jpeg()) +
                       R"("},"type":"image_url"}],"model":"flux-kontext","n":1,"prompt":"add a hat","seed":7,"size":"1024x1024"})");
  EXPECT_EQ(*t.closes, 2);
}

TEST(CatalogImageEdit, RefusalsAreSentencesForTheClient) {
  TrackedFile t;
  auto png = t.file("a.png", testing::tiny_png());
  auto with = [&](std::map<std::string, std::vector<std::string>> values,
                  std::map<std::string, std::vector<MultipartFile>> files = {}) {
    MultipartForm f;
    f.Value = std::move(values);
    f.File = files.empty() ? std::map<std::string, std::vector<MultipartFile>>{{"image", {png}}} : std::move(files);
    return f;
  };
  std::vector<MultipartFile> seventeen(17, png);
  std::vector<MultipartFile> sixteen(16, png);
  struct Case {
    std::string name;
    MultipartForm form;
    boost::json::value limit;
    std::string field, message;
  } cases[] = {
      {"no references", with({{"prompt", {"p"}}}), 2.5, "image", "This model does not support reference images."},
      {"mask", with({{"prompt", {"p"}}}, {{"image", {png}}, {"mask", {png}}}), 2, "mask",
       "This model does not support image masks through this route."},
      {"other file", with({{"prompt", {"p"}}}, {{"image", {png}}, {"photo", {png}}}), 2, "photo",
       "Unsupported image upload field."},
      {"over the clamp", with({{"prompt", {"p"}}}, {{"image", seventeen}}), 40, "image",
       "Choose a supported number of reference images for this model."},
      {"two edits", with({{"prompt", {"p"}}, {"n", {"2"}}}), 2, "n", "Rozev Era edits one image per request."},
      {"two values", with({{"prompt", {"p", "q"}}}), 2, "prompt", "Send one value for each image setting."},
      {"streaming", with({{"prompt", {"p"}}, {"stream", {"true"}}}), 2, "stream",
       "Streaming image edits are not available for this model."},
      {"unsupported setting", with({{"prompt", {"p"}}, {"quality", {"high"}}}), 2, "quality",
       "This model does not support this image setting."},
      {"unknown setting", with({{"prompt", {"p"}}, {"style", {"noir"}}}), 2, "style",
       "This image setting is not supported by the selected model."},
      {"bad value", with({{"prompt", {"p"}}, {"guidance_scale", {"101"}}}), 2, "guidance_scale",
       "Choose a valid image setting value."},
      {"negative seed", with({{"prompt", {"p"}}, {"seed", {"-1"}}}), 2, "seed", "Choose a valid image setting value."},
      {"blank prompt", with({{"prompt", {"  "}}}), 2, "prompt",
       "Enter an image instruction of up to 32,000 characters."},
      {"no prompt", with({{"size", {"1024x1024"}}}), 2, "prompt", "Enter an image instruction."},
      {"gif", with({{"prompt", {"p"}}}, {{"image", {t.file("a.gif", testing::tiny_gif())}}}), 2, "image",
       "Use a PNG, JPEG, or WebP reference image."},
      {"declared too big", with({{"prompt", {"p"}}}, {{"image", {t.file("a.png", testing::tiny_png(), 50000000)}}}),
       2, "image", "Reference images must be under 50 MB each and 64 MB together."},
      {"empty content", with({{"prompt", {"p"}}}, {{"image", {t.file("a.png", "", 10)}}}), 2, "image",
       "This reference image could not be read."},
  };
  for (auto& c : cases) {
    auto r = parameter_refusal(CatalogImageEditJSON(c.form, catalogue_model(c.limit)));
    EXPECT_EQ(r.Field, c.field) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
  }
  // Every picture that was opened was closed, the refused ones included.
  EXPECT_EQ(*t.closes, 2);

  MultipartForm many = with({{"prompt", {"p"}}}, {{"image", sixteen}});
  EXPECT_TRUE(CatalogImageEditJSON(many, catalogue_model(40)));
}

TEST(CatalogImageEdit, ContentLargerThanDeclaredCountsTowardsTheTotal) {
  TrackedFile t;
  std::string big = testing::tiny_png() + std::string(33000000, '\0');
  MultipartForm form;
  form.Value = {{"prompt", {"p"}}};
  form.File["image"] = {t.file("a.png", big, 100), t.file("b.png", big, 100)};
  auto r = parameter_refusal(CatalogImageEditJSON(form, catalogue_model(2)));
  EXPECT_EQ(r.Field, "image");
  EXPECT_EQ(r.Message, "Reference images must be under 64 MB together.");
  EXPECT_EQ(*t.closes, 2);
}

TEST(CatalogImageEdit, DiscoveryPathByKindAndHost) {
  struct Case {
    std::string kind, base, want;
  } cases[] = {
      {"openrouter", "", "/images/models"},
      {"openrouter", " https://OpenRouter.ai/api/v1/ ", "/images/models"},
      {"openrouter", "https://openrouter.ai:443/api/v1", "/images/models"},
      {"openai", "https://openrouter.ai/api/v1", ""},
      {"openai", "https://nano-gpt.com/api/v1", "/images/models"},
      {"openai-compatible-local", "https://api.nano-gpt.com/api/v1", "/images/models"},
      {"openrouter", "https://nano-gpt.com/api/v1", ""},
      {"openai", "", ""},
      {"anthropic", "https://nano-gpt.com/api/v1", ""},
      {"openai", "http://nano-gpt.com/api/v1", ""},
      {"openai", "https://nano-gpt.com:8443/api/v1", ""},
      {"openai", "https://nano-gpt.com/api/v2", ""},
      {"openai", "https://user@nano-gpt.com/api/v1", ""},
      {"openai", "https://nano-gpt.com/api/v1?x=1", ""},
  };
  for (const auto& c : cases) {
    domain::Provider p;
    p.Kind = c.kind;
    p.BaseURL = c.base;
    EXPECT_EQ(ImageModelDiscoveryPath(p), c.want) << c.kind << " " << c.base;
  }
}

}  // namespace image_references_test
}  // namespace halyx::providers
