// Shared fixture of the release tests: a loopback HTTPS publisher with a test
// certificate, an Ed25519 key the tests trust, archives built by the tests, a
// runtime directory and a TMPDIR of the test's own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimeinstall/supervision.h"
#include "internal/runtimeinstall/release_feed.h"
#include "internal/runtimes/testutil_test.h"
#include "internal/hashing/hashing.h"
#include "testing/releasearchive/releasearchive.h"
#include "testing/signedfeed/signedfeed.h"
#include "testing/tempdir/tempdir.h"
#include "testing/tlsserver/tlsserver.h"

namespace halyx::runtimeinstall::testutil {

// The shared helpers of the runtime tests.
using namespace runtimes::testutil;

// Collects progress reports.
struct ProgressLog {
  std::vector<std::pair<int64_t, std::string>> reports;
  RuntimeActionProgressReporter reporter() {
    return [this](const ctx::Context&, const RuntimeActionProgress& p) { reports.emplace_back(p.Progress, p.Stage); };
  }
  std::vector<int64_t> values() const {
    std::vector<int64_t> out;
    for (const auto& r : reports) out.push_back(r.first);
    return out;
  }
};

class ReleaseFixture {
 public:
  halyx::testing::TempDir dir{"halyx-release"};
  std::string runtimeDir = dir.path() + "/runtimes";
  std::string tmpDir = dir.path() + "/tmp";
  testing_support::TLSServer server;
  testing_support::FeedSigner signer;
  // Trusts the test certificate; never follows a redirect.
  std::shared_ptr<httpclient::Client> client = makeClient(httpclient::Redirects::DontFollow);

  ReleaseFixture() {
    std::filesystem::create_directories(tmpDir);
    const char* old = ::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmpDir.c_str(), 1);
  }
  ~ReleaseFixture() {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::shared_ptr<httpclient::Client> makeClient(httpclient::Redirects redirects) {
    httpclient::Options o;
    o.redirects = redirects;
    o.tls.extra_ca_pem = server.certificate_pem();
    return std::make_shared<httpclient::Client>(std::move(o));
  }

  ReleaseManifestTrustedKeys keys(std::string id = "release-1") const {
    return {{std::move(id), "ed25519", *base64::decode(signer.public_key_base64(), base64::Form::Std)}};
  }

  std::string url(const std::string& path) const { return server.base_url() + path; }

  // Serves bytes at path; the artifact record describing them.
  ReleaseArtifact publishArchive(const std::string& path, const std::string& bytes, std::string backend,
                                 std::string format = "tar.gz", std::string exe = "bin/llama-server") {
    server.set(path, {200, bytes});
    ReleaseArtifact a;
    a.OS = "linux";
    a.Arch = "amd64";
    a.Backend = std::move(backend);
    a.URL = url(path);
    a.SHA256 = hashing::sha256_hex(bytes);
    a.SizeBytes = static_cast<int64_t>(bytes.size());
    a.ArchiveFormat = std::move(format);
    a.ExecutablePath = std::move(exe);
    return a;
  }

  // Signs the document into an envelope and serves it at path.
  void publishSigned(const std::string& path, const std::string& document, std::string member) {
    server.set(path, {200, signer.envelope(document, "release-1", member)});
  }

  // The directories that must be empty after every install attempt.
  bool tmpEmpty() const { return std::filesystem::is_empty(tmpDir); }
  bool stagingEmpty() const {
    std::string staging = runtimeDir + "/.staging";
    return !std::filesystem::exists(staging) || std::filesystem::is_empty(staging);
  }

 private:
  std::optional<std::string> oldTmp_;
};

}  // namespace halyx::runtimeinstall::testutil
