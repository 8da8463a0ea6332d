// The diagnostic journal: a sanitised copy of the log records that matter for
// support, kept as JSON lines in the runtime directory. A log handler placed in
// front of the text handler mirrors recognised records; one writer thread owns
// the file; logging never waits for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/diagnosticlogs/entry.h"
#include "internal/diagnosticlogs/root.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/timex/timex.h"

namespace halyx::diagnosticlogs {

// The largest size the current journal file may reach by an append.
inline constexpr int64_t MaxJournalBytes = 4194304;
// Entries waiting for the writer; more are counted as dropped.
inline constexpr size_t kJournalQueueEntries = 256;

inline constexpr std::string_view kJournalFile = "diagnostics.jsonl";
inline constexpr std::string_view kPreviousJournalFile = "diagnostics.jsonl.previous";

struct JournalOptions {
  // Time of gap entries and failed runs; the system clock when null.
  std::shared_ptr<timex::Clock> clock;
  // Called by the writer thread just before each append; lets tests hold the
  // writer busy.
  std::function<void()> before_write;
};

class Journal : public std::enable_shared_from_this<Journal> {
 public:
  // Creates the directory (0700) when missing and opens or creates
  // "diagnostics.jsonl" (0600) for appending; a journal file that is a link or
  // anything but a regular file is refused with permission denied.
  static errs::Result<std::shared_ptr<Journal>> Open(const std::string& directory, JournalOptions opts = {});

  // A handler that passes every record to next and mirrors recognised ones here.
  std::shared_ptr<class JournalHandler> Handler(std::shared_ptr<logging::Handler> next);

  // Records a failed run; nothing for an empty error.
  void RecordFailure(const errs::Error& err);

  // Writes every accepted entry, then closes the file. Later calls return at once.
  void Close();

  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

 private:
  friend class JournalHandler;
  // Puts an entry into the queue without waiting; counts it as dropped when the
  // queue is full and ignores it once closing has begun.
  void enqueue(Entry e);
  Journal(Root root, int fd, JournalOptions opts);
  void run();
  bool write_entry(const Entry& e);
  bool write_gap();
  errs::Status reopen();
  timex::Time now() const;

  JournalOptions opts_;
  Root root_;
  int fd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<Entry> queue_;
  std::atomic<uint64_t> dropped_{0};

  std::once_flag close_once_;
  std::thread writer_;
};

// The journal's log handler.
class JournalHandler : public logging::Handler {
 public:
  JournalHandler(std::shared_ptr<Journal> journal, std::shared_ptr<logging::Handler> next,
                 std::vector<logging::Attr> attrs = {});

  bool enabled(logging::Level l) const override { return next_->enabled(l); }
  void handle(const logging::Record& r) override;

  // A handler with these attributes added to every record, for next and for
  // mirroring.
  std::shared_ptr<JournalHandler> WithAttrs(std::vector<logging::Attr> attrs) const;
  // A handler whose next qualifies later attribute keys with the group name;
  // attributes collected so far are no longer mirrored.
  std::shared_ptr<JournalHandler> WithGroup(std::string name) const;

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<logging::Handler> next_;
  std::vector<logging::Attr> attrs_;
};

}  // namespace halyx::diagnosticlogs
