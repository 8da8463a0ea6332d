// Host platform, models directory, cluster settings and the audit observer of
// outbound network decisions.
#include <unistd.h>

#include <climits>

#include "internal/actionjobs/audit.h"
#include "internal/app/root.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::app {

RuntimePlatform runtimePlatformForBackends(std::string_view os, std::string_view arch,
                                           const std::vector<std::string>& backends) {
  RuntimePlatform p;
  p.OS = std::string(os);
  p.Arch = std::string(arch);
  p.BackendPreferences = backends;
  if (std::find(backends.begin(), backends.end(), "cpu") == backends.end()) p.BackendPreferences.emplace_back("cpu");
  if (backends.empty()) {
    p.Backend = "cpu";
  } else {
    p.Backend = p.BackendPreferences[0];
    if (p.BackendPreferences.size() > 1) p.FallbackBackend = p.BackendPreferences[1];
  }
  return p;
}

std::string absoluteModelCacheDir(std::string_view dir) { return config::absolute_path(dir); }

std::string effectiveModelCacheDir(bool found, std::string_view configured, const domain::SettingsOverride& row) {
  if (found && !row.ModelsDirectory.empty()) return absoluteModelCacheDir(row.ModelsDirectory);
  return absoluteModelCacheDir(configured);
}

errs::Result<SimSpec> ParseSimSpec(std::string_view text) {
  std::string_view t = textfmt::trim_space(text);
  if (t.empty()) return SimSpec{};
  auto form_error = [&] {
    return errs::fail(fmt::format("cluster sim spec {} must be in the form <nodes>x<memoryGiB>, e.g. 4x96",
                                  textfmt::quote(text)));
  };
  size_t x = t.find_first_of("xX");
  if (x == std::string_view::npos || t.find_first_of("xX", x + 1) != std::string_view::npos) return form_error();
  auto digits = [](std::string_view s) {
    if (s.empty() || s.size() > 18) return false;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
    }
    return true;
  };
  std::string_view nodes_text = t.substr(0, x);
  std::string_view mem_text = t.substr(x + 1);
  if (!digits(nodes_text)) return form_error();
  int64_t nodes = std::stoll(std::string(nodes_text));
  if (nodes < 2) {
    return errs::fail(fmt::format("cluster sim spec {} needs at least {} nodes", textfmt::quote(text), 2));
  }
  if (!digits(mem_text) || std::stoll(std::string(mem_text)) <= 0 ||
      std::stoll(std::string(mem_text)) > (INT64_MAX >> 30)) {
    return errs::fail(fmt::format("cluster sim spec {} has an invalid per-node memory size", textfmt::quote(text)));
  }
  SimSpec s;
  s.Nodes = nodes;
  s.MemoryBytes = std::stoll(std::string(mem_text)) << 30;
  s.Chip = "Apple M2 Ultra";
  s.StepDelay = std::chrono::milliseconds(500);
  return s;
}

std::string clusterControllerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

NetworkObserver adminGuardAuditObserver(std::shared_ptr<store::AuditWriter> writer) {
  return [writer](const NetworkEvent& ev) {
    if (!writer) return;
    boost::json::object metadata;
    metadata["allowed"] = ev.Allowed;
    metadata["auditOnly"] = ev.AuditOnly;
    metadata["code"] = ev.Code;
    domain::AuditEvent event = actionjobs::NewAuditEvent(ctx::background(), actionjobs::AuditEventOptions{
                                                                                .Action = "admin_guard.outbound_network.decision",
                                                                                .ResourceType = "admin_guard_policy",
                                                                                .ResourceID = ev.Host,
                                                                                .ActorType = "system",
                                                                                .Metadata = std::move(metadata),
                                                                            });
    if (auto st = writer->PutAuditEvent(ctx::background(), event); !st) {
      logging::warn("record outbound network audit event failed", {{"error", st.error()}});
    }
  };
}

}  // namespace halyx::app
