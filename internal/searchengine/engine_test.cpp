#include <gtest/gtest.h>

#include <filesystem>

#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/searchengine/engine.h"
#include "internal/store/store.h"
#include "testing/loopback/loopback.h"
#include "testing/releasearchive/releasearchive.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::searchengine {
namespace {

// A stand-in for the engine's Python module: answers /healthz, /config and
// /search on the port of the settings file it is given.
constexpr std::string_view fakeWebapp = R"PY(import json, os, re
from http.server import BaseHTTPRequestHandler, HTTPServer
text = open(os.environ["SEARXNG_SETTINGS_PATH"]).read()
port = int(re.search(r"^  port: (\d+)$", text, re.M).group(1))
name = re.search(r'instance_name: "([^"]*)"', text).group(1)
if os.environ.get("FAKE_SEARX_NAME"): name = os.environ["FAKE_SEARX_NAME"]
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/healthz": body = b"OK"
        elif self.path == "/config": body = json.dumps({"instance_name": name}).encode()
        elif self.path.startswith("/search"):
            body = json.dumps({"results": [{"url": "https://local.example/", "title": "Local", "content": "engine"}]}).encode()
        else:
            self.send_response(404); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
HTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

std::string bundle_archive() {
  testing_support::TarBuilder tar;
  tar.dir("quav-halyx-searxng/")
      .dir("quav-halyx-searxng/python/")
      .dir("quav-halyx-searxng/python/bin/")
      .file("quav-halyx-searxng/python/bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", 0755)
      .dir("quav-halyx-searxng/site/")
      .dir("quav-halyx-searxng/site/searx/")
      .file("quav-halyx-searxng/site/searx/__init__.py", "")
      .file("quav-halyx-searxng/site/searx/webapp.py", std::string(fakeWebapp));
  return testing_support::gzipBytes(tar.bytes());
}

struct EngineTest : ::testing::Test {
  testing::TempDir dir;
  std::string archive = bundle_archive();
  testing::LoopbackServer assets{[this](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/gzip");
    w.write_header(200);
    (void)w.write(archive);
  }};
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::now());

  Release release(std::string sha) {
    runtimerelease::ReleaseArtifact a;
    a.OS = "linux";
#if defined(__aarch64__)
    a.Arch = "arm64";
#else
    a.Arch = "amd64";
#endif
    a.ArchiveFormat = "tar.gz";
    a.SizeBytes = static_cast<int64_t>(archive.size());
    a.ExecutablePath = "quav-halyx-searxng/python/bin/python3";
    a.SHA256 = std::move(sha);
    a.URL = assets.base_url() + "/bundle.tar.gz";
    return Release{"1.0.0", {a}};
  }
  std::shared_ptr<Manager> manager(Release r, std::string bundle = "") {
    return std::make_shared<Manager>(Options{.Dir = dir.path() + "/engine",
                                             .Bundle = std::move(bundle),
                                             .Port = testing::unused_loopback_port(),
                                             .ReleaseToInstall = std::move(r),
                                             .IdleCheckEvery = std::chrono::milliseconds(20),
                                             .Clock = clock});
  }
};

// Waits, up to 60 s, until the engine reports the state.
bool reaches(Manager& m, std::string_view state) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (m.CurrentStatus().State == state) return true;
    (void)ctx::background().wait_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(EngineTest, InstallsStartsOnDemandAnswersSearchesAndStopsWhenIdle) {
  auto engine = manager(release(hashing::sha256_hex(archive)));
  EXPECT_EQ(engine->CurrentStatus().State, "not_installed");

  // The gateway's built-in local provider goes to this engine.
  testing::TempDir db_dir;
  auto db = std::make_shared<store::SQLiteStore>(
      std::move(*store::SQLiteStore::OpenSQLite(ctx::background(), db_dir.file("halyx.db"))));
  searchgateway::Manager gateway{searchgateway::ManagerOptions{.Store = db, .Local = engine}};
  auto request = *searchgateway::NormalizeRequest({.Query = "q"});
  auto first = gateway.Search(ctx::background(), request);
  ASSERT_FALSE(first.has_value());
  const auto* all = errs::as<searchgateway::AllFailedError>(first.error());
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->NotReady());

  ASSERT_TRUE(reaches(*engine, "running")) << engine->CurrentStatus().State << " " << engine->CurrentStatus().ErrorCode;
  auto status = engine->CurrentStatus();
  EXPECT_EQ(status.Version, "1.0.0");
  EXPECT_EQ(fileio::read_file(dir.path() + "/engine/current").value_or(""), "1.0.0\n");
  auto key = fileio::read_file(dir.path() + "/engine/secret_key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);

  auto answer = gateway.Search(ctx::background(), request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->Metadata.Provider, "local");
  ASSERT_EQ(answer->Items.size(), 1u);
  EXPECT_EQ(answer->Items[0].URL, "https://local.example/");

  // Half an hour without use stops it.
  clock->set(clock->now() + std::chrono::minutes(31));
  EXPECT_TRUE(reaches(*engine, "stopped"));
  EXPECT_TRUE(engine->Do(ctx::background(), "stop").has_value());
  EXPECT_TRUE(engine->Do(ctx::background(), "remove").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/engine/versions"));
  EXPECT_EQ(engine->CurrentStatus().State, "not_installed");
  engine->Close(ctx::background());
}

TEST_F(EngineTest, ChecksumMismatchInstallsNothing) {
  auto engine = manager(release(std::string(64, '0')));
  ASSERT_TRUE(engine->Do(ctx::background(), "install").has_value());
  ASSERT_TRUE(reaches(*engine, "failed"));
  EXPECT_EQ(engine->CurrentStatus().ErrorCode, "SEARCH_ENGINE_CHECKSUM_MISMATCH");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/engine/current"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/engine/versions"));
  // A recent failure is reported again without a new try.
  auto again = engine->Endpoint(ctx::background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(searchgateway::provider_error_code(again.error()), "SEARCH_ENGINE_CHECKSUM_MISMATCH");
  EXPECT_EQ(engine->CurrentStatus().State, "failed");
}

TEST_F(EngineTest, UnavailableWithoutAReleaseForThisPlatform) {
  auto engine = manager(pinnedRelease());
  EXPECT_EQ(engine->CurrentStatus(), Status{.State = "unavailable"});
  EXPECT_EQ(searchgateway::provider_error_code(engine->Endpoint(ctx::background()).error()),
            "SEARCH_PROVIDER_UNAVAILABLE");
  EXPECT_TRUE(errs::is(engine->Do(ctx::background(), "start").error(), ErrUnavailable));
  EXPECT_TRUE(errs::is(engine->Do(ctx::background(), "install").error(), ErrUnavailable));
  EXPECT_EQ(engine->Do(ctx::background(), "restart").error().message(), "unknown search engine action \"restart\"");

  // A development bundle runs as it is.
  auto dev = manager(pinnedRelease(), dir.path() + "/bundle");
  EXPECT_EQ(dev->CurrentStatus(), (Status{.State = "stopped", .Version = "development"}));
}

}  // namespace
}  // namespace halyx::searchengine
