#include "internal/http/shared_body.h"

#include <algorithm>

namespace halyx::http {

namespace {

class SharedStringBody : public Body {
 public:
  explicit SharedStringBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return errs::fail(ErrBodyReadAfterClose);
    size_t k = std::min(n, bytes_->size() - pos_);
    std::copy_n(bytes_->data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  errs::Status close() override {
    closed_ = true;
    return {};
  }
  int64_t remaining() const override { return static_cast<int64_t>(bytes_->size() - pos_); }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Body> shared_string_body(std::shared_ptr<const std::string> data) {
  if (!data) return empty_body();
  return std::make_shared<SharedStringBody>(std::move(data));
}

}  // namespace halyx::http
