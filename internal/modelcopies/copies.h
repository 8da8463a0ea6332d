// Model copies between machines running this service, as the target sees
// them: the copier interface the model library routes use, the records of a
// plan held against this machine, the choice of the source address, and the
// transfer of a checked plan's files (transfer.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/modelcopies/source.h"
#include "internal/modelcopy/modelcopy.h"
#include "internal/timex/timex.h"

namespace halyx::modelcopies {

// A managed model's copy plan and the local file behind each plan path.
struct CopyPlanFiles {
  modelcopy::Plan Plan;
  std::map<std::string, modelcopy::LocalFile> Files;
};

// What the target found when it held a plan against its disk.
struct CopyCheck {
  modelcopy::Plan Plan;
  std::string BaseURL;
  int64_t MissingBytes = 0;
  int64_t AvailableBytes = 0;
  bool AvailableBytesKnown = false;
  bool AlreadyPresent = false;
  bool ViaTunnel = false;
};

struct FetchedCopyPlan {
  modelcopy::Plan Plan;
  // The cleaned base URL that served it.
  std::string BaseURL;
};

// The copy operations the model library routes reach. Refusals are
// modelcopy::Problem errors; anything else is a fault.
class ModelCopier {
 public:
  virtual ~ModelCopier() = default;
  virtual errs::Result<CopyCheck> CheckModelCopy(const ctx::Context& c, const domain::Service& service,
                                                 const modelcopy::Plan& plan, std::string_view base_url) = 0;
  virtual errs::Result<FetchedCopyPlan> FetchModelCopyPlan(const ctx::Context& c, const CopySource& source) = 0;
  virtual errs::Result<CopyPlanFiles> ModelCopyPlan(const ctx::Context& c, const domain::Service& service,
                                                    const domain::Model& model) = 0;
};

// ---- source addresses

inline constexpr timex::Duration copyPlanTimeout = std::chrono::seconds(15);
inline constexpr size_t maxCopyPlanBytes = size_t{8} << 20;
inline constexpr timex::Duration copyRouteProbeTimeout = std::chrono::seconds(2);
inline constexpr timex::Duration copyRouteLossProbeTimeout = std::chrono::seconds(5);

// The waits of the address choice; replaceable for tests.
struct CopyRouteSettings {
  // After the first answer, the longest wait for a more preferred address.
  timex::Duration ProbeSettle = std::chrono::seconds(2);
  // The least time between two re-probes of one copy's address.
  timex::Duration RecheckInterval = std::chrono::seconds(30);
};
CopyRouteSettings& copyRouteSettings();

inline const errs::Error& errCopyRouteChanged = errs::sentinel("a better source address answered");

// scheme://host[:port] of an http(s) URL without user, query, fragment or a
// path other than "/"; nullopt when unusable.
std::optional<std::string> cleanCopyBaseURL(std::string_view raw);
// Each usable entry once, in the given order.
std::vector<std::string> cleanCopyBaseURLs(const std::vector<std::string>& candidates);

struct CopyJSONReply {
  std::string body;
  int status = 0;
};
// GET endpoint with the grant as the bearer credential; the body (at most
// 8 MiB) and status whatever the status.
errs::Result<CopyJSONReply> getCopyJSON(httpclient::Doer& client, const ctx::Context& c, const std::string& endpoint,
                                        std::string_view grant);

struct BestCopyBase {
  int index = -1;
  std::string body;
  bool unauthorized = false;
};
// Probes every base's plan route at once; the earliest-listed base that
// answers 200 wins, waiting at most the settle time after the first 200.
BestCopyBase bestCopyBase(httpclient::Doer& client, const ctx::Context& c, std::string_view grant,
                          const std::vector<std::string>& bases, timex::Duration timeout);

errs::Result<FetchedCopyPlan> fetchCopyPlan(httpclient::Doer& client, const ctx::Context& c,
                                            const CopySource& source);

// The host name of a base URL (no port, no IPv6 brackets); "" when unparsable.
std::string copyBaseHost(std::string_view base_url);
// "tunnel", "thunderbolt" or "network".
std::string copyRouteName(std::string_view base_url);
bool copyBaseIsTunnel(std::string_view base_url);

// The address one running copy talks to; shared by the copy's main
// sequence, its watcher and its checks.
class copyRoute {
 public:
  using Change = std::function<void(const std::string& from, const std::string& to)>;
  copyRoute(httpclient::Doer& client, CopySource source, std::string current, timex::Time checked_at,
            std::shared_ptr<timex::Clock> clock);
  void setCallbacks(Change on_switch, Change on_loss);
  std::string base() const;
  // True when no address is preferred over the current one.
  bool best() const;
  // Re-probes the more preferred addresses at most once per recheck interval.
  std::string refresh(const ctx::Context& c);
  // Probes every address after a loss; false when none answered.
  bool recover(const ctx::Context& c);

 private:
  httpclient::Doer& client_;
  const CopySource source_;
  std::shared_ptr<timex::Clock> clock_;
  mutable std::mutex mu_;
  std::string current_;
  timex::Time checkedAt_;
  Change onSwitch_;
  Change onLoss_;
};

// ---- the check

// One file of a checked plan and the local path it goes to.
struct copyTarget {
  modelcopy::File file;
  std::string path;
};

// The refusal of a plan this machine cannot take as it is.
errs::Error invalidCopyPlan();

// ---- the pull

// "crc32c:" and 8 lower-case hex digits.
bool validCopyChecksum(std::string_view value);

// Refusals become the job's MODEL_COPY_REFUSED with the reason in
// "copyReason" (and the bytes of a disk refusal); other errors pass as they are.
errs::Error copyActionError(const errs::Error& err);

// Saves the job's progress (0 to 100) and details; an error stops the copy.
using CopyProgressReporter = std::function<errs::Status(int progress, const boost::json::object& details)>;

// A checked plan's files to bring over, and what the job around them lends.
struct CopyTransfer {
  CopySource source;
  CopyCheck check;
  // In plan order; the last is the file the runtime finds the model by.
  std::vector<copyTarget> targets;
  std::string serviceID;
  // A different file already at a target path is a conflict, never replaced.
  bool refuseDifferentFiles = false;
  // The job's progress (15 to 89 percent while files move) and details;
  // empty: no reports.
  CopyProgressReporter report;
  // Called with the index of each file whose checksum matched the source's,
  // in the order they pass; an error stops the copy. Empty: nothing to record.
  std::function<errs::Status(size_t index)> verified;
};

struct CopyTransferResult {
  int64_t copied = 0;
  int64_t reused = 0;
};

// Brings the target's files over from the source's best address: files of
// the right size already in place are kept once their checksum matches,
// the others are transferred (resuming "<path>.part"), a file that fails its
// check is copied once more. Errors are the job's own (see copyActionError).
errs::Result<CopyTransferResult> transferCopyFiles(httpclient::Doer& client, const ctx::Context& c,
                                                   const CopyTransfer& transfer);

}  // namespace halyx::modelcopies
