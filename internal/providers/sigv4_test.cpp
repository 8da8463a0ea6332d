#include "internal/providers/sigv4.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/hashing/hashing.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::providers {
namespace {

// AWS's published get-vanilla vector.
TEST(SigV4, GetVanillaVector) {
  SigV4Input in;
  in.method = "GET";
  in.host = "example.amazonaws.com";
  in.payload_hash = hashing::sha256_hex("");
  in.access_key_id = "AKIDEXAMPLE";
  in.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  in.region = "us-east-1";
  in.service = "service";
  in.now = timex::Time::from_unix(1440938160);  // 2015-08-30T12:36:00Z
  auto h = sigv4_sign(in);
  EXPECT_EQ(h.amz_date, "20150830T123600Z");
  EXPECT_EQ(h.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, CanonicalPieces) {
  EXPECT_EQ(sigV4CanonicalURI(""), "/");
  EXPECT_EQ(sigV4CanonicalURI("/model/us.anthropic.claude:0/invoke"), "/model/us.anthropic.claude%3A0/invoke");
  EXPECT_EQ(sigV4CanonicalURI("/a b/"), "/a%20b/");
  EXPECT_EQ(sigV4CanonicalQuery(""), "");
  EXPECT_EQ(sigV4CanonicalQuery("b=2&a=1"), "a=1&b=2");
  EXPECT_EQ(sigV4CanonicalQuery("k&x=a+b&y=%zz&z=1;2&c=%2F"), "c=%2F&k=&x=a%20b");
  EXPECT_EQ(sigV4Encode("aZ09-._~ /:"), "aZ09-._~%20%2F%3A");
}

TEST(SigV4, SessionTokenIsSigned) {
  SigV4Input in;
  in.method = "POST";
  in.host = "bedrock-mantle.us-east-1.api.aws";
  in.decoded_path = "/v1/chat/completions";
  in.payload_hash = hashing::sha256_hex("{}");
  in.access_key_id = "AKIDEXAMPLE";
  in.secret_access_key = "secret";
  in.session_token = "tok";
  in.region = "us-east-1";
  in.service = "bedrock-mantle";
  in.now = timex::Time::from_unix(1440938160);
  auto h = sigv4_sign(in);
  EXPECT_EQ(h.signed_headers, "host;x-amz-date;x-amz-security-token");
  EXPECT_NE(h.canonical_request.find("x-amz-security-token:tok\n"), std::string::npos);
}

// The Authorization header that botocore computes for the same request, or
// empty when Debian's python3-botocore is not installed.
std::string botocore_authorization(const std::string& spec_json) {
  const char* src = std::getenv("HALYX_SOURCE_DIR");
  std::filesystem::path script = std::filesystem::path(src ? src : ".") / "testing/sigv4ref/sign.py";
  if (std::system("/usr/bin/python3 -c 'import botocore' >/dev/null 2>&1") != 0) return {};
  auto input = std::filesystem::temp_directory_path() / ("sigv4ref-" + std::to_string(::getpid()) + ".json");
  std::ofstream(input) << spec_json;
  std::string cmd = "/usr/bin/python3 " + script.string() + " < " + input.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(input);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(SigV4, AgreesWithBotocore) {
  struct Case {
    std::string method, host, path, raw_path, query, body, token;
  } cases[] = {
      {"POST", "bedrock-runtime.us-east-1.amazonaws.com", "/model/us.anthropic.claude-v2:1/invoke",
       "/model/us.anthropic.claude-v2:1/invoke", "b=2&a=1", R"({"max_tokens":1.50})", "session/token+value=="},
      {"GET", "bedrock-mantle.eu-west-1.api.aws:8443", "/v1/models", "/v1/models", "", "", ""},
  };
  for (const auto& c : cases) {
    SigV4Input in;
    in.method = c.method;
    in.host = c.host;
    in.decoded_path = c.path;
    in.raw_query = c.query;
    in.payload_hash = hashing::sha256_hex(c.body);
    in.access_key_id = "AKIAIOSFODNN7EXAMPLE";
    in.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    in.session_token = c.token;
    in.region = "us-east-1";
    in.service = "bedrock";
    in.now = timex::Time::from_unix(1767225600);
    jsonx::json::object spec{{"method", c.method},
                             {"url", "https://" + c.host + c.raw_path + (c.query.empty() ? "" : "?" + c.query)},
                             {"body", c.body},
                             {"access_key_id", in.access_key_id},
                             {"secret_access_key", in.secret_access_key},
                             {"session_token", c.token},
                             {"region", in.region},
                             {"service", in.service},
                             {"unix", 1767225600}};
    std::string want = botocore_authorization(jsonx::encode(spec));
    if (want.empty()) GTEST_SKIP() << "python3-botocore is not installed";
    EXPECT_EQ(sigv4_sign(in).authorization, want) << c.path;
  }
}

}  // namespace
}  // namespace halyx::providers
