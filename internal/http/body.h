// Readable byte streams for request and response bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace halyx::http {

// More bytes arrived than the reader's limit allows.
inline const errs::Error& ErrBodyTooLarge = errs::sentinel("http: request body too large");
// A read after the body was closed (or after its request finished).
inline const errs::Error& ErrBodyReadAfterClose = errs::sentinel("http: invalid Read on closed Body");
// The peer ended the stream before the announced end of the body.
inline const errs::Error& ErrUnexpectedEOF = errs::sentinel("unexpected EOF");

// A body read in pieces. read blocks until at least one byte is available and
// returns how many were copied; 0 means the end of the body. close releases
// what the body holds (a connection); reading after close fails.
class Body {
 public:
  virtual ~Body() = default;
  virtual errs::Result<size_t> read(char* buf, size_t n) = 0;
  virtual errs::Status close() { return {}; }
  // Bytes still to come when the body's length is known, else -1.
  virtual int64_t remaining() const { return -1; }
};

// A body over bytes held in memory.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override;
  int64_t remaining() const override { return static_cast<int64_t>(data_.size() - pos_); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A body with no bytes.
std::shared_ptr<Body> empty_body();
std::shared_ptr<Body> string_body(std::string data);

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Reads the body to its end, straight into the string it returns (sized for
// the body when its length is known). More than limit bytes fail with
// ErrBodyTooLarge; read errors are returned as they are.
errs::Result<std::string> read_all(Body& body, size_t limit = kNoLimit);

// A body passing through at most limit bytes of another; past that, reads fail
// with ErrBodyTooLarge.
class LimitedBody : public Body {
 public:
  LimitedBody(std::shared_ptr<Body> inner, size_t limit) : inner_(std::move(inner)), remaining_(limit) {}
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override { return inner_->close(); }
  int64_t remaining() const override { return inner_->remaining(); }

 private:
  std::shared_ptr<Body> inner_;
  size_t remaining_;
};

}  // namespace halyx::http
