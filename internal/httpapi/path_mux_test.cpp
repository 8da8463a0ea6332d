#include "internal/httpapi/path_mux.h"

#include <gtest/gtest.h>

#include "internal/http/fakes.h"

namespace halyx::httpapi {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"GET /v1/apps/{id}", "DELETE /v1/apps/{id}", "GET /v1/apps/self", "DELETE /v1/apps/self",
                          "GET /v1/models", "GET /v1/models/{id...}", "PUT /v1/models/{id...}", "GET /health",
                          "GET /v1/settings", "PATCH /v1/settings", "POST /v1/inference-nodes/join-tokens",
                          "DELETE /v1/inference-nodes/join-tokens", "DELETE /v1/inference-nodes/{id}",
                          "GET /v1/services/{id}/cluster/benchmarks/options",
                          "GET /v1/services/{id}/cluster/benchmarks/{runId}"}) {
      std::string pattern = p;
      ASSERT_TRUE(mux.handle(pattern, [pattern](http::ResponseWriter& w, http::Request& r) {
                       std::string out = pattern;
                       for (const auto& [k, v] : r.path_values()) out += " " + k + "=" + v;
                       (void)w.write(out);
                     }).has_value());
    }
  }
  std::string serve(const std::string& method, const std::string& target) {
    http::RecordingWriter w;
    http::Request r = http::RequestBuilder(method, target).build();
    mux.serve(w, r);
    last_code = w.code();
    last_header = w.sent_header();
    return w.body();
  }
  Mux mux;
  int last_code = 0;
  http::Header last_header;
};

TEST_F(RouterTest, LiteralSegmentsBeatWildcards) {
  EXPECT_EQ(serve("GET", "/v1/apps/self"), "GET /v1/apps/self");
  EXPECT_EQ(serve("DELETE", "/v1/apps/self"), "DELETE /v1/apps/self");
  EXPECT_EQ(serve("GET", "/v1/apps/a1"), "GET /v1/apps/{id} id=a1");
  EXPECT_EQ(serve("DELETE", "/v1/inference-nodes/join-tokens"), "DELETE /v1/inference-nodes/join-tokens");
  EXPECT_EQ(serve("DELETE", "/v1/inference-nodes/n1"), "DELETE /v1/inference-nodes/{id} id=n1");
  EXPECT_EQ(serve("GET", "/v1/services/s/cluster/benchmarks/options"),
            "GET /v1/services/{id}/cluster/benchmarks/options id=s");
  EXPECT_EQ(serve("GET", "/v1/services/s/cluster/benchmarks/r9"),
            "GET /v1/services/{id}/cluster/benchmarks/{runId} id=s runId=r9");
}

TEST_F(RouterTest, RestWildcardTakesSlashesAndEscapes) {
  EXPECT_EQ(serve("GET", "/v1/models/org/name:q4"), "GET /v1/models/{id...} id=org/name:q4");
  EXPECT_EQ(serve("GET", "/v1/models/org%2Fname%20x"), "GET /v1/models/{id...} id=org/name x");
  EXPECT_EQ(serve("GET", "/v1/models"), "GET /v1/models");
  EXPECT_EQ(serve("GET", "/v1/apps/a%2Fb"), "GET /v1/apps/{id} id=a/b");
  // The absolute form a proxy sends matches by its path, escapes kept.
  EXPECT_EQ(serve("GET", "http://127.0.0.1:3939/v1/models/org%2Fname?x=1"), "GET /v1/models/{id...} id=org/name");
  EXPECT_EQ(serve("GET", "http://u@127.0.0.1:3939/v1/apps/a%2Fb"), "GET /v1/apps/{id} id=a/b");
}

TEST_F(RouterTest, PlainPathsAndUncleanOnesFindTheirRoutes) {
  EXPECT_EQ(serve("GET", "/v1/settings"), "GET /v1/settings");
  EXPECT_EQ(serve("PATCH", "/v1/settings"), "PATCH /v1/settings");
  // An escaped segment of a plain path still finds it.
  EXPECT_EQ(serve("GET", "/v1/%73ettings"), "GET /v1/settings");
  // A plain path of a method it lacks falls to the wildcard routes.
  EXPECT_EQ(serve("DELETE", "/v1/apps/self"), "DELETE /v1/apps/self");
  EXPECT_EQ(serve("DELETE", "/v1/apps/x"), "DELETE /v1/apps/{id} id=x");
  serve("GET", "/v1//settings");
  EXPECT_EQ(last_code, 301);
  EXPECT_EQ(last_header.get("Location"), "/v1/settings");
}

TEST_F(RouterTest, HeadIsServedByGet) {
  EXPECT_EQ(serve("HEAD", "/health"), "GET /health");
  EXPECT_EQ(last_code, 200);
}

TEST_F(RouterTest, BuiltInReplies) {
  serve("GET", "/nope");
  EXPECT_EQ(last_code, 404);
  serve("DELETE", "/v1/settings");
  EXPECT_EQ(last_code, 405);
  EXPECT_EQ(last_header.get("Allow"), "GET, HEAD, PATCH");
  serve("POST", "/v1/apps/self");
  EXPECT_EQ(last_header.get("Allow"), "DELETE, GET, HEAD");
  serve("GET", "/v1//models/../health?x=1");
  EXPECT_EQ(last_code, 301);
  EXPECT_EQ(last_header.get("Location"), "/v1/health?x=1");
  serve("GET", "/health/");
  EXPECT_EQ(last_code, 404);
}

TEST(Router, RefusesDuplicatesAndMalformedPatterns) {
  Mux mux;
  auto h = [](http::ResponseWriter&, http::Request&) {};
  EXPECT_TRUE(mux.handle("GET /a/{id}", h).has_value());
  EXPECT_FALSE(mux.handle("GET /a/{other}", h).has_value());
  EXPECT_FALSE(mux.handle("GET /b/{rest...}/x", h).has_value());
  EXPECT_FALSE(mux.handle("/no-method", h).has_value());
}

TEST(CleanURLPath, Forms) {
  EXPECT_EQ(cleanURLPath(""), "/");
  EXPECT_EQ(cleanURLPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(cleanURLPath("/a/b/"), "/a/b/");
  EXPECT_EQ(cleanURLPath("/../a"), "/a");
  EXPECT_EQ(cleanURLPath("/"), "/");
  // The quick check agrees with cleaning on every form.
  for (std::string_view p : {"", "/", "/a", "/a/", "/a//b", "//", "/.", "/..", "/a/.", "/a/..", "/./a", "/a/.b",
                             "/a/..b", "a", "/a/b/c/", "/v1/chat/completions"}) {
    EXPECT_EQ(isCleanURLPath(p), cleanURLPath(p) == p) << p;
  }
}

}  // namespace
}  // namespace halyx::httpapi
