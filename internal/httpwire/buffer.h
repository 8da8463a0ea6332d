// The bytes read from a socket and not yet parsed: one contiguous block (a
// message header must be parsed in one piece) that keeps its memory between
// messages of a connection.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace halyx::httpwire {

// A few blocks of the first size per thread, kept when an idle connection
// gives its buffer back: every request would otherwise allocate and free one,
// and a block of this size sends the allocator into a slow path each time.
inline constexpr size_t kRecvBlockSize = 4096;
std::unique_ptr<char[]> take_spare_block();
void keep_spare_block(std::unique_ptr<char[]> block);

class RecvBuffer {
 public:
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const char* data() const { return data_.get() + begin_; }
  std::string_view view() const { return {data(), size()}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ >= end_) begin_ = end_ = 0;
  }
  // Room for at least min more bytes at the end; returns its start.
  char* prepare(size_t min) {
    if (cap_ - end_ >= min) return data_.get() + end_;
    size_t used = size();
    if (begin_ > 0 && cap_ - used >= min) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      size_t cap = cap_ == 0 ? kRecvBlockSize : cap_;
      while (cap - used < min) cap *= 2;
      auto grown = cap == kRecvBlockSize ? take_spare_block() : std::make_unique_for_overwrite<char[]>(cap);
      if (used > 0) std::memcpy(grown.get(), data_.get() + begin_, used);
      if (cap_ == kRecvBlockSize) keep_spare_block(std::move(data_));
      data_ = std::move(grown);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
    return data_.get() + end_;
  }
  size_t room() const { return cap_ - end_; }
  void commit(size_t n) { end_ += n; }
  // Appends bytes (parsing leftovers of a read done elsewhere).
  void append(const char* p, size_t n) {
    std::memcpy(prepare(n), p, n);
    commit(n);
  }
  // Gives back memory a large message needed (all of it for 0 when empty).
  void shrink(size_t keep_cap) {
    if (cap_ <= keep_cap || size() > keep_cap) return;
    if (keep_cap == 0) {
      if (cap_ == kRecvBlockSize) keep_spare_block(std::move(data_));
      data_.reset();
      cap_ = begin_ = end_ = 0;
      return;
    }
    auto smaller = std::make_unique_for_overwrite<char[]>(keep_cap);
    size_t used = size();
    if (used > 0) std::memcpy(smaller.get(), data(), used);
    data_ = std::move(smaller);
    cap_ = keep_cap;
    begin_ = 0;
    end_ = used;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace halyx::httpwire
