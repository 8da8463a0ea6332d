#include "internal/base64/base64.h"

#include <gtest/gtest.h>

namespace halyx::base64 {
namespace {

TEST(Base64, EncodeForms) {
  EXPECT_EQ(encode("", Form::Std), "");
  EXPECT_EQ(encode("f", Form::Std), "Zg==");
  EXPECT_EQ(encode("fo", Form::Std), "Zm8=");
  EXPECT_EQ(encode("foo", Form::Std), "Zm9v");
  EXPECT_EQ(encode("f", Form::RawStd), "Zg");
  EXPECT_EQ(encode("\xfb\xff", Form::Std), "+/8=");
  EXPECT_EQ(encode("\xfb\xff", Form::URL), "-_8=");
  EXPECT_EQ(encode("\xfb\xff", Form::RawURL), "-_8");
}

TEST(Base64, DecodeIsExactAboutForm) {
  struct Case {
    std::string text;
    Form form;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"Zg==", Form::Std, "f"},
           {"Zg", Form::Std, std::nullopt},
           {"Zg", Form::RawStd, "f"},
           {"Zg==", Form::RawStd, std::nullopt},
           {"Zm8=", Form::Std, "fo"},
           {"Zm9v", Form::Std, "foo"},
           {"Zm9v\r\n", Form::Std, "foo"},
           {"Zm9v====", Form::Std, std::nullopt},
           {"Z===", Form::Std, std::nullopt},
           {"Zg=A", Form::Std, std::nullopt},
           {"-_8=", Form::Std, std::nullopt},
           {"-_8=", Form::URL, "\xfb\xff"},
           {"+/8", Form::RawURL, std::nullopt},
           {"-_8", Form::RawURL, "\xfb\xff"},
           {"Zm 9v", Form::Std, std::nullopt},
           {"Z", Form::RawStd, std::nullopt},
           {"", Form::Std, ""},
       }) {
    EXPECT_EQ(decode(c.text, c.form), c.want) << c.text;
  }
}

TEST(Base64, RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n < 40; ++n)
    for (Form f : {Form::Std, Form::RawStd, Form::URL, Form::RawURL})
      EXPECT_EQ(decode(encode(all.substr(n * 5, n), f), f), all.substr(n * 5, n));
}

}  // namespace
}  // namespace halyx::base64
