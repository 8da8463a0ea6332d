// A synchronous in-memory pipe: each write waits until the reader has taken
// all of it, so the writer runs at the reader's pace and nothing is buffered.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/http/body.h"

namespace halyx::http {

inline const errs::Error& ErrClosedPipe = errs::sentinel("io: read/write on closed pipe");

namespace detail {
struct PipeState;
}

// The read end; a body whose end comes when the writer closes.
class PipeReader : public Body {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  errs::Result<size_t> read(char* buf, size_t n) override;
  // Makes the writer's pending and later writes fail.
  errs::Status close() override;

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  // Blocks until the reader took every byte; fails once the reader closed.
  errs::Status write(std::string_view data);
  // Ends the stream: the reader sees the end, or err when given.
  void close(errs::Error err = {});

 private:
  std::shared_ptr<detail::PipeState> s_;
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> make_pipe();

}  // namespace halyx::http
