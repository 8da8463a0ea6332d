// Job routes: read, cancel, stream, clear, and the filtered, paged list.
// Every job leaves in its public form.
#include <algorithm>
#include <charconv>

#include "internal/actionjobs/audit.h"
#include "internal/controlapi/control_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/server.h"
#include "internal/jobs/jobs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::controlapi {

namespace controljobs {

namespace json = boost::json;

inline const errs::Error& errJobFinishedDuringCancel = errs::sentinel("job finished during cancellation");

// "^job-[A-Za-z0-9_-]{1,128}$"
bool valid_job_id(std::string_view id) {
  if (!id.starts_with("job-")) return false;
  std::string_view rest = id.substr(4);
  if (rest.empty() || rest.size() > 128) return false;
  for (char c : rest) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::value id_details(std::string_view key, std::string_view id) {
  json::object o;
  o[key] = json::string(id);
  return o;
}

// The lookup shared by the routes with {id}: the job, or the reply written.
std::optional<domain::Job> lookup_job(store::Store& st, http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  if (!valid_job_id(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Job ID is invalid.", id_details("jobId", id));
    return std::nullopt;
  }
  auto found = st.FindJob(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load job.");
    return std::nullopt;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "JOB_NOT_FOUND", "Job was not found.", id_details("jobId", id));
    return std::nullopt;
  }
  return std::move(**found);
}

json::value state_details(std::string_view id, std::string_view state) {
  json::object o;
  o["jobId"] = json::string(id);
  o["state"] = json::string(state);
  return o;
}

// The job in public form as one line of JSON with sorted map keys.
std::string marshal_job_event(const domain::Job& job) { return jsonx::encode(publicJob(job)); }

errs::Status write_raw_job_event(http::ResponseWriter& w, std::string_view data) {
  if (auto st = w.write("event: job\n"); !st) return st;
  if (auto st = w.write("data: "); !st) return st;
  std::string payload(data);
  payload += "\n\n";
  if (auto st = w.write(payload); !st) return st;
  return w.flush();
}

// The comma-separated entries, trimmed, empty ones dropped.
std::vector<std::string> comma_values(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = textfmt::trim_space(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> job_kind_list(std::string_view text) {
  auto kinds = comma_values(text);
  if (kinds.size() > 64) return std::nullopt;
  for (const auto& k : kinds) {
    if (k.size() > 128) return std::nullopt;
  }
  return kinds;
}

struct JobData {
  std::vector<domain::Job> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &JobData::Data)); }
};

struct JobListPage {
  std::string Object = "list";
  std::vector<domain::Job> Data;
  // Only for paged requests; null on the last page.
  std::optional<std::optional<std::string>> NextCursor;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &JobListPage::Object), jsonx::field("data", &JobListPage::Data),
                           jsonx::field("nextCursor", &JobListPage::NextCursor, jsonx::omitempty));
  }
};

bool contains_text(std::string_view haystack, std::string_view needle) {
  return textfmt::ascii_lower(haystack).find(needle) != std::string::npos;
}

}  // namespace controljobs

// The search predicate: the label kinds, then the public form only.
bool jobMatchesText(const domain::Job& job, const std::string& q, const std::vector<std::string>& label_kinds) {
  using controljobs::contains_text;
  for (const auto& k : label_kinds) {
    if (job.Kind == k) return true;
  }
  if (contains_text(job.ID, q) || contains_text(job.Kind, q) || contains_text(job.State, q)) return true;
  auto meta = publicJobMetadata(job.Metadata);
  if (!meta) return false;
  for (const auto& kv : *meta) {
    const auto& v = kv.value();
    if (v.is_string()) {
      if (contains_text(std::string_view(v.get_string().data(), v.get_string().size()), q)) return true;
    } else if (v.is_array()) {
      for (const auto& e : v.get_array()) {
        if (e.is_string() && !e.get_string().empty() &&
            contains_text(std::string_view(e.get_string().data(), e.get_string().size()), q)) {
          return true;
        }
      }
    }
  }
  return false;
}

// Parses the job list query; the name of the refused parameter on failure.
std::expected<store::JobQuery, std::string> parseJobQuery(const http::Values& values, bool paged) {
  using controljobs::comma_values;
  store::JobQuery q;
  q.Limit = paged ? 0 : -1;
  if (std::string limit = values.get("limit"); !limit.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    if (ec != std::errc() || p != limit.data() + limit.size() || n < 1 || n > 200) return std::unexpected("limit");
    q.Limit = n;
  }
  q.Cursor = values.get("cursor");
  for (auto& s : comma_values(values.get("state"))) {
    bool ok = false;
    for (auto known : {domain::JobStateQueued, domain::JobStateRunning, domain::JobStateSucceeded,
                       domain::JobStateFailed, domain::JobStateCancelled}) {
      ok = ok || s == known;
    }
    if (!ok) return std::unexpected("state");
    q.States.push_back(std::move(s));
  }
  auto kinds = controljobs::job_kind_list(values.get("kind"));
  if (!kinds) return std::unexpected("kind");
  q.Kinds = std::move(*kinds);
  std::string search = textfmt::ascii_lower(textfmt::trim_space(values.get("q")));
  if (search.size() > 200) return std::unexpected("q");
  auto label_kinds = controljobs::job_kind_list(values.get("qKinds"));
  if (!label_kinds) return std::unexpected("qKinds");
  if (!search.empty()) {
    q.Match = [search, labels = std::move(*label_kinds)](const domain::Job& job) {
      return jobMatchesText(job, search, labels);
    };
  }
  return q;
}

ControlAPI::ControlAPI(httpapi::Server& server, ControlDeps deps) : server_(server), deps_(std::move(deps)) {
  if (deps_.JobEventInterval <= std::chrono::nanoseconds::zero()) deps_.JobEventInterval = std::chrono::milliseconds(500);
  if (!deps_.Clock) deps_.Clock = timex::system_clock();
  if (!deps_.MemberHTTP) deps_.MemberHTTP = NewHTTPMemberClient();
  if (!deps_.PendingCredentials && deps_.Vault) {
    deps_.PendingCredentials = std::make_shared<credentials::PendingChanges>(deps_.Vault);
  }
}

void ControlAPI::getJob(http::ResponseWriter& w, http::Request& r) {
  auto job = controljobs::lookup_job(*deps_.Store, w, r);
  if (!job) return;
  httpapi::writeJSON(w, 200, publicJob(*job));
}

void ControlAPI::cancelJob(http::ResponseWriter& w, http::Request& r) {
  auto job = controljobs::lookup_job(*deps_.Store, w, r);
  if (!job) return;
  if (const auto* c = job->Metadata.if_contains("cancellable"); c && c->is_bool() && !c->get_bool()) {
    httpapi::writeAPIError(w, &r, 409, "JOB_NOT_CANCELLABLE", "Finish or dismiss network approval on the Mac.");
    return;
  }
  if (job->State == domain::JobStateCancelled) {
    httpapi::writeJSON(w, 200, publicJob(*job));
    return;
  }
  if (job->State != domain::JobStateQueued && job->State != domain::JobStateRunning) {
    httpapi::writeAPIError(w, &r, 409, "JOB_NOT_CANCELLABLE", "Job is already finished and cannot be cancelled.",
                  controljobs::state_details(job->ID, job->State));
    return;
  }
  domain::Job cancelled = jobs::MarkCancelled(*job, deps_.Clock->now());
  auto st = server_.writeWithAuditEvent(
      r, "job.cancelled", domain::AuditResourceJob, job->ID, actionjobs::JobAuditMetadata(cancelled),
      [&cancelled](const ctx::Context& c, store::Writer& tx) -> errs::Status {
        if (auto* active = dynamic_cast<store::ActiveJobUpdater*>(&tx)) {
          auto changed = active->PutActiveJob(c, cancelled);
          if (!changed) return errs::fail(changed.error());
          if (!*changed) return errs::fail(controljobs::errJobFinishedDuringCancel);
          return {};
        }
        return tx.PutJob(c, cancelled);
      });
  if (!st) {
    if (errs::is(st.error(), controljobs::errJobFinishedDuringCancel)) {
      httpapi::writeAPIError(w, &r, 409, "JOB_NOT_CANCELLABLE", "Job is already finished and cannot be cancelled.");
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to cancel job.");
    }
    return;
  }
  if (deps_.Jobs) (void)deps_.Jobs->CancelJob(job->ID);
  httpapi::writeJSON(w, 200, publicJob(cancelled));
}

void ControlAPI::clearJob(http::ResponseWriter& w, http::Request& r) {
  auto job = controljobs::lookup_job(*deps_.Store, w, r);
  if (!job) return;
  if (!jobs::IsTerminal(job->State)) {
    httpapi::writeAPIError(w, &r, 409, "JOB_NOT_CLEARABLE", "Job is still active and cannot be cleared.",
                  controljobs::state_details(job->ID, job->State));
    return;
  }
  int64_t deleted = 0;
  auto st = server_.writeWithAuditEvent(r, "job.cleared", domain::AuditResourceJob, job->ID,
                                        actionjobs::JobAuditMetadata(*job),
                                        [&](const ctx::Context& c, store::Writer& tx) -> errs::Status {
                                          auto n = tx.DeleteTerminalJob(c, job->ID);
                                          if (!n) return errs::fail(n.error());
                                          deleted = *n;
                                          return {};
                                        });
  if (!st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to clear job.");
    return;
  }
  httpapi::writeJSON(w, 200, boost::json::object{{"deleted", deleted}});
}

void ControlAPI::clearJobs(http::ResponseWriter& w, http::Request& r) {
  int64_t deleted = 0;
  auto st = server_.writeWithAuditEvent(r, "job.cleared", domain::AuditResourceJob, "terminal",
                                        boost::json::object{{"scope", "terminal"}},
                                        [&](const ctx::Context& c, store::Writer& tx) -> errs::Status {
                                          auto n = tx.DeleteTerminalJobs(c);
                                          if (!n) return errs::fail(n.error());
                                          deleted = *n;
                                          return {};
                                        });
  if (!st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to clear jobs.");
    return;
  }
  httpapi::writeJSON(w, 200, boost::json::object{{"deleted", deleted}});
}

void ControlAPI::streamJobEvents(http::ResponseWriter& w, http::Request& r) {
  auto job = controljobs::lookup_job(*deps_.Store, w, r);
  if (!job) return;
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  std::string last = controljobs::marshal_job_event(*job);
  if (!controljobs::write_raw_job_event(w, last)) return;
  if (jobs::IsTerminal(job->State)) return;
  const std::string id = job->ID;
  // Ticks keep their pace from the start rather than from the end of a read.
  auto next = ctx::Clock::now();
  for (;;) {
    next += std::chrono::duration_cast<ctx::Clock::duration>(deps_.JobEventInterval);
    if (r.context.wait_until(next)) return;
    auto found = deps_.Store->FindJob(r.context, id);
    if (!found || !*found) return;
    std::string event = controljobs::marshal_job_event(**found);
    if (event != last) {
      if (!controljobs::write_raw_job_event(w, event)) return;
      last = std::move(event);
    }
    if (jobs::IsTerminal((*found)->State)) return;
  }
}

void ControlAPI::listJobs(http::ResponseWriter& w, http::Request& r) {
  http::Values values = r.query();
  if (values.empty()) {
    auto all = deps_.Store->ListJobs(r.context);
    if (!all) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list jobs.");
      return;
    }
    httpapi::writeJSON(w, 200, controljobs::JobData{publicJobs(*all)});
    return;
  }
  bool paged = values.has("limit") || values.has("cursor");
  auto query = parseJobQuery(values, paged);
  if (!query) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Job list query is invalid.",
                  boost::json::object{{"field", query.error()}});
    return;
  }
  errs::Result<store::JobPage> page = errs::fail("unset");
  if (auto* querier = dynamic_cast<store::JobQuerier*>(deps_.Store.get())) {
    page = querier->QueryJobs(r.context, *query);
  } else {
    auto all = deps_.Store->ListJobs(r.context);
    if (!all) {
      page = errs::fail(all.error());
    } else {
      page = store::PageJobs(*all, *query);
    }
  }
  if (!page) {
    if (errs::is(page.error(), store::ErrJobCursor)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Job list cursor is invalid.",
                    boost::json::object{{"field", "cursor"}});
    } else {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list jobs.");
    }
    return;
  }
  controljobs::JobListPage out;
  out.Data = publicJobs(page->Jobs);
  if (paged) {
    out.NextCursor.emplace();
    if (!page->NextCursor.empty()) *out.NextCursor = page->NextCursor;
  }
  httpapi::writeJSON(w, 200, out);
}

}  // namespace halyx::controlapi
