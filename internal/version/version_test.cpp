#include "internal/version/version.h"

#include <gtest/gtest.h>

#include "halyx/version_build.h"

namespace halyx::version {
namespace {

TEST(Version, InfoCarriesBuildValuesAndPlatform) {
  Info info = Get();
  EXPECT_EQ(info.Object, "quav.halyx.version");
  EXPECT_EQ(info.Name, "quav-halyx");
  EXPECT_EQ(info.Version, build::kVersion);
  EXPECT_EQ(info.Commit, build::kCommit);
  EXPECT_EQ(info.BuildDate, build::kBuildDate);
  EXPECT_FALSE(info.Version.empty());
  EXPECT_TRUE(info.Compiler.starts_with("gcc ") || info.Compiler.starts_with("clang ")) << info.Compiler;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.Platform, "linux/amd64");
#endif
}

TEST(Version, JSONLineKeepsKeyOrderAndEscapesHTML) {
  Info info{.Object = "quav.halyx.version",
            .Name = "quav-halyx",
            .Version = "0.10.4+533cf7c9ddb3",
            .Commit = "533cf7c",
            .BuildDate = "2026-11-25T09:29:49Z",
            .Compiler = "gcc <12>&",
            .Platform = "linux/amd64"};
  EXPECT_EQ(json_line(info),
            R"({"object":"quav.halyx.version","name":"quav-halyx","version":"0.10.4+533cf7c9ddb3",)"
            R"("commit":"533cf7c","buildDate":"2026-11-25T09:29:49Z","compiler":"gcc \u003c12\u003e\u0026",)"
            R"("platform":"linux/amd64"})"
            "\n");
  auto back = jsonx::decode<Info>(jsonx::encode(info), {.refuse_unknown = true});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, info);
}

TEST(Version, DevelopmentVersions) {
  for (std::string_view v : {"dev", "dev.42"}) EXPECT_TRUE(is_development_version(v)) << v;
  for (std::string_view v : {"dev-1", "0.10.4", "develop", "", "DEV"}) EXPECT_FALSE(is_development_version(v)) << v;
}

}  // namespace
}  // namespace halyx::version
