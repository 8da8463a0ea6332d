// A provider body whose head was read ahead (to test or scan it) and is
// given back to the caller as the provider sent it.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "internal/errs/errs.h"
#include "internal/http/body.h"

namespace halyx::inferenceext {

// Yields the bytes already read, then the rest of the source; once
// endAfterHead was called, the head is followed by the read error that cut it
// short (if any) and the end instead. Closing closes the source (none when it
// is null, e.g. already closed).
class replayBody : public http::Body {
 public:
  replayBody(std::string head, std::shared_ptr<http::Body> rest) : head_(std::move(head)), rest_(std::move(rest)) {}

  errs::Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return errs::fail(http::ErrBodyReadAfterClose);
    if (n == 0) return size_t{0};
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!ended_ && rest_) return rest_->read(buf, n);
    if (err_) {
      errs::Error e = std::move(err_);
      err_ = {};
      return errs::fail(e);
    }
    return size_t{0};
  }

  errs::Status close() override {
    closed_ = true;
    if (rest_) return rest_->close();
    return {};
  }

  void endAfterHead(errs::Error err) {
    ended_ = true;
    err_ = std::move(err);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::shared_ptr<http::Body> rest_;
  bool ended_ = false;
  errs::Error err_;
  bool closed_ = false;
};

}  // namespace halyx::inferenceext
