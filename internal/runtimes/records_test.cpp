#include "internal/runtimes/records.h"

#include <gtest/gtest.h>

#include "internal/runtimes/install_state.h"

namespace halyx::runtimes {
namespace {

TEST(Records, PortFromBaseURL) {
  struct Case {
    std::string url;
    std::optional<int64_t> port;
  };
  for (const auto& c : std::vector<Case>{{" http://127.0.0.1:8080 ", 8080},
                                         {"http://127.0.0.1:8080/v1", 8080},
                                         {"http://[::1]:39454/v1", 39454},
                                         {"http://127.0.0.1", std::nullopt},
                                         {"http://127.0.0.1:/v1", std::nullopt},
                                         {"http://127.0.0.1:0", std::nullopt},
                                         {"http://127.0.0.1:65536", std::nullopt},
                                         {"not a url", std::nullopt},
                                         {"127.0.0.1:8080", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(PortFromBaseURL(c.url), c.port) << c.url;
  }
}

TEST(Records, ManagedPortPrefersTheRequestThenTheBaseURL) {
  domain::Service s;
  auto ollama = *Find("ollama");
  EXPECT_EQ(managedPort(s, ollama, 0), 39434);
  s.BaseURL = "http://127.0.0.1:40000/v1";
  EXPECT_EQ(managedPort(s, ollama, 0), 40000);
  EXPECT_EQ(managedPort(s, ollama, 40001), 40001);
}

TEST(Records, PathSegmentsAndExecutablePaths) {
  // A NUL would cut the directory name short; control characters are refused too.
  for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", "/a", "a\\b", std::string("1.0\0x", 5), "1\x01", "1\x7f"}) {
    auto r = cleanManagedRuntimePathSegment(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "must be a single path segment");
  }
  EXPECT_EQ(cleanManagedRuntimePathSegment("  ").error().message(), "must be set");
  EXPECT_EQ(*cleanManagedRuntimePathSegment(" 1.2.3 "), "1.2.3");

  EXPECT_EQ(*managedRuntimeExecutablePath("/r//x/", "ollama", "0.5", "bin/./ollama"), "/r/x/ollama/0.5/bin/ollama");
  EXPECT_EQ(managedRuntimeExecutablePath("", "ollama", "0.5", "ollama").error().message(),
            "runtime directory must be set");
  EXPECT_EQ(managedRuntimeExecutablePath("/r", "a/b", "0.5", "ollama").error().message(),
            "service id must be a single path segment");
  EXPECT_EQ(managedRuntimeExecutablePath("/r", "ollama", "..", "ollama").error().message(),
            "runtime version must be a single path segment");
  EXPECT_EQ(managedRuntimeExecutablePath("/r", "ollama", "1", "../ollama").error().message(),
            "executable path must not contain parent traversal");
}

TEST(Records, ManifestRelativePaths) {
  struct Case {
    std::string raw, want;
  };
  for (const auto& c : std::vector<Case>{{"", "must be set"},
                                         {"a\\b", "must use slash-separated archive paths"},
                                         {"/a", "must be relative"},
                                         {"a/../b", "must not contain parent traversal"},
                                         {"./", "must name a file"}}) {
    EXPECT_EQ(cleanManifestRelativePath(c.raw).error().message(), c.want) << c.raw;
  }
  EXPECT_EQ(*cleanManifestRelativePath(" bin//ollama "), "bin/ollama");
}

TEST(Records, RunningAndStoppedForms) {
  domain::Service s;
  s.ID = "ollama";
  s.Enabled = false;
  auto running = runningService(s, "http://127.0.0.1:1/v1", 77);
  EXPECT_EQ(running.State, "running");
  EXPECT_TRUE(running.Managed);
  EXPECT_FALSE(running.Enabled);
  EXPECT_EQ(running.Metadata.size(), 2u);
  EXPECT_EQ(running.Metadata.at("managedBy").as_string(), "quav-halyx");
  EXPECT_EQ(running.Metadata.at("pid").as_int64(), 77);
  EXPECT_TRUE(s.Metadata.empty());

  auto started = markRuntimeStarted(running, timex::Time::from_unix(1772360430, 500000000));
  EXPECT_EQ(started.Metadata.at("runtimeStartedAt").as_string(), "2026-03-01T10:20:30.5Z");
  started.Metadata["runtimeInstall"] = boost::json::object{{"strategy", "path"}};
  auto stopped = StoppedService(started);
  EXPECT_EQ(stopped.State, "stopped");
  EXPECT_EQ(stopped.BaseURL, "http://127.0.0.1:1/v1");
  EXPECT_FALSE(stopped.Metadata.contains("pid"));
  EXPECT_TRUE(stopped.Metadata.contains("runtimeStartedAt"));
  EXPECT_TRUE(stopped.Metadata.contains("runtimeInstall"));
  EXPECT_EQ(stopped.Metadata.at("managedBy").as_string(), "quav-halyx");

  auto preserved = preserveRuntimeStartedAt(running, started);
  EXPECT_EQ(preserved.Metadata.at("runtimeStartedAt"), started.Metadata.at("runtimeStartedAt"));
  EXPECT_EQ(preserveRuntimeStartedAt(running, s), running);
}

TEST(Records, MetadataInt) {
  boost::json::object m{{"a", 4242.0}, {"b", 4242.5}, {"c", "4242"}, {"d", 4242}, {"e", 1e300}};
  EXPECT_EQ(metadataInt(m, "a"), 4242);
  EXPECT_EQ(metadataInt(m, "b"), std::nullopt);
  EXPECT_EQ(metadataInt(m, "c"), std::nullopt);
  EXPECT_EQ(metadataInt(m, "d"), 4242);
  EXPECT_EQ(metadataInt(m, "e"), std::nullopt);
  EXPECT_EQ(metadataInt(m, "missing"), std::nullopt);
}

TEST(InstallState, MetadataRoundTrip) {
  RuntimeInstallState s{"managed", "ollama", "0.5", "0.5", "", "bin/ollama", "install", "2026-01-01T00:00:00Z"};
  auto m = s.Metadata();
  EXPECT_FALSE(m.contains("releaseVersion"));
  EXPECT_FALSE(m.contains("backend"));
  boost::json::object meta{{"runtimeInstall", m}};
  auto back = RuntimeInstallStateFromMetadata(meta);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ExecutablePath, "bin/ollama");
  EXPECT_EQ(back->ReleaseVersion, "");

  EXPECT_FALSE(RuntimeInstallStateFromMetadata({{"runtimeInstall", {{"strategy", "path"}}}}));
  EXPECT_FALSE(RuntimeInstallStateFromMetadata({{"runtimeInstall", {{"strategy", "path"}, {"executable", 3}}}}));
  EXPECT_FALSE(RuntimeInstallStateFromMetadata({{"runtimeInstall", "path"}}));

  auto path = NewPathRuntimeInstallState(*Find("ollama"), "install", timex::Time::from_unix(0));
  EXPECT_EQ(path.Metadata(), (boost::json::object{{"strategy", "path"},
                                                  {"executable", "ollama"},
                                                  {"lastAction", "install"},
                                                  {"updatedAt", "1970-01-01T00:00:00Z"}}));
}

TEST(InstallState, HostBlockersAndVersionErrors) {
  EXPECT_FALSE(runtimeHostInstallBlocker("mlx"));
  EXPECT_FALSE(runtimeHostInstallBlocker("unknown"));
  auto saved_os = runtimeHostGOOS, saved_arch = runtimeHostGOARCH;
  runtimeHostGOOS = "darwin";
  runtimeHostGOARCH = "amd64";
  auto err = runtimeHostInstallBlocker("foundationmodels");
  runtimeHostGOOS = saved_os;
  runtimeHostGOARCH = saved_arch;
  EXPECT_EQ(actionErrorOf(err).Code, "RUNTIME_NOT_AVAILABLE_FOR_INSTALL");
  EXPECT_EQ(err.message(), "Apple Foundation Models needs a Mac with Apple Silicon.");
  auto version = runtimeVersionNotAvailableActionError("1.2", *Find("ollama"));
  EXPECT_EQ(version.message(), "This runtime version 1.2 is not available for this machine.");
  EXPECT_EQ(actionErrorOf(version).Code, "RUNTIME_VERSION_NOT_AVAILABLE");
}

}  // namespace
}  // namespace halyx::runtimes
