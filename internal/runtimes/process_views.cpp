// Read-only views of the executor's process table.
#include "internal/runtimes/executor.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimes {

std::pair<RuntimeProcessSnapshot, bool> LocalActionExecutor::RuntimeProcessSnapshot(std::string_view service_id) {
  std::string id(textfmt::trim_space(service_id));
  if (id.empty()) return {};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  auto it = managed_.find(id);
  if (it == managed_.end()) return {};
  return {runtimes::RuntimeProcessSnapshot{id, managedProcessExited(it->second.process.get()) ? "exited" : "running"},
          true};
}

RuntimeProcessOwnership LocalActionExecutor::RuntimeProcessOwnership(std::string_view service_id) {
  std::string id(textfmt::trim_space(service_id));
  if (id.empty()) return std::string(RuntimeProcessOwnershipUnknown);
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::string(RuntimeProcessOwnershipUnknown);
  auto it = managed_.find(id);
  if (it == managed_.end()) return std::string(RuntimeProcessUnowned);
  return std::string(managedProcessExited(it->second.process.get()) ? RuntimeProcessExited : RuntimeProcessOwned);
}

std::pair<int, bool> LocalActionExecutor::RuntimeProcessID(std::string_view service_id) {
  std::string id(textfmt::trim_space(service_id));
  if (id.empty()) return {0, false};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {0, false};
  auto it = managed_.find(id);
  if (it == managed_.end() || !it->second.process || managedProcessExited(it->second.process.get())) return {0, false};
  int pid = it->second.process->PID();
  if (pid <= 0) return {0, false};
  return {pid, true};
}

std::pair<uint64_t, bool> LocalActionExecutor::RuntimeOutputCursor(std::string_view service_id) {
  std::string id(textfmt::trim_space(service_id));
  if (id.empty()) return {0, false};
  std::lock_guard lock(mu_);
  auto it = managed_.find(id);
  if (it == managed_.end()) return {0, false};
  const auto* output = dynamic_cast<const ManagedProcessOutput*>(it->second.process.get());
  if (output == nullptr) return {0, false};
  return {output->outputCursor(), true};
}

std::pair<std::string, bool> LocalActionExecutor::RuntimeOutputSince(std::string_view service_id, uint64_t cursor) {
  std::string id(textfmt::trim_space(service_id));
  if (id.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = managed_.find(id);
  if (it == managed_.end()) return {};
  const auto* output = dynamic_cast<const ManagedProcessOutput*>(it->second.process.get());
  if (output == nullptr) return {};
  return output->outputSince(cursor);
}

}  // namespace halyx::runtimes
