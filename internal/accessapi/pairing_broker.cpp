#include "internal/accessapi/pairing_broker.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/tokens/tokens.h"

namespace halyx::accessapi {

namespace {

// A uniform draw below bound from the random source (rejection sampling).
errs::Result<uint32_t> uniform_below(uint32_t bound) {
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    unsigned char b[4];
    if (auto drawn = tokens::randomBytes(b, sizeof b); !drawn) return errs::fail(drawn.error());
    uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    if (v < limit) return v % bound;
  }
}

}  // namespace

PairingBroker::PairingBroker(std::chrono::nanoseconds ttl, int max_pending, std::shared_ptr<timex::Clock> clock)
    : ttl_(ttl.count() > 0 ? ttl : std::chrono::minutes(5)),
      maxPending_(max_pending > 0 ? max_pending : 32),
      clock_(clock ? std::move(clock) : timex::system_clock()) {}

void PairingBroker::pruneExpiredLocked(timex::Time now) {
  std::erase_if(requests_, [&](const auto& kv) { return !kv.second.ExpiresAt.after(now); });
}

errs::Result<pendingPairingRequest> PairingBroker::create(const pairingRequestInput& in) {
  std::lock_guard lock(mu_);
  timex::Time now = clock_->now();
  pruneExpiredLocked(now);
  if (requests_.size() >= static_cast<size_t>(maxPending_)) return errs::fail(errPairingRequestLimitExceeded);
  std::string id;
  do {
    auto drawn = newPairingRequestID();
    if (!drawn) return errs::fail(drawn.error());
    id = std::move(*drawn);
  } while (requests_.contains(id));
  auto code = newPairingCode();
  if (!code) return errs::fail(code.error());
  pendingPairingRequest p;
  static_cast<pairingRequestInput&>(p) = in;
  p.ID = id;
  p.Code = std::move(*code);
  p.CreatedAt = now;
  p.ExpiresAt = now + ttl_;
  requests_[id] = p;
  return p;
}

std::vector<pendingPairingRequest> PairingBroker::list() {
  std::vector<pendingPairingRequest> out;
  {
    std::lock_guard lock(mu_);
    pruneExpiredLocked(clock_->now());
    for (const auto& [id, p] : requests_) {
      if (!p.Approving) out.push_back(p);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

std::optional<pendingPairingRequest> PairingBroker::beginApproval(const std::string& id) {
  std::lock_guard lock(mu_);
  pruneExpiredLocked(clock_->now());
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.Approving) return std::nullopt;
  it->second.Approving = true;
  return it->second;
}

void PairingBroker::finishApproval(const std::string& id, bool delivered) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  if (delivered || !clock_->now().before(it->second.ExpiresAt)) {
    requests_.erase(it);
    return;
  }
  it->second.Approving = false;
}

std::optional<pendingPairingRequest> PairingBroker::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  pruneExpiredLocked(clock_->now());
  auto it = requests_.find(id);
  if (it == requests_.end() || it->second.Approving) return std::nullopt;
  pendingPairingRequest p = std::move(it->second);
  requests_.erase(it);
  return p;
}

errs::Result<std::string> newPairingRequestID() {
  auto random = tokens::randomURLString(16);
  if (!random) return errs::fail(random.error());
  return "pair_" + *random;
}

errs::Result<std::string> newPairingCode() {
  auto n = uniform_below(1'000'000);
  if (!n) return errs::fail(n.error());
  return fmt::format("{:03d}-{:03d}", *n / 1000, *n % 1000);
}

bool validPairingRequestID(std::string_view id) {
  if (!id.starts_with("pair_")) return false;
  std::string_view rest = id.substr(5);
  if (rest.size() < 16 || rest.size() > 128) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace halyx::accessapi
