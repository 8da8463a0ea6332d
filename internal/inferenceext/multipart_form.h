// Multipart uploads of the gateway: the received form (values in memory,
// file parts in memory up to a budget and in owner-only temporary files
// beyond it), the rules for its model field and required fields, and the
// re-encoder that writes the form again for the provider, with the provider's
// own model id, through a pipe while the provider call reads it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/http/header.h"
#include "internal/providers/image_references.h"

namespace halyx::inferenceext {

inline constexpr int64_t maxGatewayMultipartBytes = 268435456;
inline constexpr int maxConcurrentGatewayMultipartUploads = 2;
inline constexpr int64_t multipartFormMemoryBytes = 33554432;

// The parser's own bounds; a form beyond them is not readable (400).
inline constexpr size_t maxMultipartFormParts = 1000;
inline constexpr size_t maxMultipartFormHeaderBytes = size_t(1) << 20;

// One received file part: in memory, or in a temporary file owned by the
// form.
struct receivedMultipartFile {
  std::string Filename;
  http::Header Header;
  int64_t Size = 0;
  std::shared_ptr<const std::string> Content;  // when in memory
  std::string TempPath;                        // when on disk
};

// A parsed form. Its temporary files are removed by removeTempFiles or, at
// the latest, when the form is destroyed.
class receivedMultipartForm {
 public:
  receivedMultipartForm() = default;
  receivedMultipartForm(const receivedMultipartForm&) = delete;
  receivedMultipartForm& operator=(const receivedMultipartForm&) = delete;
  receivedMultipartForm(receivedMultipartForm&&) noexcept = default;
  receivedMultipartForm& operator=(receivedMultipartForm&&) noexcept = default;
  ~receivedMultipartForm();

  std::map<std::string, std::vector<std::string>> Value;
  std::map<std::string, std::vector<receivedMultipartFile>> File;

  void removeTempFiles();
  // The form in the shape of the image adapters (catalogue edits).
  providers::MultipartForm providerForm() const;
};

// A parse failure caused by the size limit of the body (413); any other
// failure is a form that is not readable (400).
inline const errs::Error& errMultipartFormTooLarge = errs::sentinel("multipart: form exceeds the upload limit");

struct multipartParseOptions {
  int64_t memoryBytes = multipartFormMemoryBytes;
  size_t maxParts = maxMultipartFormParts;
  size_t maxHeaderBytes = maxMultipartFormHeaderBytes;
  // Where file parts beyond the memory budget go; empty means the system's
  // temporary directory.
  std::string tempDir;
};

// Reads the whole form of a multipart/form-data body with the boundary of
// its content type. A read that fails with http::ErrBodyTooLarge fails with
// errMultipartFormTooLarge; on failure no temporary file is left behind.
errs::Result<receivedMultipartForm> parseMultipartForm(std::shared_ptr<http::Body> body, std::string_view contentType,
                                                       const multipartParseOptions& opts = {});

// ---- form rules

struct multipartFieldRequirement {
  std::string field;
  bool isFile = false;
  std::string message;
};

struct multipartModelValidationError {
  int status = 400;
  std::string code;
  std::string message;
  std::map<std::string, std::string> details;
};

std::vector<multipartFieldRequirement> multipartRequirementsForEndpoint(std::string_view endpoint,
                                                                        std::string_view upstreamPath);
bool reservedMultipartModelField(std::string_view field);
multipartModelValidationError invalidMultipartModelField(std::string_view field);
bool multipartFormHasField(const receivedMultipartForm& form, std::string_view field, bool isFile);

// The model of a parsed multipart request: the URL's raw query string and the
// form.
std::variant<std::string, multipartModelValidationError> trustedMultipartModel(std::string_view rawQuery,
                                                                               const receivedMultipartForm& form);

// "@pool/" and a slug of the pool name pattern.
bool validMultipartPoolModel(std::string_view model);

// ---- re-encoding

// Opens the content of one received file part; replaceable in tests.
extern std::function<errs::Result<std::shared_ptr<http::Body>>(const receivedMultipartFile&)> openMultipartFile;

template <class M>
std::vector<std::string> sortedFormKeys(const M& fields) {
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  for (const auto& [k, v] : fields) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A multipart writer over a sink of bytes, writing parts as the form's own
// writer would: "--boundary", part headers, content, and the closing boundary.
class multipartWriter {
 public:
  multipartWriter(std::function<errs::Status(std::string_view)> sink, std::string boundary);
  const std::string& boundary() const { return boundary_; }
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // Starts a part with these headers (written in ascending name order).
  errs::Status createPart(const std::vector<std::pair<std::string, std::string>>& headers);
  errs::Status write(std::string_view data) { return sink_(data); }
  errs::Status writeField(std::string_view name, std::string_view value);
  errs::Status close();

 private:
  std::function<errs::Status(std::string_view)> sink_;
  std::string boundary_;
  bool first_ = true;
};

// 30 random bytes in hex.
std::string randomMultipartBoundary();

errs::Status writeMultipartForm(multipartWriter& writer, const receivedMultipartForm& form,
                                std::string_view upstreamModel);
errs::Status copyMultipartFile(multipartWriter& writer, std::string_view field, const receivedMultipartFile& file);

// The running re-encoder of one request. wait() returns its single result
// (empty on success); destroying it closes the reader first, so the task
// never outlives its owner.
class multipartEncoder {
 public:
  multipartEncoder(std::shared_ptr<http::Body> reader, std::thread task, std::shared_ptr<errs::Error> result);
  multipartEncoder(const multipartEncoder&) = delete;
  multipartEncoder& operator=(const multipartEncoder&) = delete;
  ~multipartEncoder();
  errs::Error wait();

 private:
  std::shared_ptr<http::Body> reader_;
  std::thread task_;
  std::shared_ptr<errs::Error> result_;
  bool waited_ = false;
  errs::Error err_;
};

struct multipartStream {
  std::shared_ptr<http::Body> reader;
  std::string contentType;
  std::unique_ptr<multipartEncoder> done;
};

// Starts the re-encoder. The form (and its files) must outlive done->wait().
multipartStream streamMultipartForm(const receivedMultipartForm& form, std::string upstreamModel);

// Whether the re-encoder's result means a failed upload: the closed-pipe
// error only says that the provider stopped reading early.
bool multipartEncodeFailed(const errs::Error& err);

// The size limit in force: values below 1 count as maxGatewayMultipartBytes.
int64_t effectiveMultipartMaxBytes(int64_t configured);

}  // namespace halyx::inferenceext
