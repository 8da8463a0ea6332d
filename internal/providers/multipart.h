// Streaming reader of multipart/form-data uploads: parts are read one after
// another straight from the body, so a part's bytes are only held once its
// reader asks for them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/http/header.h"

namespace halyx::providers {

// A media type split into its lower-case type and its parameters (names
// lower-cased, quoted values unquoted).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
errs::Result<MediaType> parse_media_type(std::string_view value);

struct MultipartPart {
  http::Header header;
  // The "name" of a "form-data" disposition; empty otherwise.
  std::string form_name;
  // The last path element of the disposition's "filename"; empty for a text field.
  std::string file_name;
};

class MultipartReader {
 public:
  MultipartReader(std::shared_ptr<http::Body> body, std::string boundary);

  // The next part, after skipping what is left of the current one; nullopt
  // after the closing delimiter. A body that ends early fails.
  errs::Result<std::optional<MultipartPart>> next_part();
  // Reads from the current part; 0 at its end.
  errs::Result<size_t> read(char* buf, size_t n);
  // Reads the rest of the current part, failing once it exceeds limit bytes
  // (without reading more than limit + 1 of them).
  errs::Result<std::string> read_part(size_t limit);

 private:
  errs::Status fill();
  errs::Result<std::string> read_line();
  // Past a delimiter: "--" ends the upload, otherwise the line must end.
  errs::Result<bool> after_delimiter();

  std::shared_ptr<http::Body> body_;
  std::string dash_boundary_;  // "--" + boundary
  std::string nl_dash_boundary_;  // "\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool done_ = false;
  bool in_part_ = false;
};

}  // namespace halyx::providers
