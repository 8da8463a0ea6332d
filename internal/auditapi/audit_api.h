// The audit log over HTTP: the events listed newest first with filters, their
// metadata cut down to plain values of a fixed set of keys, and the admin
// guard's violations of a time window counted by rule and by actor. Neither
// route writes anything.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/jsonx/jsonx.h"
#include "internal/httpapi/route_registration.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::auditapi {

inline constexpr int64_t defaultAuditEventLimit = 100;
inline constexpr int64_t maxAuditEventLimit = 500;
// Events read per decision action by the summary, and the most it counts.
inline constexpr int64_t summaryReadLimit = 10001;
inline constexpr size_t summaryCap = 10000;

// The filter of a list query, or the message of its 400 reply.
errs::Result<domain::AuditEventFilter> auditEventFilterFromQuery(const http::Request& r);

// The events a caller may see: events about the Smart Route router model
// dropped, the others' metadata cleaned (auditMetadataForResponse).
std::vector<domain::AuditEvent> auditEventsForResponse(std::vector<domain::AuditEvent> events);
// Only the listed keys with plain values (booleans, numbers, texts, lists of
// texts) survive, router model ids taken out; empty when none does.
boost::json::object auditMetadataForResponse(const boost::json::object& metadata);

// One grouping of admin guard violations.
struct AdminGuardViolationGroup {
  std::string Key;
  std::string ActorType;
  int64_t Blocked = 0;
  int64_t WouldBe = 0;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = AdminGuardViolationGroup;
    return std::make_tuple(field("key", &T::Key), field("actorType", &T::ActorType, omitempty),
                           field("blocked", &T::Blocked), field("wouldBe", &T::WouldBe));
  }
};

struct AdminGuardAuditSummary {
  int64_t Blocked = 0;
  int64_t WouldBe = 0;
  std::vector<AdminGuardViolationGroup> ByRule;
  std::vector<AdminGuardViolationGroup> ByActor;
  bool Truncated = false;
};

// The reply of the summary route.
struct adminGuardAuditSummaryReply {
  std::string CreatedAfter;
  std::string CreatedBefore;
  int64_t Total = 0;
  int64_t Blocked = 0;
  int64_t WouldBe = 0;
  std::vector<AdminGuardViolationGroup> ByRule;
  std::vector<AdminGuardViolationGroup> ByActor;
  bool Truncated = false;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = adminGuardAuditSummaryReply;
    return std::make_tuple(field("createdAfter", &T::CreatedAfter), field("createdBefore", &T::CreatedBefore, omitempty),
                           field("total", &T::Total), field("blocked", &T::Blocked), field("wouldBe", &T::WouldBe),
                           field("byRule", &T::ByRule), field("byActor", &T::ByActor),
                           field("truncated", &T::Truncated));
  }
};

// Counts the violations among decision events of both actions (newest first
// after the merge, at most summaryCap of them).
AdminGuardAuditSummary summarizeAdminGuardDecisions(std::vector<domain::AuditEvent> events);

class AuditAPI {
 public:
  // reader may be null: both routes then answer that storage is unavailable.
  AuditAPI(std::shared_ptr<store::AuditReader> reader, std::shared_ptr<timex::Clock> clock = nullptr);

  void listAuditEvents(http::ResponseWriter& w, http::Request& r);
  void getAdminGuardAuditSummary(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<store::AuditReader> reader_;
  std::shared_ptr<timex::Clock> clock_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<AuditAPI> api);

}  // namespace halyx::auditapi
