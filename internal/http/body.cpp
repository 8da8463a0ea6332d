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

// One for every request without a body: it holds nothing.
std::shared_ptr<Body> empty_body() {
  static const std::shared_ptr<Body> empty = std::make_shared<EmptyBody>();
  return empty;
}

std::shared_ptr<Body> string_body(std::string data) { return std::make_shared<StringBody>(std::move(data)); }

errs::Result<std::string> read_all(Body& body, size_t limit) {
  std::string out;
  // Room for the whole body and a byte more, so its end shows without
  // another allocation; else room that doubles as the body grows.
  int64_t hint = body.remaining();
  size_t room = 16 << 10;
  if (hint >= 0) room = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(hint), limit)) + 1;
  out.reserve(room);
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(out.capacity() * 2);
    size_t before = out.size();
    size_t free = out.capacity() - before;
    errs::Error err;
    out.resize_and_overwrite(before + free, [&](char* p, size_t) {
      auto n = body.read(p + before, free);
      if (!n) {
        err = n.error();
        return before;
      }
      return before + *n;
    });
    if (err) return errs::fail(err);
    if (out.size() == before) return out;
    if (out.size() > limit) return errs::fail(ErrBodyTooLarge);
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
