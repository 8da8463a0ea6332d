// The target side of a model copy as callers outside the executor see it:
// the copier interface the model library routes use, the check of a plan
// against this machine, and the choice of the source address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/modelactions/action.h"
#include "internal/modelcopy/modelcopy.h"
#include "internal/providers/transport.h"
#include "internal/timex/timex.h"

namespace halyx::modelactions {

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

inline constexpr int64_t copyDiskReserveBytes = int64_t{1} << 30;

struct copyTarget {
  modelcopy::File file;
  std::string path;
};

// Free bytes of the nearest existing folder of a path and whether known;
// replaceable for tests.
using CopyDiskSpace = std::function<std::pair<uint64_t, bool>(std::string_view path)>;
CopyDiskSpace& copyDiskSpace();

// ---- the pull

// "crc32c:" and 8 lower-case hex digits.
bool validCopyChecksum(std::string_view value);

}  // namespace halyx::modelactions
