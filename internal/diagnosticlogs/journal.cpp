#include "internal/diagnosticlogs/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fileio/fileio.h"

namespace halyx::diagnosticlogs {

namespace {

constexpr int kJournalOpenFlags = O_WRONLY | O_APPEND | O_CREAT;
constexpr mode_t kJournalMode = 0600;

Value from_log_value(const logging::Value& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return std::monostate{};
        else return x;
      },
      v);
}

// Adds fixed attributes in front of each record's own.
class AttrsHandler : public logging::Handler {
 public:
  AttrsHandler(std::shared_ptr<logging::Handler> next, std::vector<logging::Attr> attrs)
      : next_(std::move(next)), attrs_(std::move(attrs)) {}
  bool enabled(logging::Level l) const override { return next_->enabled(l); }
  void handle(const logging::Record& r) override {
    logging::Record copy{r.time, r.level, r.message, attrs_};
    copy.attrs.insert(copy.attrs.end(), r.attrs.begin(), r.attrs.end());
    next_->handle(copy);
  }

 private:
  std::shared_ptr<logging::Handler> next_;
  std::vector<logging::Attr> attrs_;
};

// Qualifies each attribute key of a record with the group name.
class GroupHandler : public logging::Handler {
 public:
  GroupHandler(std::shared_ptr<logging::Handler> next, std::string name) : next_(std::move(next)), name_(std::move(name)) {}
  bool enabled(logging::Level l) const override { return next_->enabled(l); }
  void handle(const logging::Record& r) override {
    logging::Record copy = r;
    for (auto& a : copy.attrs) a.key = name_ + "." + a.key;
    next_->handle(copy);
  }

 private:
  std::shared_ptr<logging::Handler> next_;
  std::string name_;
};

}  // namespace

Journal::Journal(Root root, int fd, JournalOptions opts) : opts_(std::move(opts)), root_(std::move(root)), fd_(fd) {
  if (!opts_.clock) opts_.clock = timex::system_clock();
}

errs::Result<std::shared_ptr<Journal>> Journal::Open(const std::string& directory, JournalOptions opts) {
  // A new folder is owner-only; an existing one keeps its mode.
  if (auto st = fileio::make_dirs(directory, 0700); !st) return errs::fail(st.error());
  auto root = Root::open(directory);
  if (!root) return errs::fail(root.error());
  if (auto info = root->safe_stat(kJournalFile); !info) {
    if (errs::has_errno(info.error(), EACCES)) return errs::fail(info.error());
  } else if (!S_ISREG(info->st_mode)) {
    return errs::fail(errs::from_errno(EACCES, fmt::format("open {}", kJournalFile)));
  }
  auto fd = root->open_file(kJournalFile, kJournalOpenFlags, kJournalMode);
  if (!fd) return errs::fail(fd.error());
  std::shared_ptr<Journal> j(new Journal(std::move(*root), *fd, std::move(opts)));
  j->writer_ = std::thread([raw = j.get()] { raw->run(); });
  return j;
}

Journal::~Journal() { Close(); }

timex::Time Journal::now() const { return opts_.clock->now(); }

void Journal::enqueue(Entry e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kJournalQueueEntries) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void Journal::RecordFailure(const errs::Error& err) {
  if (!err) return;
  Values values{{"error", err}};
  auto [entry, ok] = SafeEntry("service stopped", values);
  if (!ok) return;
  entry.Time = timex::format_rfc3339nano(now());
  enqueue(std::move(entry));
}

void Journal::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
  });
}

errs::Status Journal::reopen() {
  auto fd = root_.open_file(kJournalFile, kJournalOpenFlags, kJournalMode);
  if (!fd) return errs::fail(fd.error());
  fd_ = *fd;
  return {};
}

bool Journal::write_entry(const Entry& e) {
  auto encoded = encode_entry(e);
  if (!encoded) return true;  // an entry without a JSON form is skipped
  std::string line = std::move(*encoded);
  struct stat st{};
  if (::fstat(fd_, &st) == 0 &&
      static_cast<int64_t>(line.size()) + static_cast<int64_t>(st.st_size) + 1 > MaxJournalBytes) {
    ::close(fd_);
    fd_ = -1;
    (void)root_.remove(kPreviousJournalFile);
    if (!root_.rename(kJournalFile, kPreviousJournalFile)) return false;
    if (!reopen()) return false;
  }
  line.push_back('\n');
  if (opts_.before_write) opts_.before_write();
  ssize_t n = ::write(fd_, line.data(), line.size());
  return n == static_cast<ssize_t>(line.size());
}

bool Journal::write_gap() {
  uint64_t dropped = dropped_.exchange(0);
  if (dropped == 0) return true;
  Entry gap;
  gap.Time = timex::format_rfc3339nano(now());
  gap.Level = "error";
  gap.Code = "DIAGNOSTIC_GAP";
  gap.Message = "Diagnostic entries were dropped while the collector was busy.";
  gap.Fields.emplace("droppedEntries", dropped);
  return write_entry(gap);
}

void Journal::run() {
  for (;;) {
    Entry e;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closed and drained
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!write_gap() || !write_entry(e)) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      root_.close();
      return;
    }
  }
  (void)write_gap();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  root_.close();
}

std::shared_ptr<JournalHandler> Journal::Handler(std::shared_ptr<logging::Handler> next) {
  return std::make_shared<JournalHandler>(shared_from_this(), std::move(next));
}

JournalHandler::JournalHandler(std::shared_ptr<Journal> journal, std::shared_ptr<logging::Handler> next,
                               std::vector<logging::Attr> attrs)
    : journal_(std::move(journal)), next_(std::move(next)), attrs_(std::move(attrs)) {}

void JournalHandler::handle(const logging::Record& r) {
  next_->handle(r);
  Values values;
  for (const auto& a : attrs_) values.insert_or_assign(a.key, from_log_value(a.value));
  for (const auto& a : r.attrs) values.insert_or_assign(a.key, from_log_value(a.value));
  auto [entry, ok] = SafeEntry(r.message, values);
  if (!ok) return;
  entry.Time = timex::format_rfc3339nano(r.time);
  journal_->enqueue(std::move(entry));
}

std::shared_ptr<JournalHandler> JournalHandler::WithAttrs(std::vector<logging::Attr> attrs) const {
  auto collected = attrs_;
  collected.insert(collected.end(), attrs.begin(), attrs.end());
  auto next = std::make_shared<AttrsHandler>(next_, std::move(attrs));
  return std::make_shared<JournalHandler>(journal_, std::move(next), std::move(collected));
}

std::shared_ptr<JournalHandler> JournalHandler::WithGroup(std::string name) const {
  std::shared_ptr<logging::Handler> next = next_;
  if (!name.empty()) next = std::make_shared<GroupHandler>(next_, std::move(name));
  return std::make_shared<JournalHandler>(journal_, std::move(next));
}

}  // namespace halyx::diagnosticlogs
