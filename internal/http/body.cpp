#include "internal/http/body.h"

#include <algorithm>
#include <cstring>

namespace halyx::http {

errs::Result<size_t> StringBody::read(char* buf, size_t n) {
  if (closed_) return errs::fail(ErrBodyReadAfterClose);
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

errs::Status StringBody::close() {
  closed_ = true;
  return {};
}

namespace {
class EmptyBody : public Body {
 public:
  errs::Result<size_t> read(char*, size_t) override { return size_t{0}; }
};
}  // namespace

std::shared_ptr<Body> empty_body() { return std::make_shared<EmptyBody>(); }

std::shared_ptr<Body> string_body(std::string data) { return std::make_shared<StringBody>(std::move(data)); }

errs::Result<std::string> read_all(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return errs::fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return errs::fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

errs::Result<size_t> LimitedBody::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (remaining_ == 0) {
    char probe;
    auto got = inner_->read(&probe, 1);
    if (!got) return got;
    if (*got == 0) return size_t{0};
    return errs::fail(ErrBodyTooLarge);
  }
  auto got = inner_->read(buf, std::min(n, remaining_));
  if (got) remaining_ -= *got;
  return got;
}

}  // namespace halyx::http
