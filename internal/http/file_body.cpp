#include "internal/http/file_body.h"

#include <unistd.h>

#include <cerrno>

namespace halyx::http {

FileBody::~FileBody() { (void)close(); }

errs::Result<size_t> FileBody::read(char* buf, size_t n) {
  if (fd_ < 0) return errs::fail(ErrBodyReadAfterClose);
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return errs::fail(errs::from_errno(errno, op_));
  }
}

errs::Status FileBody::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return {};
}

}  // namespace halyx::http
