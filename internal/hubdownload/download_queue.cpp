#include "internal/hubdownload/download_queue.h"

#include <algorithm>

#include "internal/textfmt/textfmt.h"

namespace halyx::hubdownload {

namespace json = boost::json;

void ModelDownloadQueue::Ticket::raise(bool Ticket::*flag) {
  {
    std::lock_guard lock(mu);
    this->*flag = true;
  }
  cv.notify_all();
}

ModelDownloadQueue::ModelDownloadQueue(int limit) : limit_(std::max(1, limit)) {}

int ModelDownloadQueue::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void ModelDownloadQueue::signalLocked() {
  for (const auto& t : waiting_) t->raise(&Ticket::moved);
}

void ModelDownloadQueue::admitLocked() {
  while (active_ < limit_ && !waiting_.empty()) {
    auto first = std::move(waiting_.front());
    waiting_.pop_front();
    ++active_;
    first->raise(&Ticket::ready);
  }
  signalLocked();
}

int ModelDownloadQueue::positionLocked(const Ticket* ticket) const {
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i].get() == ticket) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool ModelDownloadQueue::removeLocked(const Ticket* ticket) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& t) { return t.get() == ticket; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  return true;
}

void ModelDownloadQueue::giveBack() {
  std::lock_guard lock(mu_);
  --active_;
  admitLocked();
}

ModelDownloadQueue::Release ModelDownloadQueue::releaser() {
  auto once = std::make_shared<std::once_flag>();
  return [this, once] { std::call_once(*once, [this] { giveBack(); }); };
}

errs::Result<ModelDownloadQueue::Release> ModelDownloadQueue::acquire(const ctx::Context& c,
                                                                     const std::function<void(int)>& on_wait) {
  auto ticket = std::make_shared<Ticket>();
  int position = 0;
  {
    std::lock_guard lock(mu_);
    if (active_ < limit_ && waiting_.empty()) {
      ++active_;
      return releaser();
    }
    waiting_.push_back(ticket);
    position = static_cast<int>(waiting_.size());
  }
  auto registration = c.on_done([ticket] { ticket->raise(&Ticket::ended); });
  for (;;) {
    if (on_wait) on_wait(position);
    bool ready = false, moved = false;
    {
      std::unique_lock lock(ticket->mu);
      ticket->cv.wait(lock, [&] { return ticket->ready || ticket->moved || ticket->ended; });
      ready = ticket->ready;
      moved = ticket->moved;
      ticket->moved = false;
    }
    if (ready) return releaser();
    if (moved) {
      std::lock_guard lock(mu_);
      position = positionLocked(ticket.get());
      if (position == 0) return releaser();  // admitted meanwhile
      continue;
    }
    // The context ended: leave the line, or give back a turn that came at
    // the same moment.
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      if (removeLocked(ticket.get())) {
        signalLocked();
      } else {
        admitted = true;
      }
    }
    if (admitted) giveBack();
    return errs::fail(c.err());
  }
}

namespace {
const ctx::Key<DownloadRetryObserver> downloadRetryObserverKey{"download retry observer"};
}

ctx::Context withDownloadRetryObserver(const ctx::Context& c, DownloadRetryObserver observer) {
  return ctx::with_value(c, downloadRetryObserverKey, std::move(observer));
}

const DownloadRetryObserver* downloadRetryObserver(const ctx::Context& c) {
  return c.value(downloadRetryObserverKey);
}

void DownloadRetryStatus::observe(const DownloadRetryNotice& notice) {
  std::lock_guard lock(mu_);
  notice_ = notice;
}

json::object DownloadRetryStatus::details(const json::object& details, timex::Time now) {
  std::optional<DownloadRetryNotice> pending;
  {
    std::lock_guard lock(mu_);
    if (notice_ && !(now < notice_->RetryAt)) notice_.reset();
    pending = notice_;
  }
  json::object out = details;
  if (pending) {
    out["downloadPhase"] = "retrying";
    out["downloadRetryAttempt"] = pending->Attempt;
    out["downloadRetryReason"] = pending->Reason;
    out["downloadRetryAt"] = timex::format_rfc3339nano(pending->RetryAt);
  } else {
    out["downloadPhase"] = "downloading";
    out["downloadRetryAttempt"] = nullptr;
    out["downloadRetryReason"] = nullptr;
    out["downloadRetryAt"] = nullptr;
  }
  return out;
}

concurrency::CountingSemaphore& internetDownloadRequests() {
  static concurrency::CountingSemaphore slots(internetDownloadRequestLimit);
  return slots;
}

}  // namespace halyx::hubdownload
