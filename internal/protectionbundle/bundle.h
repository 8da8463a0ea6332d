// The detection model's bundle on disk: six files of the model at a pinned
// revision and the ONNX Runtime library of the platform, taken out of the
// runtime's package archive. Downloads run over HTTPS only, every file is
// checked for its size and SHA-256 as it is written, and a finished bundle
// replaces the installed one in one rename, then carries its marker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"

namespace halyx::protectionbundle {

inline constexpr std::string_view ModelID = "openai/privacy-filter";
inline constexpr std::string_view Variant = "q4f16";
inline constexpr std::string_view Revision = "7ffa9a043d54d1be65afb281eddf0ffbe629385b";
inline constexpr std::string_view ONNXRuntimeVersion = "1.23.2";
inline constexpr int64_t bundleSchemaVersion = 1;
inline constexpr int maxDownloadRedirects = 10;

inline const errs::Error& ErrRequireHTTPS = errs::sentinel("data protection downloads require HTTPS");
inline const errs::Error& ErrTooManyRedirects = errs::sentinel("too many redirects");
inline const errs::Error& ErrAssetVerification = errs::sentinel("data protection asset failed verification");
inline const errs::Error& ErrUnexpectedSize = errs::sentinel("data protection asset has unexpected size");

// One downloadable file.
struct assetSpec {
  // Inside the bundle, "/" between folders; empty for the runtime archive.
  std::string Path;
  // Where to fetch it; empty: built from the hub origin and Path.
  std::string URL;
  std::string SHA256;
  int64_t Bytes = 0;
};

// The ONNX Runtime library of one platform.
struct runtimeAsset {
  assetSpec Asset;
  std::string ArchiveKind;  // "zip" or "tgz"
  std::string Member;
  std::string LibraryName;
  std::string LibrarySHA256;
  int64_t LibraryBytes = 0;
};

// What a bundle holds and where it comes from: the build's tables, or a
// test's own.
struct Assets {
  std::string HubOrigin;
  std::vector<assetSpec> Model;
  // By platform key ("linux/amd64").
  std::map<std::string, runtimeAsset, std::less<>> Runtimes;
};
const Assets& DefaultAssets();

// Sum of the model files and the platform's archive.
errs::Result<int64_t> bundleTotalBytes(const Assets& assets, std::string_view platform);

// Follows redirects itself, refusing any that leave HTTPS or carry user
// information, and stopping after 10 requests.
class DownloadClient {
 public:
  // The options of the client given to the manager; its own redirect
  // handling is replaced by the policy above.
  explicit DownloadClient(httpclient::Options options);
  // A doer that answers redirects as they are (tests hand in fakes).
  explicit DownloadClient(std::shared_ptr<httpclient::Doer> doer);
  errs::Result<httpclient::Response> Get(const ctx::Context& c, const std::string& url);

 private:
  std::shared_ptr<httpclient::Doer> doer_;
};

using Progress = std::function<void(int64_t written)>;

// Downloads, checks and activates the whole bundle at targetDir. progress
// (may be empty) gets the running total of bytes written in this call.
errs::Status downloadBundle(const ctx::Context& c, DownloadClient& client, const std::string& targetDir,
                            std::string_view platform, const Progress& progress, const Assets& assets);
// The quick check: the marker matches and every file has its size.
bool bundleLooksComplete(const std::string& root, std::string_view platform, const Assets& assets);
// The full check: every file's size and SHA-256.
errs::Status verifyBundleAssets(const std::string& root, std::string_view platform, const Assets& assets);
errs::Status verifyFile(const std::string& path, int64_t expectedBytes, std::string_view expectedSHA256);

// The marker file's content for a platform: compact JSON, six members.
std::string bundleMarkerJSON(std::string_view platform);

// ---- steps of downloadBundle, open for tests
errs::Status downloadVerifiedFile(const ctx::Context& c, DownloadClient& client, const assetSpec& spec,
                                  const std::string& url, const std::string& destination,
                                  const std::function<void(int64_t)>& onWrite);
errs::Status extractArchiveMember(const std::string& archivePath, const runtimeAsset& spec,
                                  const std::string& destination);

}  // namespace halyx::protectionbundle
