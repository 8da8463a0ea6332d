// What a model copy between cluster members needs of the RDMA fabric: the
// errors that tell the receiver to take the file over HTTP instead, and the
// data plane that moves the bytes. Only Macs with an RDMA driver have a
// working plane; everywhere else the default plane reports itself
// unavailable and every RDMA copy falls back at once.
#pragma once

#include <memory>
#include <string>

#include "internal/errs/errs.h"

namespace halyx::cluster {

// Any RDMA refusal: the receiver fetches the file over HTTP from the same
// peer. Found through every FallbackError with errs::is.
inline const errs::Error& ErrFallback = errs::sentinel("rdma transfer declined, use http");
// The seeding machine answered that the file is still arriving there.
inline const errs::Error& ErrNotReady = errs::sentinel("seeding machine has not finished this file yet");

// Why an RDMA copy was declined (a lower-case word such as "rdma_unavailable")
// and what happened, for the copy report and the log.
struct FallbackError {
  std::string Reason;
  std::string Detail;
  std::string Error() const;
};

// A FallbackError wrapping ErrFallback.
errs::Error Fallback(std::string reason, std::string detail = {});

// The devices of one RDMA copy, on the sending and on the receiving Mac.
struct Pair {
  std::string SeederDevice;
  std::string FetcherDevice;
};

// The machinery that receives a file over RDMA.
class DataPlane {
 public:
  virtual ~DataPlane() = default;
  virtual bool Available() const = 0;
};

// The plane of this machine: without an RDMA driver, never available.
std::shared_ptr<DataPlane> DefaultDataPlane();

}  // namespace halyx::cluster
