#include "internal/security/security.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace halyx::security {
namespace {

namespace json = boost::json;

std::string reject_path(std::string_view root, std::string_view doc) {
  auto v = json::parse(doc);
  auto st = RejectSecretFields(root, v);
  if (st) return "";
  const auto* e = errs::as<SecretFieldError>(st.error());
  return e ? e->Path : "<untyped: " + st.error().message() + ">";
}

TEST(RejectSecretFields, FindsKeysAtAnyDepth) {
  struct Case {
    std::string root, doc, want_path;
  };
  for (const auto& c : std::vector<Case>{
           {"metadata", R"({"auth":{"Api-Key":"x"}})", "metadata.auth.Api-Key"},
           {"params", R"({"headers":[{"a":1},{"Authorization":"Bearer x"}]})", "params.headers[1].Authorization"},
           {"", R"({"password":"x"})", "$.password"},
           {"p", R"([[{"x":{"client_secret":1}}]])", "p[0][0].x.client_secret"},
           {"m", R"({"Private-Key":null})", "m.Private-Key"},
           {"m", R"({"REFRESH TOKEN":"x"})", "m.REFRESH TOKEN"},
           // Only keys count: texts, the root name and non-matching words pass.
           {"token", R"({"max_tokens":5,"tokenizer":"x","secretName":"n","credentialRef":"credential://a/b"})", ""},
           {"m", R"({"list":["token","password"]})", ""},
           {"m", R"("password")", ""},
           {"m", R"(null)", ""},
       }) {
    EXPECT_EQ(reject_path(c.root, c.doc), c.want_path) << c.doc;
  }
}

TEST(RejectSecretFields, ErrorTextQuotesPath) {
  auto st = RejectSecretFields("metadata", json::parse(R"({"a\"b":{"token":1}})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "field \"metadata.a\\\"b.token\" is reserved for secrets and cannot be stored in public API data");
}

TEST(RejectSecretFields, MissingValueAndMetadataMap) {
  EXPECT_TRUE(RejectSecretFields("x", static_cast<const json::value*>(nullptr)));
  std::map<std::string, json::value> md{{"ok", 1}, {"nested", json::parse(R"({"apiKey":"x"})")}};
  auto st = RejectSecretFields("metadata", md);
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::as<SecretFieldError>(st.error())->Path, "metadata.nested.apiKey");
}

TEST(RejectSecretFields, SurvivesDeepNesting) {
  // Far deeper than any call stack would take by recursion.
  const int depth = 100000;
  json::value root = json::object();
  json::value* cur = &root;
  for (int i = 0; i < depth; ++i) {
    auto& arr = cur->as_object()["a"].emplace_array();
    arr.emplace_back(json::object());
    cur = &arr.back();
  }
  EXPECT_TRUE(RejectSecretFields("d", root));
  cur->as_object()["secret"] = 1;
  auto st = RejectSecretFields("d", root);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errs::as<SecretFieldError>(st.error())->Path.ends_with("[0].secret"));
  // Tear the tree down iteratively as well.
  while (root.is_object() && root.as_object().contains("a")) {
    json::value next = std::move(root.as_object()["a"].as_array()[0]);
    root = std::move(next);
  }
}

TEST(Names, NormalisedMatching) {
  struct Case {
    std::string name;
    bool field, header;
  };
  for (const auto& c : std::vector<Case>{
           {"API_Key", true, true},
           {"api-key", true, true},
           {"Api Key", true, true},
           {"Authorization", true, true},
           {"Cookie", false, true},
           {"Set-Cookie", false, true},
           {"X-Quav-Halyx-Token", false, true},
           {"x-amz-security-token", false, true},
           {"Proxy-Authorization", false, true},
           {"password", true, false},
           {"token", true, false},
           {"tokenizer", false, false},
           {"maxtokens", false, false},
           {"pass\xc2\xb7word", true, false},        // middle dot is punctuation, dropped
           {"pass\xc3\xa9word", false, false},       // é is a letter, kept
           {"\xe2\x84\xaa" "ey", false, false},      // KELVIN SIGN + "ey": "key" is no credential word
           {"api\xe2\x84\xaa" "ey", true, true},     // lower-cases to "apikey"
       }) {
    EXPECT_EQ(IsSecretFieldName(c.name), c.field) << c.name;
    EXPECT_EQ(IsCredentialHeaderName(c.name), c.header) << c.name;
  }
}

}  // namespace
}  // namespace halyx::security
