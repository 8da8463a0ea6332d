#include "internal/providers/multipart.h"

#include <gtest/gtest.h>

namespace halyx::providers {
namespace multipart_test {

// Hands out its bytes a few at a time, so delimiters straddle reads.
class Trickle : public http::Body {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

struct Seen {
  std::string name, file, content;
  friend bool operator==(const Seen&, const Seen&) = default;
};

errs::Result<std::vector<Seen>> read_all_parts(const std::string& body, size_t step) {
  MultipartReader reader(std::make_shared<Trickle>(body, step), "b0und");
  std::vector<Seen> out;
  for (int i = 0;; ++i) {
    auto part = reader.next_part();
    if (!part) return errs::fail(part.error());
    if (!*part) return out;
    // Skip the content of every third part without reading it.
    if (i % 3 == 2) {
      out.push_back({(*part)->form_name, (*part)->file_name, "<skipped>"});
      continue;
    }
    auto content = reader.read_part(1 << 20);
    if (!content) return errs::fail(content.error());
    out.push_back({(*part)->form_name, (*part)->file_name, *content});
  }
}

TEST(Multipart, PartsAcrossAnyReadSize) {
  std::string body =
      "preamble line\r\n"
      "--b0und  \r\n"
      "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n"
      "line one\r\n--b0undary is not a delimiter\r\n"
      "\r\n--b0und\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"C:/pics/a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n-\r\n--b0un\r\n"
      "--b0und\n"
      "Content-Disposition: form-data; name=\"skipped\"\n\n"
      "abc\n"
      "--b0und\r\n"
      "Content-Disposition: attachment; name=\"other\"\r\n\r\n"
      "\r\n"
      "--b0und--\r\n"
      "epilogue";
  std::vector<Seen> want = {
      {"prompt", "", "line one\r\n--b0undary is not a delimiter\r\n"},
      {"image", "a.png", "\x89PNG\r\n-\r\n--b0un"},
      {"skipped", "", "<skipped>"},
      {"", "", ""},
  };
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    auto parts = read_all_parts(body, step);
    ASSERT_TRUE(parts) << step << ": " << parts.error().message();
    EXPECT_EQ(*parts, want) << step;
  }
}

TEST(Multipart, BrokenUploads) {
  for (std::string body : {
           std::string("--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"),
           std::string("no delimiter at all"),
           std::string("--b0und\r\nno colon here\r\n\r\nx\r\n--b0und--"),
       }) {
    auto parts = read_all_parts(body, 5);
    EXPECT_FALSE(parts) << body;
  }
  auto empty = read_all_parts("--b0und--\r\n", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  MultipartReader reader(std::make_shared<Trickle>("--b0und\r\n\r\n" + std::string(100, 'x') + "\r\n--b0und--", 9),
                         "b0und");
  ASSERT_TRUE(reader.next_part());
  auto big = reader.read_part(99);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errs::is(big.error(), http::ErrBodyTooLarge));
}

TEST(Multipart, MediaTypes) {
  auto m = parse_media_type(R"(Multipart/Form-Data; Boundary="a b\"c" ; charset=utf-8;)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->params, (std::map<std::string, std::string>{{"boundary", "a b\"c"}, {"charset", "utf-8"}}));
  auto d = parse_media_type(R"(form-data; name="image[]"; filename="x.png")");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "form-data");
  EXPECT_EQ(d->params.at("name"), "image[]");
  for (auto bad : {"", "multipart/", "a/b; x", "a/b; x=\"open", "a/b; x=1; x=2"}) EXPECT_FALSE(parse_media_type(bad)) << bad;
}

TEST(Multipart, ExtendedParametersAsTheFormWriterEncodesThem) {
  // Names and file names that are not plain ASCII travel RFC 2231 encoded; a
  // reader that ignored them would turn a file part into a text field.
  struct Case {
    std::string header;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"form-data; filename*=utf-8''%C3%A9t%C3%A9.wav; name=file", {{"filename", "\xc3\xa9t\xc3\xa9.wav"}, {"name", "file"}}},
      {"form-data; name*=UTF-8'en'file%FF%20x", {{"name", "file\xff x"}}},
      {"form-data; name=\"plain\"; name*=utf-8''wins", {{"name", "wins"}}},
      {"form-data; name*0=\"a b\"; name*1*=%41; name*2=c", {{"name", "a bAc"}}},
      {"form-data; name*0*=utf-8''%41; name*1*=%42", {{"name", "AB"}}},
      {"form-data; name*=latin-1''x; filename*=utf-8''%zz", {}},
  };
  for (const auto& c : cases) {
    auto m = parse_media_type(c.header);
    ASSERT_TRUE(m) << c.header;
    EXPECT_EQ(m->params, c.want) << c.header;
  }
}

}  // namespace multipart_test
}  // namespace halyx::providers
