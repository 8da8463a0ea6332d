// The daily trimming of history that would otherwise grow without end, and
// the start-up removal of what a retired feature left in the models directory.
#include <ctime>
#include <filesystem>

#include "internal/app/root.h"
#include "internal/logging/logging.h"
#include "internal/telemetrystore/usage_events.h"
#include "internal/toolstore/toolstore.h"

namespace halyx::app {

namespace {

class sqlitePrunerStore : public usagePrunerStore {
 public:
  explicit sqlitePrunerStore(std::shared_ptr<store::SQLiteStore> st) : st_(std::move(st)), tools_(*st_) {}
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context& c) override {
    return st_->GetSettingsOverride(c);
  }
  errs::Result<int64_t> ExpireToolApprovals(const ctx::Context& c, timex::Time createdBefore,
                                            timex::Time completedAt) override {
    return tools_.ExpireToolApprovals(c, createdBefore, completedAt);
  }
  errs::Result<int64_t> PruneUsageEvents(const ctx::Context& c, timex::Time before) override {
    return telemetrystore::PruneUsageEvents(*st_, c, before);
  }
  errs::Result<int64_t> PruneToolExecutions(const ctx::Context& c, timex::Time before) override {
    return tools_.PruneToolExecutions(c, before);
  }
  errs::Result<int64_t> PruneResponseRoutes(const ctx::Context& c, timex::Time before) override {
    return st_->PruneResponseRoutes(c, before);
  }
  errs::Result<int64_t> PruneAuditEvents(const ctx::Context& c, timex::Time before) override {
    return st_->PruneAuditEvents(c, before);
  }
  errs::Result<int64_t> PruneTerminalJobs(const ctx::Context& c, int64_t keepLatest,
                                          timex::Time finishedAfter) override {
    return st_->PruneTerminalJobs(c, keepLatest, finishedAfter);
  }
  errs::Status Maintain(const ctx::Context& c) override { return st_->Maintain(c); }

 private:
  std::shared_ptr<store::SQLiteStore> st_;
  toolstore::SQLiteToolStore tools_;
};

}  // namespace

std::shared_ptr<usagePrunerStore> sqliteUsagePrunerStore(std::shared_ptr<store::SQLiteStore> st) {
  if (!st) return nullptr;
  return std::make_shared<sqlitePrunerStore>(std::move(st));
}

timex::Time addLocalDays(timex::Time t, int64_t days) {
  if (t.is_zero()) return t;
  int64_t sec = t.unix();
  int64_t nsec = t.unix_nano() - sec * 1'000'000'000LL;
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm local{};
  if (!localtime_r(&tt, &local)) return t - std::chrono::hours(24 * days);
  local.tm_mday -= static_cast<int>(days);
  local.tm_isdst = -1;
  std::time_t back = std::mktime(&local);
  if (back == static_cast<std::time_t>(-1)) return t - std::chrono::hours(24 * days);
  return timex::Time::from_unix(static_cast<int64_t>(back), nsec);
}

void pruneUsageEventsOnce(usagePrunerStore& st, timex::Clock& clock) {
  ctx::Context c = ctx::background();
  auto row = st.GetSettingsOverride(c);
  if (!row) {
    logging::warn("usage prune skipped: settings unavailable", {{"error", row.error()}});
    return;
  }
  int64_t retention = domain::DefaultUsageRetentionDays;
  if (*row && (*row)->UsageRetentionDays > 0) retention = (*row)->UsageRetentionDays;
  timex::Time now = clock.now();
  timex::Time cutoff = addLocalDays(now, retention);

  if (auto r = st.ExpireToolApprovals(c, now - domain::ToolApprovalTTL, now); !r) {
    logging::warn("tool approval expiration failed", {{"error", r.error()}});
  }
  auto usage = st.PruneUsageEvents(c, cutoff);
  if (!usage) {
    logging::warn("usage prune failed", {{"error", usage.error()}});
    return;
  }
  if (*usage > 0) logging::info("usage events pruned", {{"pruned", *usage}, {"retentionDays", retention}});
  auto tools = st.PruneToolExecutions(c, cutoff);
  if (!tools) {
    logging::warn("tool execution prune failed", {{"error", tools.error()}});
    return;
  }
  if (*tools > 0) logging::info("tool executions pruned", {{"pruned", *tools}, {"retentionDays", retention}});
  if (auto r = st.PruneResponseRoutes(c, cutoff); !r) {
    logging::warn("response route prune failed", {{"error", r.error()}});
  } else if (*r > 0) {
    logging::info("response routes pruned", {{"pruned", *r}, {"retentionDays", retention}});
  }
  if (auto r = st.PruneAuditEvents(c, addLocalDays(now, domain::AuditRetentionDays)); !r) {
    logging::warn("audit event prune failed", {{"error", r.error()}});
  } else if (*r > 0) {
    logging::info("audit events pruned", {{"pruned", *r}, {"retentionDays", domain::AuditRetentionDays}});
  }
  if (auto r = st.PruneTerminalJobs(c, domain::JobHistoryKeepLatest, addLocalDays(now, domain::JobHistoryRetentionDays));
      !r) {
    logging::warn("job history prune failed", {{"error", r.error()}});
  } else if (*r > 0) {
    logging::info("job history pruned", {{"pruned", *r},
                                         {"keepLatest", domain::JobHistoryKeepLatest},
                                         {"retentionDays", domain::JobHistoryRetentionDays}});
  }
  if (auto r = st.Maintain(c); !r) logging::warn("storage maintenance failed", {{"error", r.error()}});
}

usagePruner::usagePruner(std::shared_ptr<usagePrunerStore> st, std::chrono::nanoseconds interval,
                         std::shared_ptr<timex::Clock> clock) {
  loop_ = std::thread([this, st = std::move(st), interval, clock = std::move(clock)] {
    pruneUsageEventsOnce(*st, *clock);
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
      lock.unlock();
      pruneUsageEventsOnce(*st, *clock);
      lock.lock();
      // Ticks keep their schedule; those that fell due during a long pass
      // collapse into one, taken at once.
      next += interval;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
    }
  });
}

usagePruner::~usagePruner() { Stop(); }

void usagePruner::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

std::unique_ptr<usagePruner> startUsagePruner(std::shared_ptr<usagePrunerStore> st, std::chrono::nanoseconds interval,
                                              std::shared_ptr<timex::Clock> clock) {
  if (!st) return nullptr;
  if (!clock) clock = timex::system_clock();
  if (interval.count() <= 0) interval = defaultUsagePruneInterval;
  return std::make_unique<usagePruner>(std::move(st), interval, std::move(clock));
}

void removeRetiredLocalDecisions(const std::string& dir) {
  if (dir.empty()) return;
  std::filesystem::path target = std::filesystem::path(dir) / "local-decisions";
  std::error_code ec;
  auto status = std::filesystem::symlink_status(target, ec);
  if (ec || !std::filesystem::exists(status)) return;
  // remove_all removes a symbolic link itself, never what it points to.
  std::filesystem::remove_all(target, ec);
  if (ec) logging::warn("Unable to remove retired Local Decisions files", {{"error", errs::New(ec.message())}});
}

}  // namespace halyx::app
