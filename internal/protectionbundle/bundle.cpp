#include "internal/protectionbundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "halyx/protectionbundle_build.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::protectionbundle {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackagePath = "/v3-flatcontainer/microsoft.ml.onnxruntime/1.23.2/microsoft.ml.onnxruntime.1.23.2.nupkg";
constexpr int64_t kPackageBytes = 123371574;
constexpr std::string_view kArchiveFile = ".onnxruntime-download";
constexpr std::string_view kMarkerFile = ".complete.json";

std::string join(const std::string& dir, std::string_view rel) { return dir + "/" + std::string(rel); }

errs::Status removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return errs::fail(errs::New(fmt::format("unlinkat {}: {}", path, ec.message())));
  return {};
}

// The running digest of a file as it is written or read.
class SHA256 {
 public:
  void update(const char* p, size_t n) { hash_.update(std::string_view(p, n)); }
  std::string hex() {
    hashing::Digest d = hash_.finish();
    return hashing::hex(d);
  }

 private:
  hashing::Sha256 hash_;
};

errs::Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errs::fail(errs::from_errno(errno, "write"));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

errs::Status closeFile(int fd) {
  if (::close(fd) != 0) return errs::fail(errs::from_errno(errno, "close"));
  return {};
}

// An absolute https URL with a host and no user information.
bool safeDownloadURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  return textfmt::ascii_lower(u->scheme()) == "https" && !u->encoded_host().empty() && !u->has_userinfo();
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

const runtimeAsset* runtimeFor(const Assets& assets, std::string_view platform) {
  auto it = assets.Runtimes.find(platform);
  return it == assets.Runtimes.end() ? nullptr : &it->second;
}

errs::Error unsupported(std::string_view platform) {
  return errs::New(fmt::format("data protection is unsupported on {}", platform));
}

bool regularFileOfSize(const std::string& path, int64_t bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;  // follows a symbolic link to its target
  return S_ISREG(st.st_mode) && st.st_size == bytes;
}

std::string entryName(const char* name) {
  std::string n = name == nullptr ? "" : name;
  if (n.starts_with("./")) n.erase(0, 2);
  return n;
}

// Copies at most expected + 1 bytes of the entry into a new file (0700).
errs::Status writeArchiveFile(const std::string& destination, archive* a, int64_t expected) {
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return errs::fail(errs::errorf("create ONNX Runtime library: {}", errs::from_errno(errno, "open " + destination)));
  char buf[64 * 1024];
  int64_t copied = 0;
  errs::Error copyErr;
  while (copied <= expected) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, expected + 1 - copied));
    la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) {
      const char* msg = archive_error_string(a);
      copyErr = errs::New(msg ? msg : "archive read failed");
      break;
    }
    if (n == 0) break;
    if (auto w = writeAll(fd, buf, static_cast<size_t>(n)); !w) {
      copyErr = w.error();
      break;
    }
    copied += n;
  }
  errs::Error closeErr;
  if (auto cl = closeFile(fd); !cl) closeErr = cl.error();
  if (copyErr || closeErr) {
    return errs::fail(errs::wrap(errs::join(copyErr, closeErr), "extract ONNX Runtime library"));
  }
  if (copied != expected) return errs::fail(errs::New("extract ONNX Runtime library"));
  return {};
}

}  // namespace

const Assets& DefaultAssets() {
  static const Assets assets = [] {
    Assets a;
    a.HubOrigin = build::kHubOrigin;
    a.Model = {
        {"config.json", "", build::kConfigSHA256, 3039},
        {"tokenizer.json", "", build::kTokenizerSHA256, 27868174},
        {"tokenizer_config.json", "", build::kTokenizerConfigSHA256, 234},
        {"viterbi_calibration.json", "", build::kCalibrationSHA256, 372},
        {"onnx/model_q4f16.onnx", "", build::kModelSHA256, 165744},
        {"onnx/model_q4f16.onnx_data", "", build::kModelDataSHA256, 809061992},
    };
    assetSpec package{"", std::string(build::kPackageOrigin) + std::string(kPackagePath), build::kPackageSHA256,
                      kPackageBytes};
    auto add = [&](std::string platform, std::string member, std::string library, std::string sha, int64_t bytes) {
      a.Runtimes.emplace(std::move(platform), runtimeAsset{package, "zip", std::move(member), std::move(library),
                                                           std::move(sha), bytes});
    };
    add("darwin/arm64", "runtimes/osx-arm64/native/libonnxruntime.dylib", "libonnxruntime.dylib",
        build::kLibraryOSXArm64SHA256, 35138784);
    add("darwin/amd64", "runtimes/osx-x64/native/libonnxruntime.dylib", "libonnxruntime.dylib",
        build::kLibraryOSXX64SHA256, 39742608);
    add("linux/arm64", "runtimes/linux-arm64/native/libonnxruntime.so", "libonnxruntime.so",
        build::kLibraryLinuxArm64SHA256, 18693384);
    add("linux/amd64", "runtimes/linux-x64/native/libonnxruntime.so", "libonnxruntime.so",
        build::kLibraryLinuxX64SHA256, 22326072);
    add("windows/arm64", "runtimes/win-arm64/native/onnxruntime.dll", "onnxruntime.dll",
        build::kLibraryWinArm64SHA256, 14868512);
    add("windows/amd64", "runtimes/win-x64/native/onnxruntime.dll", "onnxruntime.dll", build::kLibraryWinX64SHA256,
        14186016);
    return a;
  }();
  return assets;
}

errs::Result<int64_t> bundleTotalBytes(const Assets& assets, std::string_view platform) {
  const runtimeAsset* rt = runtimeFor(assets, platform);
  if (rt == nullptr) return errs::fail(unsupported(platform));
  int64_t total = rt->Asset.Bytes;
  for (const auto& a : assets.Model) total += a.Bytes;
  return total;
}

std::string bundleMarkerJSON(std::string_view platform) {
  rawjson::Value v = rawjson::Value::object();
  auto& m = v.members();
  m.push_back({"schemaVersion", rawjson::Value::number(bundleSchemaVersion)});
  m.push_back({"modelId", rawjson::Value::string(std::string(ModelID))});
  m.push_back({"variant", rawjson::Value::string(std::string(Variant))});
  m.push_back({"revision", rawjson::Value::string(std::string(Revision))});
  m.push_back({"onnxRuntimeVersion", rawjson::Value::string(std::string(ONNXRuntimeVersion))});
  m.push_back({"platform", rawjson::Value::string(std::string(platform))});
  return rawjson::write(v);
}

DownloadClient::DownloadClient(httpclient::Options options) {
  options.redirects = httpclient::Redirects::DontFollow;
  doer_ = std::make_shared<httpclient::Client>(std::move(options));
}

DownloadClient::DownloadClient(std::shared_ptr<httpclient::Doer> doer) : doer_(std::move(doer)) {}

errs::Result<httpclient::Response> DownloadClient::Get(const ctx::Context& c, const std::string& first) {
  std::string url = first;
  for (int requests = 1;; ++requests) {
    httpclient::Request req;
    req.url = url;
    auto resp = doer_->Do(c, std::move(req));
    if (!resp) return resp;
    std::string location = resp->header.get("Location");
    if (!isRedirect(resp->status) || location.empty()) return resp;
    (void)resp->body->close();
    if (requests >= maxDownloadRedirects) return errs::fail(errs::errorf("Get {}: {}", textfmt::quote(location), ErrTooManyRedirects));
    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
      return errs::fail(errs::New(fmt::format("Get {}: invalid redirect location", textfmt::quote(location))));
    }
    url = std::string(next.buffer());
    if (!safeDownloadURL(url)) return errs::fail(errs::errorf("Get {}: {}", textfmt::quote(url), ErrRequireHTTPS));
  }
}

errs::Status downloadVerifiedFile(const ctx::Context& c, DownloadClient& client, const assetSpec& spec,
                                  const std::string& url, const std::string& destination,
                                  const std::function<void(int64_t)>& onWrite) {
  if (!safeDownloadURL(url)) return errs::fail(errs::New("invalid data protection asset URL"));
  auto resp = client.Get(c, url);
  if (!resp) return errs::fail(errs::errorf("download data protection asset: {}", resp.error()));
  struct CloseBody {
    httpclient::Response& r;
    ~CloseBody() { (void)r.body->close(); }
  } closer{*resp};
  if (resp->status != 200) {
    char discard[4096];
    size_t left = sizeof discard;
    while (left > 0) {
      auto n = resp->body->read(discard, left);
      if (!n || *n == 0) break;
      left -= *n;
    }
    return errs::fail(errs::New(fmt::format("download data protection asset: HTTP {}", resp->status)));
  }
  if (resp->content_length >= 0 && resp->content_length != spec.Bytes) return errs::fail(ErrUnexpectedSize);
  if (auto made = fileio::make_dirs(fileio::parent_dir(destination), 0700); !made) {
    return errs::fail(errs::errorf("create data protection asset directory: {}", made.error()));
  }
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errs::fail(errs::errorf("create data protection asset: {}", errs::from_errno(errno, "open " + destination)));
  }
  SHA256 hash;
  std::vector<char> buf(256 * 1024);
  int64_t copied = 0;
  errs::Error copyErr;
  while (copied <= spec.Bytes) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), spec.Bytes + 1 - copied));
    auto n = resp->body->read(buf.data(), want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = writeAll(fd, buf.data(), *n); !w) {
      copyErr = w.error();
      break;
    }
    hash.update(buf.data(), *n);
    copied += static_cast<int64_t>(*n);
    if (onWrite) onWrite(static_cast<int64_t>(*n));
  }
  errs::Error closeErr;
  if (auto cl = closeFile(fd); !cl) closeErr = cl.error();
  if (copyErr || closeErr) return errs::fail(errs::wrap(errs::join(copyErr, closeErr), "write data protection asset"));
  if (copied != spec.Bytes || hash.hex() != spec.SHA256) return errs::fail(ErrAssetVerification);
  return {};
}

errs::Status extractArchiveMember(const std::string& archivePath, const runtimeAsset& spec,
                                  const std::string& destination) {
  bool tgz = spec.ArchiveKind == "tgz";
  if (!tgz && spec.ArchiveKind != "zip") return errs::fail(errs::New("unsupported ONNX Runtime archive"));
  archive* a = archive_read_new();
  struct Free {
    archive* a;
    ~Free() { archive_read_free(a); }
  } freer{a};
  if (tgz) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  } else {
    // The seekable reader walks the central directory, in its order.
    archive_read_support_format_zip_seekable(a);
  }
  if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a);
    return errs::fail(errs::wrap(errs::New(msg ? msg : "unreadable"), "open ONNX Runtime archive"));
  }
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return errs::fail(errs::New("ONNX Runtime library is missing from archive"));
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* msg = archive_error_string(a);
      return errs::fail(errs::wrap(errs::New(msg ? msg : "unreadable"), "read ONNX Runtime archive"));
    }
    if (entryName(archive_entry_pathname(e)) != spec.Member || archive_entry_filetype(e) != AE_IFREG) continue;
    return writeArchiveFile(destination, a, archive_entry_size(e));
  }
}

errs::Status downloadBundle(const ctx::Context& c, DownloadClient& client, const std::string& targetDir,
                            std::string_view platform, const Progress& progress, const Assets& assets) {
  const runtimeAsset* rt = runtimeFor(assets, platform);
  if (rt == nullptr) return errs::fail(unsupported(platform));
  std::string staging = targetDir + ".download";
  if (auto r = removeAll(staging); !r) return errs::fail(errs::errorf("clear data protection staging directory: {}", r.error()));
  if (auto r = fileio::make_dirs(staging, 0700); !r) {
    return errs::fail(errs::errorf("create data protection staging directory: {}", r.error()));
  }
  bool committed = false;
  struct Cleanup {
    const std::string& dir;
    bool& committed;
    ~Cleanup() {
      if (!committed) (void)removeAll(dir);
    }
  } cleanup{staging, committed};

  int64_t written = 0;
  auto onWrite = [&](int64_t n) {
    written += n;
    if (progress) progress(written);
  };
  for (const auto& asset : assets.Model) {
    std::string url = asset.URL.empty() ? assets.HubOrigin + "/openai/privacy-filter/resolve/" + std::string(Revision) +
                                              "/" + asset.Path + "?download=true"
                                        : asset.URL;
    if (auto r = downloadVerifiedFile(c, client, asset, url, join(staging, asset.Path), onWrite); !r) return r;
  }
  std::string archivePath = join(staging, kArchiveFile);
  if (auto r = downloadVerifiedFile(c, client, rt->Asset, rt->Asset.URL, archivePath, onWrite); !r) return r;
  std::string libDir = join(staging, "onnxruntime");
  if (::mkdir(libDir.c_str(), 0700) != 0) {
    return errs::fail(errs::errorf("create ONNX Runtime directory: {}", errs::from_errno(errno, "mkdir " + libDir)));
  }
  std::string library = join(libDir, rt->LibraryName);
  if (auto r = extractArchiveMember(archivePath, *rt, library); !r) return r;
  if (!verifyFile(library, rt->LibraryBytes, rt->LibrarySHA256)) {
    return errs::fail(errs::New("ONNX Runtime library failed verification"));
  }
  if (::unlink(archivePath.c_str()) != 0) {
    return errs::fail(errs::errorf("remove ONNX Runtime archive: {}", errs::from_errno(errno, "remove " + archivePath)));
  }
  {
    std::string marker = bundleMarkerJSON(platform);
    std::string path = join(staging, kMarkerFile);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    errs::Error err;
    if (fd < 0) {
      err = errs::from_errno(errno, "open " + path);
    } else {
      if (auto w = writeAll(fd, marker.data(), marker.size()); !w) err = w.error();
      if (::fsync(fd) != 0 && !err) err = errs::from_errno(errno, "fsync " + path);
      if (auto cl = closeFile(fd); !cl && !err) err = cl.error();
    }
    if (err) return errs::fail(errs::errorf("write data protection bundle marker: {}", err));
  }
  if (auto r = removeAll(targetDir); !r) return errs::fail(errs::errorf("replace data protection bundle: {}", r.error()));
  if (::rename(staging.c_str(), targetDir.c_str()) != 0) {
    return errs::fail(errs::errorf("activate data protection bundle: {}", errs::from_errno(errno, "rename " + staging)));
  }
  committed = true;
  return {};
}

bool bundleLooksComplete(const std::string& root, std::string_view platform, const Assets& assets) {
  std::string path = join(root, kMarkerFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || content.size() > 64 * 1024) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto marker = rawjson::parse(content);
  if (!marker || !marker->is_object()) return false;
  auto text = [&](std::string_view key) -> std::string {
    const rawjson::Value* v = marker->find(key);
    return v != nullptr && v->is_string() ? v->text() : std::string("\x01");
  };
  const rawjson::Value* schema = marker->find("schemaVersion");
  if (schema == nullptr || schema->to_int64() != bundleSchemaVersion) return false;
  if (text("modelId") != ModelID || text("variant") != Variant || text("revision") != Revision ||
      text("onnxRuntimeVersion") != ONNXRuntimeVersion || text("platform") != platform) {
    return false;
  }
  const runtimeAsset* rt = runtimeFor(assets, platform);
  if (rt == nullptr) return false;
  if (!regularFileOfSize(join(join(root, "onnxruntime"), rt->LibraryName), rt->LibraryBytes)) return false;
  for (const auto& a : assets.Model)
    if (!regularFileOfSize(join(root, a.Path), a.Bytes)) return false;
  return true;
}

errs::Status verifyBundleAssets(const std::string& root, std::string_view platform, const Assets& assets) {
  for (const auto& a : assets.Model) {
    if (!verifyFile(join(root, a.Path), a.Bytes, a.SHA256)) {
      return errs::fail(errs::New("data protection model failed verification"));
    }
  }
  const runtimeAsset* rt = runtimeFor(assets, platform);
  if (rt == nullptr || !verifyFile(join(join(root, "onnxruntime"), rt->LibraryName), rt->LibraryBytes, rt->LibrarySHA256)) {
    return errs::fail(errs::New("ONNX Runtime library failed verification"));
  }
  return {};
}

errs::Status verifyFile(const std::string& path, int64_t expectedBytes, std::string_view expectedSHA256) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + path));
  SHA256 hash;
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  bool readFailed = false;
  while (total <= expectedBytes) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), expectedBytes + 1 - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      break;
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  bool closeFailed = ::close(fd) != 0;
  if (readFailed || closeFailed || total != expectedBytes || hash.hex() != expectedSHA256) {
    return errs::fail(errs::New("file verification failed"));
  }
  return {};
}

}  // namespace halyx::protectionbundle
