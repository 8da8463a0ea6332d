#include "internal/credentials/credentials.h"

namespace halyx::credentials {

namespace {

// Failures other than a cached not-found are asked again after this window.
constexpr std::chrono::milliseconds kNegativeResultWindow{50};

}  // namespace

std::shared_ptr<CachingVault> NewCachingVault(std::shared_ptr<Vault> inner, timex::Duration ttl,
                                              std::shared_ptr<timex::Clock> clock) {
  return std::make_shared<CachingVault>(std::move(inner), ttl, clock ? std::move(clock) : timex::system_clock());
}

CachingVault::CachingVault(std::shared_ptr<Vault> inner, timex::Duration ttl, std::shared_ptr<timex::Clock> clock)
    : inner_(std::move(inner)), ttl_(ttl), clock_(std::move(clock)) {}

CachingVault& CachingVault::CacheNotFound() {
  std::lock_guard lock(mu_);
  cache_not_found_ = true;
  return *this;
}

void CachingVault::fire(ReadySignal& s) {
  {
    std::lock_guard lock(s.m);
    s.set = true;
  }
  s.cv.notify_all();
}

bool CachingVault::wait_ready(const std::shared_ptr<ReadySignal>& s, const ctx::Context& c) {
  // Declared before the lock so that it is removed after the lock is released.
  auto reg = c.on_done([s] {
    std::lock_guard lock(s->m);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->m);
  s->cv.wait(lock, [&] { return s->set || c.done(); });
  return s->set;
}

errs::Result<Secret> CachingVault::Resolve(const ctx::Context& c, const Ref& ref) {
  for (;;) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(ref);
    if (it != entries_.end()) {
      std::shared_ptr<Entry> e = it->second;
      if (!e->pending) {
        if (clock_->now().before(e->expires)) {
          if (e->err) return errs::fail(e->err);
          return e->secret;
        }
        entries_.erase(it);
      } else {
        lock.unlock();
        if (!wait_ready(e->ready, c)) return errs::fail(c.err());
        lock.lock();
        if (!e->abandoned) {
          if (e->err) return errs::fail(e->err);
          return e->secret;
        }
        continue;  // the lookup's caller went away; look again
      }
    }

    auto e = std::make_shared<Entry>();
    e->ready = std::make_shared<ReadySignal>();
    e->pending = true;
    entries_[ref] = e;
    lock.unlock();

    auto result = inner_->Resolve(c, ref);

    lock.lock();
    e->pending = false;
    if (result) {
      e->secret = *result;
      e->expires = clock_->now() + ttl_;
    } else {
      e->err = result.error();
      if (cache_not_found_ && IsNotFound(e->err)) {
        e->expires = clock_->now() + ttl_;
      } else if (c.done()) {
        // Our caller's cancellation is not the answer for anyone else.
        e->abandoned = true;
        auto cur = entries_.find(ref);
        if (cur != entries_.end() && cur->second == e) entries_.erase(cur);
      } else {
        e->expires = clock_->now() + kNegativeResultWindow;
      }
    }
    fire(*e->ready);
    lock.unlock();
    return result;
  }
}

errs::Status CachingVault::Store(const ctx::Context& c, const Ref& ref, const Secret& secret) {
  auto st = inner_->Store(c, ref, secret);
  if (!st) return st;
  static const auto closed_ready = [] {
    auto s = std::make_shared<ReadySignal>();
    s->set = true;
    return s;
  }();
  auto e = std::make_shared<Entry>();
  e->ready = closed_ready;
  e->secret = secret;
  std::lock_guard lock(mu_);
  e->expires = clock_->now() + ttl_;
  entries_[ref] = std::move(e);
  return {};
}

errs::Status CachingVault::Delete(const ctx::Context& c, const Ref& ref) {
  auto st = inner_->Delete(c, ref);
  std::lock_guard lock(mu_);
  entries_.erase(ref);
  return st;
}

}  // namespace halyx::credentials
