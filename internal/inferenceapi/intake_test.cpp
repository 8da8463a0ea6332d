#include "internal/inferenceapi/intake.h"

#include <gtest/gtest.h>

#include "internal/http/fakes.h"

namespace halyx::inferenceapi {
namespace intake_test {

TEST(GatewayIntake, MultipartDetection) {
  auto r = http::RequestBuilder("POST", "/v1/audio/transcriptions")
               .header("Content-Type", "Multipart/Form-Data; boundary=xyz")
               .build();
  EXPECT_TRUE(isMultipartRequest(r));
  r.header.set("Content-Type", "application/json");
  EXPECT_FALSE(isMultipartRequest(r));
}

TEST(GatewayIntake, HopCounterOnlyFromNodes) {
  struct Case {
    std::string role, hop;
    std::optional<int64_t> want;
  } cases[] = {
      {"node", " 3 ", 3},          {"node", "", 0},
      {"node", "4", std::nullopt}, {"node", "-1", std::nullopt},
      {"node", "2x", std::nullopt}, {"admin", "9", 0},
  };
  for (const auto& c : cases) {
    auto r = http::RequestBuilder("POST", "/v1/chat/completions").header("X-Quav-Halyx-Hop", c.hop).build();
    http::RecordingWriter w;
    EXPECT_EQ(takeGatewayHopCount(w, r, c.role), c.want) << c.role << " " << c.hop;
    EXPECT_FALSE(r.header.has("X-Quav-Halyx-Hop"));
    EXPECT_EQ(w.code(), c.want ? 200 : 508) << c.hop;
  }
}

}  // namespace intake_test
}  // namespace halyx::inferenceapi
