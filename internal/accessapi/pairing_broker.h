// Pending pairing requests of native client programs on this machine: held
// in memory for a few minutes, at most a few dozen at once, each claimed by
// at most one approval at a time. Nothing survives a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::accessapi {

inline const errs::Error& errPairingRequestLimitExceeded = errs::sentinel("pairing request limit exceeded");

// A validated create body with its parsed callback.
struct pairingRequestInput {
  std::string ClientName;
  std::string ClientID;
  std::string CallbackURL;
  // A loopback IP literal, IPv6 without brackets.
  std::string CallbackHost;
  int CallbackPort = 0;
  std::string State;
  domain::Scope Scope;
};

// The accepted request: its input, and the id, code and times the broker gave it.
struct pendingPairingRequest : pairingRequestInput {
  std::string ID;
  std::string Code;
  timex::Time CreatedAt;
  timex::Time ExpiresAt;
  // Set while one approval is under way.
  bool Approving = false;
};

class PairingBroker {
 public:
  PairingBroker(std::chrono::nanoseconds ttl, int max_pending, std::shared_ptr<timex::Clock> clock);

  // A new pending request; errPairingRequestLimitExceeded when the broker is
  // full, or the random source's error.
  errs::Result<pendingPairingRequest> create(const pairingRequestInput& input);
  // The pending requests that no approval holds, oldest first.
  std::vector<pendingPairingRequest> list();
  // Claims a pending request for one approval; nullopt when it is missing
  // or already claimed.
  std::optional<pendingPairingRequest> beginApproval(const std::string& id);
  // Ends an approval: the request goes when delivered or expired, else it
  // is pending again.
  void finishApproval(const std::string& id, bool delivered);
  // Removes and returns a request that no approval holds.
  std::optional<pendingPairingRequest> remove(const std::string& id);

  int limit() const { return maxPending_; }

 private:
  void pruneExpiredLocked(timex::Time now);

  std::chrono::nanoseconds ttl_;
  int maxPending_;
  std::shared_ptr<timex::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, pendingPairingRequest, std::less<>> requests_;
};

// "pair_" and 22 characters of unpadded base64url.
errs::Result<std::string> newPairingRequestID();
// Six uniformly drawn digits as "ddd-ddd".
errs::Result<std::string> newPairingCode();
// "pair_" and 16 to 128 letters, digits, "_" and "-".
bool validPairingRequestID(std::string_view id);

}  // namespace halyx::accessapi
