// Audit events of changes made on a caller's behalf, written in the same store
// transaction as the change, and the audit metadata of jobs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/store/interfaces.h"

namespace halyx::actionjobs {

inline constexpr std::string_view DefaultActorType = "system";

struct AuditEventOptions {
  domain::AuditAction Action;
  domain::AuditResourceType ResourceType;
  std::string ResourceID;
  // Empty means "system".
  domain::AuditActorType ActorType;
  std::string ActorID;
  boost::json::object Metadata;
};

struct WriteWithAuditEventOptions {
  // Receives the failure of an audit event that could only be written after
  // the change (stores without audited transactions).
  std::function<void(const errs::Error&)> OnFallbackAuditError;
};

// A new event: id "audit-<uuid>", the request id of the context, created now.
domain::AuditEvent NewAuditEvent(const ctx::Context& c, AuditEventOptions options);

// Writes the change and its event in one transaction when the store offers
// that; otherwise writes the change, then the event on its own, reporting an
// event failure only through the options.
errs::Status WriteWithAuditEventWithOptions(const ctx::Context& c, store::Writer& st, const domain::AuditEvent& event,
                                            const store::WriteFunc& write,
                                            const WriteWithAuditEventOptions* options = nullptr);

// The value as trimmed text when it is a string, else "".
std::string JobMetadataString(const boost::json::object& metadata, std::string_view key);

// "kind" and the non-empty texts "serviceId", "providerId", "presetSlug", "action".
boost::json::object JobAuditMetadata(const domain::Job& job);
// The job audit metadata, "backend", and "portConfigured" when a port is set.
boost::json::object RuntimeJobAuditMetadata(const domain::Job& job);

// A random (version 4) UUID in its 36-character form.
std::string new_uuid();

}  // namespace halyx::actionjobs
