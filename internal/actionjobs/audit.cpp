#include "internal/actionjobs/audit.h"
#include "internal/entropy/entropy.h"


#include <fmt/format.h>

#include "internal/requestid/requestid.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"

namespace halyx::actionjobs {

std::string new_uuid() {
  unsigned char b[16];
  if (!entropy::read(b, sizeof b)) std::abort();  // the system's random source is gone
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

domain::AuditEvent NewAuditEvent(const ctx::Context& c, AuditEventOptions o) {
  domain::AuditEvent e;
  e.ID = "audit-" + new_uuid();
  e.Action = std::move(o.Action);
  e.ResourceType = std::move(o.ResourceType);
  e.ResourceID = std::move(o.ResourceID);
  e.ActorType = o.ActorType.empty() ? std::string(DefaultActorType) : std::move(o.ActorType);
  e.ActorID = std::move(o.ActorID);
  e.RequestID = requestid::FromContext(c);
  e.CreatedAt = timex::now();
  e.Metadata = std::move(o.Metadata);
  return e;
}

errs::Status WriteWithAuditEventWithOptions(const ctx::Context& c, store::Writer& st, const domain::AuditEvent& event,
                                            const store::WriteFunc& write, const WriteWithAuditEventOptions* options) {
  if (auto* tx = dynamic_cast<store::AuditTransactionWriter*>(&st)) return tx->WithAuditEvent(c, event, write);
  if (write) {
    if (auto s = write(c, st); !s) return s;
  }
  if (auto* audit = dynamic_cast<store::AuditWriter*>(&st)) {
    if (auto s = audit->PutAuditEvent(c, event); !s) {
      if (options && options->OnFallbackAuditError) options->OnFallbackAuditError(s.error());
    }
  }
  return {};
}

std::string JobMetadataString(const boost::json::object& metadata, std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->value().is_string()) return "";
  const auto& s = it->value().get_string();
  return std::string(textfmt::trim_space(std::string_view(s.data(), s.size())));
}

boost::json::object JobAuditMetadata(const domain::Job& job) {
  boost::json::object out;
  out["kind"] = job.Kind;
  for (std::string_view key : {"serviceId", "providerId", "presetSlug", "action"}) {
    std::string v = JobMetadataString(job.Metadata, key);
    if (!v.empty()) out[key] = v;
  }
  return out;
}

boost::json::object RuntimeJobAuditMetadata(const domain::Job& job) {
  boost::json::object out = JobAuditMetadata(job);
  if (std::string backend = JobMetadataString(job.Metadata, "backend"); !backend.empty()) out["backend"] = backend;
  if (job.Metadata.contains("port")) out["portConfigured"] = true;
  return out;
}

}  // namespace halyx::actionjobs
