#include "internal/diagnosticlogs/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/diagnosticlogs/journal.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/diagnosticlogs/root.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::diagnosticlogs {

namespace {

constexpr size_t kMaxSources = 128;
constexpr int kMaxRank = 15;
constexpr size_t kMaxFormations = 128;
constexpr size_t kMaxLaunchRecordBytes = 4096;
constexpr size_t kMaxSearchBytes = 200;
constexpr size_t kMaxRequestIDBytes = 128;

struct LaunchRecord {
  int64_t createdAt = 0;
  std::string model;
  int64_t rank = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("createdAt", &LaunchRecord::createdAt),
                           jsonx::field("model", &LaunchRecord::model), jsonx::field("rank", &LaunchRecord::rank));
  }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string rank_folder(int64_t rank) { return fmt::format("rank-{}", rank); }

std::string slot_folder(const std::string& formation) {
  return formation.empty() ? std::string("cluster") : "cluster/formations/" + formation;
}

// The launch record of the slot that holds the log file's rank folder.
std::optional<LaunchRecord> workerRecord(const Root& root, const std::string& log_path) {
  // log_path is <slot>/<rank folder>/worker.log
  size_t log_slash = log_path.rfind('/');
  if (log_slash == std::string::npos) return std::nullopt;
  size_t rank_slash = log_path.rfind('/', log_slash - 1);
  if (rank_slash == std::string::npos) return std::nullopt;
  std::string path = log_path.substr(0, rank_slash) + "/worker.json";
  auto st = root.safe_stat(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto fd = root.open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  Fd guard(*fd);
  auto buf = fileio::read_fd(guard.get(), path, kMaxLaunchRecordBytes);
  if (!buf) return std::nullopt;
  auto rec = jsonx::decode<LaunchRecord>(*buf);
  if (!rec) return std::nullopt;
  return *rec;
}

std::string source_path(const Source& s) {
  if (s.Kind == "runtime") return std::string(s.ID == "runtime.previous" ? kPreviousJournalFile : kJournalFile);
  return slot_folder(s.FormationID) + "/" + rank_folder(s.Rank.value_or(0)) + "/worker.log";
}

void scan_slot(const Root& root, const std::string& folder, const std::string& formation, std::vector<Source>& out) {
  for (int rank = 0; rank <= kMaxRank && out.size() < kMaxSources; ++rank) {
    std::string path = folder + "/" + rank_folder(rank) + "/worker.log";
    auto st = root.safe_stat(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    Source s;
    s.ID = fmt::format("worker:{}:{}", formation, rank);
    s.Kind = "worker";
    s.FormationID = formation;
    s.Rank = rank;
    s.State = "available";
    if (auto rec = workerRecord(root, path); rec && rec->rank == rank && RE2::FullMatch(rec->model, modelPattern()))
      s.Model = rec->model;
    out.push_back(std::move(s));
  }
}

std::string generation_of(std::string_view identity) {
  auto digest = hashing::sha256(identity);
  return hashing::hex(std::span(digest).first(8));
}

struct CursorText {
  std::string generation;
  int64_t offset = 0;
};

std::optional<CursorText> parse_cursor(const std::string& text) {
  if (!RE2::FullMatch(text, cursorPattern())) return std::nullopt;
  size_t colon = text.find(':');
  CursorText c;
  c.generation = text.substr(0, colon);
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, c.offset);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return c;
}

// One line (line feed included) to one safe entry.
std::optional<Entry> parseLine(std::string_view line, std::string_view kind) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  std::string_view content = line;
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (kind != "runtime") {
    auto [e, ok] = SafeEntry(content, nullptr);
    if (!ok) return std::nullopt;
    return e;
  }
  auto stored = jsonx::decode<Entry>(content);
  if (!stored) return std::nullopt;
  auto [e, ok] = entryForCode(stored->Code, &stored->Fields);
  if (!ok) return std::nullopt;
  if (RE2::FullMatch(stored->RequestID, requestIDPattern())) e.RequestID = stored->RequestID;
  if (auto t = timex::parse_rfc3339(stored->Time)) e.Time = timex::format_rfc3339nano(*t);
  return e;
}

bool keep_entry(const Query& q, const Entry& e, const std::string& lower_search) {
  if (!q.RequestID.empty() && e.RequestID != q.RequestID) return false;
  if (!q.Level.empty() && e.Level != q.Level) return false;
  if (q.EventType == "gateway" && e.Code != "GATEWAY_REQUEST") return false;
  if (q.EventType == "operational" && e.Code == "GATEWAY_REQUEST") return false;
  if (!q.Search.empty() && textfmt::lower_for_match(e.Code + " " + e.Message).find(lower_search) == std::string::npos)
    return false;
  if (!q.From.is_zero() || !q.To.is_zero()) {
    if (e.Time.empty()) return false;
    auto t = timex::parse_rfc3339(e.Time);
    if (!t) return false;
    if (!q.From.is_zero() && t->before(q.From)) return false;
    if (!q.To.is_zero() && !t->before(q.To)) return false;
  }
  return true;
}

bool valid_source(const Source& s) {
  if (s.State != "available" && s.State != "unavailable") return false;
  if (s.Kind == "runtime") {
    if (s.ID != "runtime" && s.ID != "runtime.previous") return false;
    if (!s.FormationID.empty() || s.Rank.has_value()) return false;
  } else if (s.Kind == "worker") {
    if (!s.Rank || *s.Rank < 0 || *s.Rank > kMaxRank) return false;
    if (!s.FormationID.empty() && !RE2::FullMatch(s.FormationID, formationPattern())) return false;
    if (s.ID != fmt::format("worker:{}:{}", s.FormationID, *s.Rank)) return false;
  } else {
    return false;
  }
  if (!s.RuntimeVersion.empty() && !RE2::FullMatch(s.RuntimeVersion, tokenPattern())) return false;
  if (!s.InstalledEngineVersion.empty() && !RE2::FullMatch(s.InstalledEngineVersion, tokenPattern())) return false;
  if (!s.Model.empty() && !RE2::FullMatch(s.Model, modelPattern())) return false;
  return true;
}

}  // namespace

std::vector<Source> Discover(const std::string& directory) {
  std::vector<Source> out;
  out.push_back(Source{.ID = "runtime", .Kind = "runtime", .State = "unavailable"});
  auto root = Root::open(directory);
  if (!root) return out;
  if (auto st = root->safe_stat(kJournalFile); st && S_ISREG(st->st_mode)) out[0].State = "available";
  if (auto st = root->safe_stat(kPreviousJournalFile); st && S_ISREG(st->st_mode))
    out.push_back(Source{.ID = "runtime.previous", .Kind = "runtime", .State = "available"});
  scan_slot(*root, "cluster", "", out);
  if (root->safe_stat("cluster/formations")) {
    for (const auto& ent : root->list("cluster/formations", kMaxFormations)) {
      if (!ent.is_dir || !RE2::FullMatch(ent.name, formationPattern())) continue;
      scan_slot(*root, "cluster/formations/" + ent.name, ent.name, out);
    }
  }
  return out;
}

errs::Result<Page> Read(const std::string& directory, const Query& q) {
  Page page;
  page.Correlation = "source";

  if (q.Search.size() > kMaxSearchBytes || q.RequestID.size() > kMaxRequestIDBytes) return errs::fail(ErrQuery);
  if (!q.Cursor.empty() && !q.Before.empty()) return errs::fail(ErrQuery);
  if (!q.From.is_zero() && !q.To.is_zero() && !q.To.after(q.From)) return errs::fail(ErrQuery);
  if (!q.RequestID.empty() && !RE2::FullMatch(q.RequestID, requestIDPattern())) return errs::fail(ErrQuery);
  if (!q.Level.empty() && q.Level != "info" && q.Level != "error") return errs::fail(ErrQuery);
  if (!q.EventType.empty() && q.EventType != "operational" && q.EventType != "gateway") return errs::fail(ErrQuery);

  std::optional<Source> found;
  for (auto& s : Discover(directory))
    if (s.ID == q.Source) {
      found = std::move(s);
      break;
    }
  if (!found) return errs::fail(errs::from_errno(ENOENT, fmt::format("log source {}", textfmt::quote(q.Source))));
  page.Source = *found;
  if (page.Source.State != "available") return page;
  if (!q.RequestID.empty()) page.Correlation = "request";
  if (page.Source.Kind == "worker") page.Correlation = "unavailable";

  auto root = Root::open(directory);
  if (!root) return errs::fail(root.error());
  std::string path = source_path(page.Source);
  auto looked = root->safe_stat(path);
  if (!looked) return errs::fail(looked.error());
  auto fd = root->open_file(path, O_RDONLY);
  if (!fd) return errs::fail(fd.error());
  Fd file(*fd);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || st.st_dev != looked->st_dev || st.st_ino != looked->st_ino ||
      !S_ISREG(st.st_mode))
    return errs::fail(errs::from_errno(EACCES, fmt::format("open {}", path)));

  std::string identity = fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  if (page.Source.Kind == "worker")
    if (auto rec = workerRecord(*root, path)) identity += fmt::format(":{}", rec->createdAt);
  const std::string generation = generation_of(identity);
  const int64_t size = st.st_size;
  const int64_t latest_start = std::max<int64_t>(size - MaxReadBytes, 0);

  const bool forward = !q.Cursor.empty();
  const std::string& cursor_text = forward ? q.Cursor : q.Before;
  bool cursor_refused = false;
  int64_t offset = 0;
  if (!cursor_text.empty()) {
    auto c = parse_cursor(cursor_text);
    if (!c) {
      cursor_refused = true;
    } else if (c->generation == generation && c->offset <= size) {
      offset = c->offset;
    } else {
      page.Gap = true;
      offset = latest_start;
    }
  }
  if (cursor_refused) return errs::fail(ErrQuery);

  int64_t start = 0, end = 0;
  if (forward) {
    start = offset;
    end = std::min(start + MaxReadBytes, size);
  } else if (!q.Before.empty()) {
    end = page.Gap ? size : offset;
    start = std::max<int64_t>(end - MaxReadBytes, 0);
  } else {
    end = size;
    start = latest_start;
  }

  // The window plus the byte before it, which tells whether it starts a line.
  int64_t read_from = start > 0 ? start - 1 : 0;
  std::string buf(static_cast<size_t>(end - read_from), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(file.get(), buf.data() + got, buf.size() - got, read_from + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::fail(errs::from_errno(errno, fmt::format("read {}", path)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  bool has_before_byte = start > 0 && !buf.empty();
  std::string_view window(buf);
  if (start > 0) window = window.empty() ? window : window.substr(1);
  end = start + static_cast<int64_t>(window.size());

  // Front: start at a line start.
  size_t first = 0;
  if (start > 0 && !(has_before_byte && buf[0] == '\n')) {
    size_t lf = window.find('\n');
    if (lf == std::string_view::npos) {
      page.Gap = true;
      first = window.size();
    } else {
      first = lf + 1;
    }
  }
  // Back: a line still being written is left for a later read.
  size_t body_end = first;
  size_t last = window.rfind('\n');
  if (last != std::string_view::npos && last >= first) {
    body_end = last + 1;
  } else if (static_cast<int64_t>(window.size() - first) == MaxReadBytes) {
    page.Gap = true;
    page.Omitted++;
    first = window.size();
    body_end = first;
  }

  const std::string lower_search = textfmt::lower_for_match(q.Search);
  std::vector<int64_t> starts;
  int64_t current = start + static_cast<int64_t>(first);
  size_t pos = first;
  while (pos < body_end) {
    size_t lf = window.find('\n', pos);
    size_t line_end = lf + 1;
    std::string_view line = window.substr(pos, line_end - pos);
    int64_t next = current + static_cast<int64_t>(line.size());
    if (line.size() > 1) {
      auto e = parseLine(line, page.Source.Kind);
      if (!e) {
        page.Omitted++;
      } else {
        e->ID = fmt::format("{}:{}", generation, next);
        if (keep_entry(q, *e, lower_search)) {
          starts.push_back(current);
          page.Data.push_back(std::move(*e));
          if (forward && page.Data.size() >= MaxEntries) {
            current = next;
            break;
          }
        }
      }
    }
    current = next;
    pos = line_end;
  }

  int64_t first_start = start + static_cast<int64_t>(first);
  if (page.Data.size() > MaxEntries) {
    size_t drop = page.Data.size() - MaxEntries;
    page.Data.erase(page.Data.begin(), page.Data.begin() + static_cast<std::ptrdiff_t>(drop));
    first_start = starts[drop];
  }
  page.Cursor = fmt::format("{}:{}", generation, current);
  int64_t earlier = first_start == end ? start : first_start;
  if (earlier > 0) {
    page.Earlier = fmt::format("{}:{}", generation, earlier);
    if (!forward) page.Gap = true;
  }
  return page;
}

errs::Result<std::vector<Source>> CleanSources(const std::vector<Source>& sources) {
  if (sources.empty() || sources.size() > kMaxSources) return errs::fail(ErrQuery);
  for (const auto& s : sources)
    if (!valid_source(s)) return errs::fail(ErrQuery);
  return sources;
}

errs::Result<Page> CleanPage(const Page& received) {
  if (!valid_source(received.Source)) return errs::fail(ErrQuery);
  if (received.Data.size() > MaxEntries) return errs::fail(ErrQuery);
  if (!received.Cursor.empty() && !RE2::FullMatch(received.Cursor, cursorPattern())) return errs::fail(ErrQuery);
  if (!received.Earlier.empty() && !RE2::FullMatch(received.Earlier, cursorPattern())) return errs::fail(ErrQuery);
  Page page;
  page.Source = received.Source;
  page.Cursor = received.Cursor;
  page.Earlier = received.Earlier;
  page.Gap = received.Gap;
  page.Omitted = std::max<int64_t>(received.Omitted, 0);
  page.Correlation = "unavailable";
  if (received.Source.Kind == "runtime" && (received.Correlation == "source" || received.Correlation == "request"))
    page.Correlation = received.Correlation;
  for (const auto& e : received.Data) {
    if (!RE2::FullMatch(e.ID, cursorPattern())) return errs::fail(ErrQuery);
    auto line = encode_entry(e);
    std::optional<Entry> rebuilt;
    if (line) rebuilt = parseLine(*line, "runtime");
    if (!rebuilt) {
      page.Omitted++;
      continue;
    }
    rebuilt->ID = e.ID;
    page.Data.push_back(std::move(*rebuilt));
  }
  return page;
}

}  // namespace halyx::diagnosticlogs
