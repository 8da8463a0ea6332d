#include "testing/fakeprovider/fakeprovider.h"

#include <thread>

namespace halyx::testing {

void FakeProvider::reply(CannedReply r) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(r));
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeProvider::keep_requests(bool keep) {
  std::lock_guard lock(mu_);
  keep_ = keep;
}

bool FakeProvider::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

void FakeProvider::handle(http::ResponseWriter& w, http::Request& r) {
  RecordedRequest rec{r.method, r.path, r.raw_query, r.header, ""};
  if (auto body = http::read_all(*r.body)) rec.body = std::move(*body);
  CannedReply reply;
  {
    std::lock_guard lock(mu_);
    if (keep_) seen_.push_back(std::move(rec));
    if (!replies_.empty()) {
      last_ = std::move(replies_.front());
      replies_.pop_front();
    }
    reply = last_;
  }
  cv_.notify_all();
  if (reply.header_delay.count() > 0 && r.context.wait_for(reply.header_delay)) return;
  if (reply.drop) {
    // The taken-over socket closes when it goes out of scope.
    (void)w.hijack();
    return;
  }
  for (const auto& [name, value] : reply.header) w.header().add(name, value);
  w.write_header(reply.status);
  if (!reply.body.empty()) (void)w.write(reply.body);
  (void)w.flush();
  for (const auto& [delay, piece] : reply.pieces) {
    if (delay.count() > 0 && r.context.wait_for(delay)) return;
    if (!w.write(piece) || !w.flush()) return;
  }
  if (reply.hold_open) r.context.wait();
}

}  // namespace halyx::testing
