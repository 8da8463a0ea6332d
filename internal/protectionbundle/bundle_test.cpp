#include "internal/protectionbundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/hashing/hashing.h"
#include "testing/tempdir/tempdir.h"
#include "testing/tlsserver/tlsserver.h"

namespace halyx::protectionbundle {
namespace {

namespace fs = std::filesystem;
using testing_support::TLSServer;

const std::string kMember = "runtimes/linux-x64/native/libonnxruntime.so";

std::string sha256(std::string_view data) { return hashing::sha256_hex(data); }

struct Entry {
  std::string name;
  std::string data;
  bool directory = false;
};

// An archive in memory: zip, or gzip-compressed tar.
std::string makeArchive(bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, 0644);
    archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, en);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = "fake onnx runtime library bytes";
    files = {{"config.json", R"({"id2label":{"0":"O"}})"},
             {"tokenizer.json", "{}"},
             {"tokenizer_config.json", "{}"},
             {"viterbi_calibration.json", R"({"operating_points":{"default":{}}})"},
             {"onnx/model_q4f16.onnx", "model"},
             {"onnx/model_q4f16.onnx_data", std::string(70000, 'w')}};
    assets.HubOrigin = server.base_url();
    for (const auto& [path, data] : files) {
      assets.Model.push_back({path, "", sha256(data), static_cast<int64_t>(data.size())});
      server.set(modelPath(path), {200, data});
    }
    setArchive(makeArchive(true, {{"./" + kMember, library}}));
    httpclient::Options o;
    o.tls.extra_ca_pem = server.certificate_pem();
    client = std::make_unique<DownloadClient>(o);
    target = dir.file("bundle");
  }

  static std::string modelPath(const std::string& path) {
    return "/openai/privacy-filter/resolve/" + std::string(Revision) + "/" + path + "?download=true";
  }

  void setArchive(const std::string& archiveBytes, std::string kind = "zip") {
    archiveData = archiveBytes;
    server.set("/pkg.nupkg", {200, archiveBytes});
    assets.Runtimes["linux/amd64"] =
        runtimeAsset{{"", server.base_url() + "/pkg.nupkg", sha256(archiveBytes), static_cast<int64_t>(archiveBytes.size())},
                     std::move(kind), kMember, "libonnxruntime.so", sha256(library),
                     static_cast<int64_t>(library.size())};
  }

  errs::Status download(int64_t* last = nullptr) {
    return downloadBundle(ctx::background(), *client, target, "linux/amd64",
                          [last](int64_t n) {
                            if (last) *last = n;
                          },
                          assets);
  }

  TLSServer server;
  testing::TempDir dir{"halyx-bundle"};
  std::vector<std::pair<std::string, std::string>> files;
  std::string library, archiveData, target;
  Assets assets;
  std::unique_ptr<DownloadClient> client;
};

TEST_F(BundleTest, DownloadActivatesBundleWithMarkerAndModes) {
  int64_t last = 0;
  ASSERT_TRUE(download(&last));
  auto total = bundleTotalBytes(assets, "linux/amd64");
  ASSERT_TRUE(total);
  EXPECT_EQ(last, *total);
  EXPECT_EQ(readFile(target + "/.complete.json"),
            R"({"schemaVersion":1,"modelId":"openai/privacy-filter","variant":"q4f16",)"
            R"("revision":"7ffa9a043d54d1be65afb281eddf0ffbe629385b","onnxRuntimeVersion":"1.23.2","platform":"linux/amd64"})");
  EXPECT_EQ(modeOf(target + "/.complete.json"), 0600u);
  EXPECT_EQ(modeOf(target + "/onnx"), 0700u);
  EXPECT_EQ(modeOf(target + "/onnx/model_q4f16.onnx_data"), 0600u);
  EXPECT_EQ(modeOf(target + "/onnxruntime"), 0700u);
  EXPECT_EQ(modeOf(target + "/onnxruntime/libonnxruntime.so"), 0700u);
  EXPECT_EQ(readFile(target + "/onnxruntime/libonnxruntime.so"), library);
  EXPECT_FALSE(fs::exists(target + "/.onnxruntime-download"));
  EXPECT_FALSE(fs::exists(target + ".download"));
  EXPECT_TRUE(bundleLooksComplete(target, "linux/amd64", assets));
  EXPECT_TRUE(verifyBundleAssets(target, "linux/amd64", assets));
}

TEST_F(BundleTest, FailedDownloadLeavesNoStagingAndKeepsInstalledBundle) {
  ASSERT_TRUE(download());
  fs::create_directories(target + ".download/leftover");  // a crash's leftover is cleared first
  // One byte more than expected, without a stated length.
  server.set(modelPath("tokenizer.json"), {200, "{} ", {}, -1});
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrAssetVerification));
  EXPECT_EQ(r.error().message(), "data protection asset failed verification");
  EXPECT_FALSE(fs::exists(target + ".download"));
  EXPECT_TRUE(bundleLooksComplete(target, "linux/amd64", assets));

  server.set(modelPath("tokenizer.json"), {200, "{}", {}, 3});
  r = download();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrUnexpectedSize));

  server.set(modelPath("tokenizer.json"), {200, "{ "});  // same size, one byte changed
  EXPECT_TRUE(errs::is(download().error(), ErrAssetVerification));

  server.set(modelPath("tokenizer.json"), {404, "gone"});
  EXPECT_EQ(download().error().message(), "download data protection asset: HTTP 404");
  EXPECT_FALSE(fs::exists(target + ".download"));
}

TEST_F(BundleTest, RedirectsStayOnHTTPSAndAreBounded) {
  server.set(modelPath("config.json"), {302, "", {{"Location", "http://127.0.0.1:1/config.json"}}});
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrRequireHTTPS)) << r.error().message();

  // Nine redirects are followed; a tenth is refused.
  auto chain = [&](int hops) {
    for (int i = 0; i < hops; ++i)
      server.set("/hop" + std::to_string(i), {302, "", {{"Location", "/hop" + std::to_string(i + 1)}}});
    server.set("/hop" + std::to_string(hops), {200, "{}"});
    return client->Get(ctx::background(), server.base_url() + "/hop0");
  };
  auto nine = chain(9);
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->status, 200);
  auto ten = chain(10);
  ASSERT_FALSE(ten);
  EXPECT_TRUE(errs::is(ten.error(), ErrTooManyRedirects));

  server.set("/creds", {302, "", {{"Location", "https://user:pw@127.0.0.1/x"}}});
  auto creds = client->Get(ctx::background(), server.base_url() + "/creds");
  ASSERT_FALSE(creds);
  EXPECT_TRUE(errs::is(creds.error(), ErrRequireHTTPS));
}

TEST_F(BundleTest, ArchiveMemberMatchingAndKinds) {
  // A directory of the member's name does not match; "./" is ignored.
  setArchive(makeArchive(false, {{kMember, "", true}, {"./" + kMember, library}}), "tgz");
  ASSERT_TRUE(download());
  EXPECT_EQ(readFile(target + "/onnxruntime/libonnxruntime.so"), library);

  setArchive(makeArchive(true, {{"runtimes/other/libonnxruntime.so", library}}));
  EXPECT_EQ(download().error().message(), "ONNX Runtime library is missing from archive");

  setArchive(makeArchive(true, {{kMember, library + "x"}}));
  EXPECT_EQ(download().error().message(), "ONNX Runtime library failed verification");
}

TEST_F(BundleTest, QuickAndFullChecks) {
  ASSERT_TRUE(download());
  EXPECT_FALSE(bundleLooksComplete(target, "linux/arm64", assets));
  std::string marker = readFile(target + "/.complete.json");
  {
    std::ofstream(target + "/.complete.json") << std::string(marker).replace(marker.find("7ffa"), 4, "0000");
  }
  EXPECT_FALSE(bundleLooksComplete(target, "linux/amd64", assets));
  std::ofstream(target + "/.complete.json") << marker;
  ASSERT_TRUE(bundleLooksComplete(target, "linux/amd64", assets));

  // Right size, one byte changed: the quick check passes, the full one fails.
  std::ofstream(target + "/onnx/model_q4f16.onnx") << "mOdel";
  EXPECT_TRUE(bundleLooksComplete(target, "linux/amd64", assets));
  EXPECT_EQ(verifyBundleAssets(target, "linux/amd64", assets).error().message(),
            "data protection model failed verification");
  std::ofstream(target + "/onnx/model_q4f16.onnx") << "mode";
  EXPECT_FALSE(bundleLooksComplete(target, "linux/amd64", assets));
}

TEST(BundleTotalBytes, SameForEveryPlatformOfTheTable) {
  const Assets& a = DefaultAssets();
  int64_t want = 3039 + 27868174 + 234 + 372 + 165744 + 809061992 + 123371574;
  EXPECT_EQ(want, 960471129);
  for (const auto& [platform, _] : a.Runtimes) EXPECT_EQ(*bundleTotalBytes(a, platform), want) << platform;
  EXPECT_EQ(bundleTotalBytes(a, "freebsd/amd64").error().message(), "data protection is unsupported on freebsd/amd64");
}

}  // namespace
}  // namespace halyx::protectionbundle
