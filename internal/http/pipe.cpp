#include "internal/http/pipe.h"

#include <algorithm>
#include <cstring>

namespace halyx::http {

namespace detail {
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  const char* data = nullptr;
  size_t left = 0;
  bool write_closed = false;
  errs::Error write_err;
  bool read_closed = false;
};
}  // namespace detail

PipeReader::~PipeReader() { (void)close(); }

errs::Result<size_t> PipeReader::read(char* buf, size_t n) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->read_closed || s_->left > 0 || s_->write_closed; });
  if (s_->read_closed) return errs::fail(ErrClosedPipe);
  if (s_->left == 0) {
    if (s_->write_err) return errs::fail(s_->write_err);
    return size_t{0};
  }
  size_t k = std::min(n, s_->left);
  std::memcpy(buf, s_->data, k);
  s_->data += k;
  s_->left -= k;
  if (s_->left == 0) s_->cv.notify_all();
  return k;
}

errs::Status PipeReader::close() {
  std::lock_guard lock(s_->mu);
  s_->read_closed = true;
  s_->cv.notify_all();
  return {};
}

errs::Status PipeWriter::write(std::string_view data) {
  std::unique_lock lock(s_->mu);
  if (s_->write_closed || s_->read_closed) return errs::fail(ErrClosedPipe);
  if (data.empty()) return {};
  s_->data = data.data();
  s_->left = data.size();
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->left == 0 || s_->read_closed; });
  bool cut = s_->left > 0;
  s_->data = nullptr;
  s_->left = 0;
  if (cut) return errs::fail(ErrClosedPipe);
  return {};
}

void PipeWriter::close(errs::Error err) {
  std::lock_guard lock(s_->mu);
  if (s_->write_closed) return;
  s_->write_closed = true;
  s_->write_err = std::move(err);
  s_->cv.notify_all();
}

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> make_pipe() {
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace halyx::http
