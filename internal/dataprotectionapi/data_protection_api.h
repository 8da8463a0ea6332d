// The data protection routes: the detection model's status and actions, the
// statistics over a range of days, and the machine's policy; plus the one
// place that turns the stored settings into the policy of a gateway request
// or tool call, and the machine's pseudonym key.
//
// The policy and the pseudonym key live in the settings row. Every writer of
// that row stores it whole, so the writers share one lock (Deps::RowLock):
// without it two concurrent writes would each keep the other's old values and
// one change would be lost. The pseudonym key never leaves the row: no reply,
// log or audit record carries it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/dataprotection/policy.h"
#include "internal/domain/data_protection.h"
#include "internal/domain/operational.h"
#include "internal/domain/telemetry_records.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/protectionmanager/manager.h"
#include "internal/store/interfaces.h"

namespace halyx::dataprotectionapi {

// The sums of the days from..to ("YYYY-MM-DD", inclusive) with the store's
// daily rows.
using StatsReader = std::function<errs::Result<domain::DataProtectionStats>(const ctx::Context&, std::string_view from,
                                                                            std::string_view to)>;

struct Deps {
  // The store as components see it (reads apply the managed settings).
  std::shared_ptr<store::Store> Store;
  // Absent: the status and action routes answer 503.
  std::shared_ptr<protectionmanager::Controller> Controller;
  // Absent: the statistics route answers 503.
  StatsReader Stats;
  // Held by every whole-row write of the settings row (shared with the
  // settings routes); default: one of its own.
  std::shared_ptr<std::mutex> RowLock;
  // Default: the server's clock.
  std::shared_ptr<timex::Clock> Clock;
};

// The stored policy (normalised) or the built-in one.
domain::DataProtectionPolicy machineDataProtectionPolicy(const domain::SettingsOverride& row);
// Makes the machine's pseudonym key (32 random bytes as 64 lower-case hex
// characters) when the row has none; false when the random source failed.
bool ensureDataProtectionPseudonymSecret(domain::SettingsOverride& row);
// The effective policy under a settings row (absent: no row) and a route pack
// (may be null). Never fails: a key that is not valid hex gives no key.
dataprotection::Policy effectiveDataProtectionPolicy(const std::optional<domain::SettingsOverride>& row,
                                                     const domain::RoutePack* pack);

// The effective policy under a gateway settings snapshot (may be null): a
// snapshot with an error or without a row counts as no row.
dataprotection::Policy snapshotDataProtectionPolicy(const httpapi::GatewaySettingsSnapshot* snapshot,
                                                    const domain::RoutePack* pack);

// (from, to) of a statistics request: "to" defaults to today (UTC), "from"
// to 29 days before "to"; at most 366 days, both ends included.
errs::Result<std::pair<std::string, std::string>> dataProtectionStatsRange(std::string_view from,
                                                                           std::string_view to, timex::Time now);
// One row per day of the range, in order; days the store has no row for are zero.
std::vector<domain::DataProtectionDailyStat> denseDataProtectionDaily(
    const std::vector<domain::DataProtectionDailyStat>& rows, std::string_view from, std::string_view to);

// What saving a route pack must also store: the settings row with a new
// pseudonym key. The lock of the settings row is held while the object lives,
// so the caller keeps it until its transaction committed and after() ran.
struct RoutePackSettingsSteps {
  // Runs inside the route pack's transaction.
  store::WriteFunc write;
  // Runs once the transaction committed.
  std::function<void()> after;
  std::unique_lock<std::mutex> lock;
};

class DataProtectionAPI {
 public:
  // server provides the settings snapshot and the audit helpers; it must
  // outlive this object.
  DataProtectionAPI(httpapi::Server& server, Deps deps);

  void getDataProtectionStatus(http::ResponseWriter& w, http::Request& r);
  void getDataProtectionStats(http::ResponseWriter& w, http::Request& r);
  void requestDataProtectionAction(http::ResponseWriter& w, http::Request& r);
  void getDataProtectionPolicy(http::ResponseWriter& w, http::Request& r);
  void putDataProtectionPolicy(http::ResponseWriter& w, http::Request& r);

  // The effective policy of one request under the cached settings snapshot.
  // Never fails.
  dataprotection::Policy requestDataProtectionPolicy(const ctx::Context& c, const domain::RoutePack* pack);
  // Absent when the pack needs no new key (no pseudonym override, or the key
  // exists); an error when the settings row could not be read.
  errs::Result<std::optional<RoutePackSettingsSteps>> ensurePseudonymSecretForRoutePack(const ctx::Context& c,
                                                                                        const domain::RoutePack& pack);

 private:
  // Replaces the server's settings snapshot with the row just stored.
  void publishSettings(const domain::SettingsOverride& row);

  httpapi::Server& server_;
  Deps deps_;
};

// The 400 reply of a policy that does not validate.
void writeDataProtectionPolicyError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err);

// The routes of the family with their handlers; the handlers keep api alive.
std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<DataProtectionAPI> api);

}  // namespace halyx::dataprotectionapi
