// Internet model downloads share the line and the network: at most two pulls
// download at once in the whole service (first come, first served, each job
// showing its place), at most sixteen download requests are in flight, and a
// pull whose transport waits to retry shows why and when in its job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "internal/concurrency/bounded.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::hubdownload {

inline constexpr int modelDownloadConcurrency = 2;
inline constexpr int internetDownloadRequestLimit = 16;

// A first-in-first-out line of download turns with a fixed number of turns.
class ModelDownloadQueue {
 public:
  using Release = std::function<void()>;
  explicit ModelDownloadQueue(int limit = modelDownloadConcurrency);

  // Takes a turn, waiting in line when none is free; on_wait gets the place
  // in line (1 is next) on the waiting task each time the line may have
  // moved. The release gives the turn back once, however often it is
  // called. Fails with the context's error when it ends first.
  errs::Result<Release> acquire(const ctx::Context& c, const std::function<void(int)>& on_wait);

  // Turns held now.
  int active() const;

 private:
  struct Ticket {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool moved = false;
    bool ended = false;
    void raise(bool Ticket::*flag);
  };
  Release releaser();
  void admitLocked();
  void signalLocked();
  int positionLocked(const Ticket* ticket) const;
  bool removeLocked(const Ticket* ticket);
  void giveBack();

  mutable std::mutex mu_;
  const int limit_;
  int active_ = 0;
  std::deque<std::shared_ptr<Ticket>> waiting_;
};

// ---- retry status

// The download transport is about to wait before attempt Attempt.
struct DownloadRetryNotice {
  int Attempt = 0;
  // "stalled", "integrity", "server_error", "rate_limited" or "network".
  std::string Reason;
  timex::Time RetryAt;
};
using DownloadRetryObserver = std::function<void(const DownloadRetryNotice&)>;

// The context a download runs in carries the pull's observer; the transport
// calls it before it sleeps until a retry. None: no notice.
ctx::Context withDownloadRetryObserver(const ctx::Context& c, DownloadRetryObserver observer);
const DownloadRetryObserver* downloadRetryObserver(const ctx::Context& c);

// The pending notice of one pull.
class DownloadRetryStatus {
 public:
  void observe(const DownloadRetryNotice& notice);
  // details with the live phase keys: "retrying" and the three retry keys
  // while a notice is pending (until the first report at or after its
  // time), else "downloading" and the retry keys set to null.
  boost::json::object details(const boost::json::object& details, timex::Time now);

 private:
  std::mutex mu_;
  std::optional<DownloadRetryNotice> notice_;
};

// The process's budget of internet download requests in flight at once; a
// turn may issue several (ranged parts of one file).
concurrency::CountingSemaphore& internetDownloadRequests();

}  // namespace halyx::hubdownload
