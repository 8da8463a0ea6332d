// Audit events of changes made on a caller's behalf: built from the request
// (caller, request id) and stored alone or in the change's own transaction.
#include "internal/actionjobs/audit.h"
#include "internal/httpapi/server.h"
#include "internal/logging/logging.h"

namespace halyx::httpapi {

namespace {

domain::AuditEvent newAuditEvent(const http::Request& r, std::string_view action, std::string_view resource_type,
                                 std::string_view resource_id, boost::json::object metadata) {
  auditActor actor = auditActorFromContext(r.context);
  return actionjobs::NewAuditEvent(r.context, actionjobs::AuditEventOptions{
                                                  .Action = std::string(action),
                                                  .ResourceType = std::string(resource_type),
                                                  .ResourceID = std::string(resource_id),
                                                  .ActorType = actor.Type,
                                                  .ActorID = actor.ID,
                                                  .Metadata = std::move(metadata),
                                              });
}

void log_audit_failure(std::string_view action, std::string_view resource_type, std::string_view resource_id,
                       const errs::Error& err) {
  logging::warn("record audit event failed", {{"action", action},
                                              {"resourceType", resource_type},
                                              {"resourceId", resource_id},
                                              {"error", err}});
}

}  // namespace

void Server::recordAuditEvent(const http::Request& r, std::string_view action, std::string_view resource_type,
                              std::string_view resource_id, boost::json::object metadata) {
  if (!auditWriter_) return;
  domain::AuditEvent event = newAuditEvent(r, action, resource_type, resource_id, std::move(metadata));
  if (auto st = auditWriter_->PutAuditEvent(r.context, event); !st) {
    log_audit_failure(action, resource_type, resource_id, st.error());
  }
}

errs::Status Server::writeWithAuditEvent(const http::Request& r, std::string_view action,
                                         std::string_view resource_type, std::string_view resource_id,
                                         boost::json::object metadata, const store::WriteFunc& write) {
  if (!store_) return errs::fail("store is unavailable");
  domain::AuditEvent event = newAuditEvent(r, action, resource_type, resource_id, std::move(metadata));
  actionjobs::WriteWithAuditEventOptions opts;
  opts.OnFallbackAuditError = [action = std::string(action), type = std::string(resource_type),
                               id = std::string(resource_id)](const errs::Error& err) {
    log_audit_failure(action, type, id, err);
  };
  return actionjobs::WriteWithAuditEventWithOptions(r.context, *store_, event, write, &opts);
}

}  // namespace halyx::httpapi
