// A body over an open file.
#pragma once

#include <string>

#include "internal/http/body.h"

namespace halyx::http {

// A body reading an open file descriptor, which it owns and closes. Read
// errors read "<op>: <system text>".
class FileBody : public Body {
 public:
  FileBody(int fd, std::string op) : fd_(fd), op_(std::move(op)) {}
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override;

 private:
  int fd_;
  std::string op_;
};

}  // namespace halyx::http
