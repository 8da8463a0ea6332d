// Conditional downloads of the JSON documents the model catalogues keep: one
// GET carrying the last entity tag, answered by the document or by "not
// modified".
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"

namespace halyx::catalogfetch {

struct Document {
  // A 304 to a request that carried a tag: the held copy is current.
  bool NotModified = false;
  int Status = 0;
  // The body of a 200 answer (empty for any other status).
  std::string Body;
  // The answer's "ETag", trimmed.
  std::string ETag;
};

// GET url with "Accept: application/json" and, when etag is not empty,
// "If-None-Match". A 200 body longer than limit fails with
// http::ErrBodyTooLarge; transport and read errors are returned as they are;
// any other status (a 304 without a tag included) comes back in Status.
errs::Result<Document> get(httpclient::Doer& client, const ctx::Context& c, std::string url, std::string_view etag,
                           size_t limit);

// The one refresh a catalogue runs at a time: try_begin claims it unless a
// refresh is running, and the claim is given back when the Running goes.
class SingleRefresh {
 public:
  class Running {
   public:
    explicit Running(std::atomic<bool>* flag) : flag_(flag) {}
    Running(Running&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running& operator=(Running&&) = delete;
    ~Running() {
      if (flag_) flag_->store(false);
    }

   private:
    std::atomic<bool>* flag_;
  };

  std::optional<Running> try_begin() {
    bool idle = false;
    if (!flag_.compare_exchange_strong(idle, true)) return std::nullopt;
    return Running(&flag_);
  }
  bool running() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace halyx::catalogfetch
