#include "internal/inferenceext/multipart_form.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/providers/multipart.h"
#include "internal/http/pipe.h"

namespace halyx::inferenceext {
namespace {

namespace fs = std::filesystem;

class MultipartTempDir {
 public:
  MultipartTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mpform-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~MultipartTempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  size_t count() const { return std::distance(fs::directory_iterator(path_), fs::directory_iterator()); }

 private:
  std::string path_;
};

struct FormPart {
  std::string name;
  std::string value;
  std::string filename;  // non-empty: a file part
  std::string contentType;
};

std::string buildForm(const std::vector<FormPart>& parts, std::string_view boundary = "XyZ") {
  std::string out;
  for (const auto& p : parts) {
    out += fmt::format("--{}\r\n", boundary);
    if (p.filename.empty()) {
      out += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", p.name);
    } else {
      out += fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n", p.name, p.filename);
      if (!p.contentType.empty()) out += fmt::format("Content-Type: {}\r\n", p.contentType);
    }
    out += "\r\n" + p.value + "\r\n";
  }
  out += fmt::format("--{}--\r\n", boundary);
  return out;
}

errs::Result<receivedMultipartForm> parse(const std::string& body, const multipartParseOptions& opts,
                                          size_t limit = http::kNoLimit) {
  std::shared_ptr<http::Body> b = http::string_body(body);
  if (limit != http::kNoLimit) b = std::make_shared<http::LimitedBody>(b, limit);
  return parseMultipartForm(b, "multipart/form-data; boundary=XyZ", opts);
}

TEST(MultipartForm, SpillsFilesBeyondTheBudgetToOwnerOnlyTempFiles) {
  MultipartTempDir dir;
  std::string big(5000, 'B');
  {
    auto form = parse(buildForm({{"prompt", "a cat"},
                                 {"image", "small", "a.png", "image/png"},
                                 {"image", big, "b.png", "image/png"},
                                 {"", "nameless"}}),
                      {.memoryBytes = 1024, .tempDir = dir.path()});
    ASSERT_TRUE(form.has_value()) << form.error().message();
    EXPECT_EQ(form->Value.at("prompt"), std::vector<std::string>{"a cat"});
    const auto& images = form->File.at("image");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[0].TempPath.empty());
    EXPECT_EQ(*images[0].Content, "small");
    ASSERT_FALSE(images[1].TempPath.empty());
    EXPECT_EQ(images[1].Size, 5000);
    struct stat st {};
    ASSERT_EQ(::stat(images[1].TempPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.count(), 1u);
    auto content = openMultipartFile(images[1]);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(http::read_all(**content).value(), big);
  }
  EXPECT_EQ(dir.count(), 0u);
}

TEST(MultipartForm, RefusalsLeaveNoTempFiles) {
  MultipartTempDir dir;
  std::string big(5000, 'B');
  std::string good = buildForm({{"image", big, "b.png", ""}, {"prompt", "x"}});
  std::vector<FormPart> many;
  for (int i = 0; i < 5; ++i) many.push_back({"f" + std::to_string(i), "v"});
  struct Case {
    const char* name;
    std::string body;
    size_t limit;
    size_t maxParts;
    bool tooLarge;
  } cases[] = {
      {"body beyond the limit", good, 3000, 1000, true},
      {"truncated after a spilled file", good.substr(0, good.size() - 12), http::kNoLimit, 1000, false},
      {"wrong boundary", buildForm({{"a", "b"}}, "Other"), http::kNoLimit, 1000, false},
      {"too many parts", buildForm(many), http::kNoLimit, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = parse(c.body, {.memoryBytes = 1024, .maxParts = c.maxParts, .tempDir = dir.path()}, c.limit);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(errs::is(form.error(), errMultipartFormTooLarge), c.tooLarge) << form.error().message();
    EXPECT_EQ(dir.count(), 0u);
  }
  auto noBoundary = parseMultipartForm(http::string_body(good), "multipart/form-data", {});
  EXPECT_FALSE(noBoundary.has_value());
}

receivedMultipartForm formOf(std::map<std::string, std::vector<std::string>> values,
                             std::vector<std::string> fileFields = {}) {
  receivedMultipartForm f;
  f.Value = std::move(values);
  for (auto& name : fileFields) {
    f.File[name].push_back({.Filename = "x.bin", .Content = std::make_shared<const std::string>("x")});
  }
  return f;
}

TEST(MultipartForm, ModelFieldRules) {
  struct Case {
    const char* name;
    std::string query;
    receivedMultipartForm form;
    std::string model;
    std::string code;
    std::string message;
    std::string field;
  };
  std::vector<Case> cases;
  cases.push_back({"query model", "model=x", formOf({{"model", {"m"}}}), "", "INVALID_REQUEST",
                   "Multipart model must be provided only as a form field.", "model"});
  cases.push_back({"empty query model", "a=1&model", formOf({{"model", {"m"}}}), "", "INVALID_REQUEST",
                   "Multipart model must be provided only as a form field.", "model"});
  cases.push_back({"second model field", "", formOf({{"model", {"m"}}, {"Model", {"n"}}}), "", "INVALID_REQUEST",
                   "Multipart request contains a conflicting model field.", "Model"});
  cases.push_back({"indexed model field", "", formOf({{"model", {"m"}}, {" model[0]", {"n"}}}), "", "INVALID_REQUEST",
                   "Multipart request contains a conflicting model field.", " model[0]"});
  cases.push_back({"model file", "", formOf({{"model", {"m"}}}, {"model"}), "", "INVALID_REQUEST",
                   "Multipart request contains a conflicting model field.", "model"});
  cases.push_back({"two values", "", formOf({{"model", {"m", "n"}}}), "", "INVALID_REQUEST",
                   "Multipart request must include exactly one model form field.", "model"});
  cases.push_back({"empty first", "", formOf({{"model", {" ", "n"}}}), "", "MISSING_MODEL",
                   "Multipart request must include a model form field.", ""});
  cases.push_back({"absent", "", formOf({{"models", {"n"}}}), "", "MISSING_MODEL",
                   "Multipart request must include a model form field.", ""});
  cases.push_back({"trimmed", "", formOf({{"model", {"  gpt-image \t"}}, {"models", {"x"}}}), "gpt-image", "", "", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = trustedMultipartModel(c.query, c.form);
    if (!c.model.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.model);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<multipartModelValidationError>(got));
    const auto& e = std::get<multipartModelValidationError>(got);
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    if (c.field.empty()) {
      EXPECT_TRUE(e.details.empty());
    } else {
      EXPECT_EQ(e.details, (std::map<std::string, std::string>{{"field", c.field}}));
    }
  }
}

TEST(MultipartForm, RequiredFields) {
  auto edit = multipartRequirementsForEndpoint("openai.images", "/images/edits");
  ASSERT_EQ(edit.size(), 2u);
  EXPECT_EQ(edit[0].field, "image");
  EXPECT_TRUE(edit[0].isFile);
  EXPECT_EQ(edit[1].message, "Image edit requests must include prompt.");
  EXPECT_EQ(multipartRequirementsForEndpoint("openai.audio_transcriptions", "")[0].message,
            "Audio transcription requests must include a file part.");
  EXPECT_TRUE(multipartRequirementsForEndpoint("openai.images", "/images/generations").empty());

  auto form = formOf({{"prompt", {" \t"}}, {"n", {"", "2"}}}, {"image[]"});
  EXPECT_TRUE(multipartFormHasField(form, "image", true));
  EXPECT_FALSE(multipartFormHasField(form, "file", true));
  EXPECT_FALSE(multipartFormHasField(form, "prompt", false));
  EXPECT_TRUE(multipartFormHasField(form, "n", false));
  EXPECT_FALSE(multipartFormHasField(form, "image", false));

  EXPECT_TRUE(validMultipartPoolModel("@pool/team.a_1-b"));
  EXPECT_FALSE(validMultipartPoolModel("@pool/"));
  EXPECT_FALSE(validMultipartPoolModel("@pool/-x"));
  EXPECT_FALSE(validMultipartPoolModel("@preset/x"));
  EXPECT_FALSE(validMultipartPoolModel("@pool/" + std::string(129, 'a')));
}

std::vector<std::tuple<std::string, std::string, std::string, std::string>> readBack(std::shared_ptr<http::Body> body,
                                                                                     std::string_view contentType) {
  auto media = providers::parse_media_type(contentType).value();
  providers::MultipartReader reader(body, media.params.at("boundary"));
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> parts;
  for (;;) {
    auto p = reader.next_part();
    EXPECT_TRUE(p.has_value());
    if (!p || !*p) break;
    parts.emplace_back((*p)->form_name, (*p)->file_name, (*p)->header.get("Content-Type"),
                       reader.read_part(1 << 20).value());
  }
  return parts;
}

TEST(MultipartForm, ReEncodesModelFirstThenSortedValuesThenSortedFiles) {
  MultipartTempDir dir;
  std::string big(3000, 'Z');
  auto form = parse(buildForm({{"prompt", "a cat"},
                               {"model", "my-alias"},
                               {"size", "1024x1024"},
                               {"N", "1"},
                               {"prompt", "second"},
                               {"mask", "m", "mask.png", ""},
                               {"image", big, "b.png", "image/png"},
                               {"image", "c", "c.webp", "image/webp"}}),
                    {.memoryBytes = 1024, .tempDir = dir.path()});
  ASSERT_TRUE(form.has_value());
  auto stream = streamMultipartForm(*form, "gpt-image-1");
  EXPECT_TRUE(stream.contentType.starts_with("multipart/form-data; boundary="));
  auto parts = readBack(stream.reader, stream.contentType);
  EXPECT_FALSE(multipartEncodeFailed(stream.done->wait()));
  using P = std::tuple<std::string, std::string, std::string, std::string>;
  EXPECT_EQ(parts, (std::vector<P>{{"model", "", "", "gpt-image-1"},
                                   {"N", "", "", "1"},
                                   {"prompt", "", "", "a cat"},
                                   {"prompt", "", "", "second"},
                                   {"size", "", "", "1024x1024"},
                                   {"image", "b.png", "image/png", big},
                                   {"image", "c.webp", "image/webp", "c"},
                                   {"mask", "mask.png", "", "m"}}));
}

TEST(MultipartForm, FileFailureReachesTheReaderAndWins) {
  auto form = formOf({{"model", {"m"}}}, {"image"});
  auto saved = openMultipartFile;
  const errs::Error gone = errs::New("open multipart file: no such file or directory");
  openMultipartFile = [&](const receivedMultipartFile&) -> errs::Result<std::shared_ptr<http::Body>> {
    return errs::fail(gone);
  };
  auto stream = streamMultipartForm(form, "up");
  auto all = http::read_all(*stream.reader);
  openMultipartFile = saved;
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(errs::is(all.error(), gone));
  auto err = stream.done->wait();
  EXPECT_TRUE(errs::is(err, gone));
  EXPECT_TRUE(multipartEncodeFailed(err));
}

TEST(MultipartForm, ClosedReaderIsNoFailure) {
  auto form = formOf({{"model", {"m"}}});
  form.File["image"].push_back(
      {.Filename = "big.bin", .Content = std::make_shared<const std::string>(std::string(1 << 20, 'q'))});
  auto stream = streamMultipartForm(form, "up");
  char buf[100];
  ASSERT_TRUE(stream.reader->read(buf, sizeof buf).has_value());
  auto err = stream.done->wait();  // closes the reader while the task still writes
  EXPECT_TRUE(errs::is(err, http::ErrClosedPipe));
  EXPECT_FALSE(multipartEncodeFailed(err));
}

TEST(MultipartForm, PartHeadersKeepNamesAndRefuseLineBreaks) {
  std::string out;
  multipartWriter w(
      [&](std::string_view d) -> errs::Status {
        out.append(d);
        return {};
      },
      "b");
  receivedMultipartFile plain{.Filename = "photo 1.png", .Content = std::make_shared<const std::string>("x")};
  ASSERT_TRUE(copyMultipartFile(w, "image", plain).has_value());
  EXPECT_EQ(out, "--b\r\nContent-Disposition: form-data; filename=\"photo 1.png\"; name=image\r\n\r\nx");
  out.clear();
  receivedMultipartFile euro{.Filename = "\xe2\x82\xac.png", .Content = std::make_shared<const std::string>("")};
  ASSERT_TRUE(copyMultipartFile(w, "image", euro).has_value());
  EXPECT_EQ(out, "\r\n--b\r\nContent-Disposition: form-data; filename*=utf-8''%E2%82%AC.png; name=image\r\n\r\n");

  receivedMultipartFile injected{.Filename = "a.png", .Content = std::make_shared<const std::string>("")};
  injected.Header.set("Content-Type", "image/png\r\nX-Evil: 1");
  EXPECT_FALSE(copyMultipartFile(w, "image", injected).has_value());
  receivedMultipartFile badName{.Filename = "a\r\n.png", .Content = std::make_shared<const std::string>("")};
  EXPECT_FALSE(copyMultipartFile(w, "image", badName).has_value());
  EXPECT_FALSE(w.writeField("bad\nname", "v").has_value());
}

}  // namespace
}  // namespace halyx::inferenceext
