// A body over bytes in memory that hands them out a few at a time, as a
// socket does, so readers are fuzzed across every cut of their input.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/http/body.h"

namespace halyx::fuzz {

class PieceBody : public http::Body {
 public:
  PieceBody(std::string data, size_t piece) : data_(std::move(data)), piece_(std::max<size_t>(piece, 1)) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace halyx::fuzz
