// Jobs newest first in pages, with an opaque cursor, and the pruning of the
// finished-job history.
#include <algorithm>

#include "internal/base64/base64.h"
#include "internal/store/records.h"

namespace halyx::store {

namespace {

constexpr size_t kMaxCursorLength = 256;

// Settles the page size: 0 gives the default, below 0 no limit (-1), above the
// maximum is refused.
errs::Result<int64_t> effective_limit(int64_t limit) {
  if (limit < 0) return int64_t{-1};
  if (limit == 0) return DefaultJobPageLimit;
  if (limit > MaxJobPageLimit) return errs::fail(ErrJobCursor);
  return limit;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool is_terminal(std::string_view state) {
  return std::find(std::begin(JobStatesTerminal), std::end(JobStatesTerminal), state) != std::end(JobStatesTerminal);
}

// Ends a row walk early without an error.
const errs::Error& kStopWalk = errs::sentinel("stop");

}  // namespace

std::string encodeJobCursor(const jobCursor& cursor) {
  return base64::encode(jsonx::encode(cursor), base64::Form::RawURL);
}

errs::Result<jobCursor> decodeJobCursor(std::string_view text) {
  if (text.empty()) return jobCursor{};
  if (text.size() > kMaxCursorLength) return errs::fail(ErrJobCursor);
  auto raw = base64::decode(text, base64::Form::RawURL);
  if (!raw) return errs::fail(ErrJobCursor);
  auto cursor = jsonx::decode<jobCursor>(*raw);
  if (!cursor) return errs::fail(ErrJobCursor);
  if (cursor->Row <= 0 && cursor->ID.empty()) return errs::fail(ErrJobCursor);
  return *cursor;
}

bool jobQueryMatches(const domain::Job& job, const JobQuery& query) {
  if (!query.States.empty() && !contains(query.States, job.State)) return false;
  if (!query.Kinds.empty() && !contains(query.Kinds, job.Kind)) return false;
  if (query.Match && !query.Match(job)) return false;
  return true;
}

errs::Result<JobPage> PageJobs(const std::vector<domain::Job>& newestFirst, const JobQuery& query) {
  auto limit = effective_limit(query.Limit);
  if (!limit) return errs::fail(limit.error());
  auto cursor = decodeJobCursor(query.Cursor);
  if (!cursor) return errs::fail(cursor.error());
  size_t start = 0;
  if (!cursor->ID.empty()) {
    auto it = std::find_if(newestFirst.begin(), newestFirst.end(),
                           [&](const domain::Job& j) { return j.ID == cursor->ID; });
    if (it == newestFirst.end()) return JobPage{};
    start = static_cast<size_t>(it - newestFirst.begin()) + 1;
  }
  JobPage page;
  for (size_t i = start; i < newestFirst.size(); ++i) {
    const auto& job = newestFirst[i];
    if (!jobQueryMatches(job, query)) continue;
    if (*limit >= 0 && static_cast<int64_t>(page.Jobs.size()) == *limit) {
      page.NextCursor = encodeJobCursor(jobCursor{0, page.Jobs.back().ID});
      break;
    }
    page.Jobs.push_back(job);
  }
  return page;
}

std::optional<timex::Time> jobFinishedAt(const domain::Job& job) {
  const auto* v = jsonx::find(job.Metadata, "finishedAt");
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text(v->get_string().data(), v->get_string().size());
  if (text.empty()) return std::nullopt;
  auto t = timex::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<std::string> expiredTerminalJobIDs(const std::vector<domain::Job>& newestFirst, int64_t keepLatest,
                                               timex::Time finishedAfter) {
  std::vector<std::string> out;
  int64_t seen = 0;
  for (const auto& job : newestFirst) {
    if (!is_terminal(job.State)) continue;
    if (++seen <= keepLatest) continue;
    auto finished = jobFinishedAt(job);
    if (finished && finished->after(finishedAfter)) continue;
    out.push_back(job.ID);
  }
  return out;
}

errs::Result<JobPage> SQLiteStore::QueryJobs(const ctx::Context& c, const JobQuery& query) {
  auto limit = effective_limit(query.Limit);
  if (!limit) return errs::fail(limit.error());
  auto cursor = decodeJobCursor(query.Cursor);
  if (!cursor) return errs::fail(cursor.error());
  if (!query.Cursor.empty() && cursor->Row <= 0) return errs::fail(ErrJobCursor);
  auto dbr = database();
  if (!dbr) return errs::fail(dbr.error());

  std::string sql = "SELECT rowid, id, kind, state, progress, metadata_json FROM jobs WHERE 1=1";
  std::vector<sqlite::Value> args;
  auto in_list = [&](std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    sql += fmt::format(" AND {} IN (", column);
    for (size_t i = 0; i < values.size(); ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(values[i]);
    }
    sql += ")";
  };
  in_list("state", query.States);
  in_list("kind", query.Kinds);
  if (cursor->Row > 0) {
    sql += " AND rowid < ?";
    args.emplace_back(cursor->Row);
  }
  sql += " ORDER BY rowid DESC";
  if (!query.Match && *limit >= 0) {
    sql += " LIMIT ?";
    args.emplace_back(*limit + 1);
  }

  JobPage page;
  int64_t last_row = 0;
  auto st = (*dbr)->query(c, sql, args, [&](sqlite::Row& row) -> errs::Status {
    int64_t rowid = 0;
    domain::Job job;
    std::string metadata;
    if (auto s = row.scan(rowid, job.ID, job.Kind, job.State, job.Progress, metadata); !s) return s;
    if (auto s = decodeJSON(metadata, job.Metadata); !s) return s;
    if (query.Match && !query.Match(job)) return {};
    if (*limit >= 0 && static_cast<int64_t>(page.Jobs.size()) == *limit) {
      page.NextCursor = encodeJobCursor(jobCursor{last_row, ""});
      return errs::fail(kStopWalk);
    }
    page.Jobs.push_back(std::move(job));
    last_row = rowid;
    return {};
  });
  if (!st && !errs::is(st.error(), kStopWalk)) return errs::fail(st.error());
  return page;
}

errs::Result<int64_t> SQLiteStore::PruneTerminalJobs(const ctx::Context& c, int64_t keepLatest,
                                                     timex::Time finishedAfter) {
  auto dbr = database();
  if (!dbr) return errs::fail(dbr.error());
  auto& db = **dbr;
  std::vector<domain::Job> jobs;
  auto st = db.query(c, "SELECT id, kind, state, progress, metadata_json FROM jobs WHERE state IN (?, ?, ?) "
                        "ORDER BY rowid DESC",
                     {JobStatesTerminal[0], JobStatesTerminal[1], JobStatesTerminal[2]},
                     [&](sqlite::Row& row) -> errs::Status {
                       auto j = scanJob(row);
                       if (!j) return errs::fail(j.error());
                       jobs.push_back(std::move(*j));
                       return {};
                     });
  if (!st) return errs::fail(st.error());

  auto ids = expiredTerminalJobIDs(jobs, keepLatest, finishedAfter);
  int64_t total = 0;
  for (size_t start = 0; start < ids.size(); start += terminalJobDeleteChunk) {
    size_t n = std::min(terminalJobDeleteChunk, ids.size() - start);
    std::string sql = "DELETE FROM jobs WHERE id IN (";
    std::vector<sqlite::Value> args;
    args.reserve(n + 3);
    for (size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(ids[start + i]);
    }
    sql += ") AND state IN (?, ?, ?)";
    for (auto s : JobStatesTerminal) args.emplace_back(s);
    auto r = db.exec(c, sql, args);
    if (!r) return errs::fail(with_partial_count(r.error(), total));
    total += r->rows_affected;
  }
  return total;
}

}  // namespace halyx::store
