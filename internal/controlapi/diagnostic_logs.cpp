// Diagnostic log routes: the log sources and pages of this machine, and of
// cluster members through a bounded relay whose replies are rebuilt by the
// journal's own cleaning rules before they are passed on.
#include "internal/diagnosticlogs/reader.h"
#include "internal/controlapi/control_api.h"
#include "internal/httpapi/envelope.h"
#include "internal/controlapi/job_metadata.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::controlapi {

namespace controllogs {

namespace json = boost::json;

inline constexpr size_t kMemberBodyLimit = 524288;
inline constexpr size_t kMemberErrorBodyLimit = 16384;
inline constexpr auto kMemberRelayDeadline = std::chrono::seconds(5);

struct SourceList {
  std::string Object = "list";
  std::vector<diagnosticlogs::Source> Data;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &SourceList::Object), jsonx::field("data", &SourceList::Data));
  }
};

struct MemberSources {
  std::vector<diagnosticlogs::Source> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &MemberSources::Data)); }
};

struct MemberErrorCode {
  std::string Code;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("code", &MemberErrorCode::Code)); }
};
struct MemberError {
  MemberErrorCode Error;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("error", &MemberError::Error)); }
};

// "^[A-Za-z0-9_-]{8,128}$"
bool valid_controller_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_not_exist(const errs::Error& err) { return errs::has_errno(err, ENOENT) || errs::has_errno(err, ENOTDIR); }

// The runtime version of the installed MLX engine; empty when unknown.
std::string installed_engine_version(const ControlDeps& deps, const ctx::Context& c) {
  if (!deps.Store) return {};
  auto mlx = deps.Store->FindService(c, "mlx");
  if (!mlx || !*mlx) return {};
  auto state = runtimes::RuntimeInstallStateFromMetadata((*mlx)->Metadata);
  return state ? state->RuntimeVersion : std::string();
}

// Stamps the service's version, and the installed MLX engine version on
// worker sources; a stamp that fails the source rule is dropped. engine
// keeps the engine version once read, so one reply reads it at most once.
diagnosticlogs::Source stamp_source(const ControlDeps& deps, const ctx::Context& c, diagnosticlogs::Source src,
                                    std::optional<std::string>& engine) {
  src.RuntimeVersion = deps.Version.empty() ? std::string(version::Version()) : deps.Version;
  if (src.Kind == "worker") {
    if (!engine) engine = installed_engine_version(deps, c);
    src.InstalledEngineVersion = *engine;
  }
  if (!diagnosticlogs::CleanSources({src})) {
    src.RuntimeVersion.clear();
    src.InstalledEngineVersion.clear();
  }
  return src;
}

}  // namespace controllogs

void ControlAPI::getDiagnosticLogSources(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  http::Values query = r.query();
  if (!query.get("memberId").empty()) {
    proxyDiagnosticLogs(w, r, true, std::move(query));
    return;
  }
  serveDiagnosticLogs(w, r, true, query);
}

void ControlAPI::getDiagnosticLogEntries(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  http::Values query = r.query();
  if (!query.get("memberId").empty()) {
    proxyDiagnosticLogs(w, r, false, std::move(query));
    return;
  }
  serveDiagnosticLogs(w, r, false, query);
}

// Steps 3 and 4 of serving: local sources or one local page.
void ControlAPI::serveDiagnosticLogs(http::ResponseWriter& w, http::Request& r, bool sources,
                                     const http::Values& query) {
  using namespace controllogs;
  if (sources) {
    SourceList list;
    std::optional<std::string> engine;
    for (auto& s : diagnosticlogs::Discover(deps_.RuntimeDir)) {
      list.Data.push_back(stamp_source(deps_, r.context, std::move(s), engine));
    }
    httpapi::writeJSON(w, 200, list);
    return;
  }
  diagnosticlogs::Query q;
  q.Source = query.get("source");
  if (q.Source.empty()) q.Source = "runtime";
  q.Cursor = query.get("cursor");
  q.Before = query.get("before");
  q.Search = query.get("search");
  q.RequestID = query.get("requestId");
  q.Level = query.get("level");
  q.EventType = query.get("eventType");
  for (auto [name, dst] : {std::pair{"from", &q.From}, std::pair{"to", &q.To}}) {
    std::string v = query.get(name);
    if (v.empty()) continue;
    auto t = timex::parse_rfc3339(v);
    if (!t) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Log time filters must use RFC3339 timestamps.");
      return;
    }
    *dst = *t;
  }
  auto page = diagnosticlogs::Read(deps_.RuntimeDir, q);
  if (!page) {
    if (errs::is(page.error(), diagnosticlogs::ErrQuery)) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Log filters or cursor are invalid.");
    } else if (is_not_exist(page.error())) {
      httpapi::writeAPIError(w, &r, 404, "LOG_SOURCE_UNAVAILABLE",
                    "This log source is no longer available. Refresh the sources.");
    } else {
      httpapi::writeAPIError(w, &r, 503, "LOG_SOURCE_UNAVAILABLE", "This log source could not be read.");
    }
    return;
  }
  std::optional<std::string> engine;
  page->Source = stamp_source(deps_, r.context, std::move(page->Source), engine);
  httpapi::writeJSON(w, 200, *page);
}

void ControlAPI::proxyDiagnosticLogs(http::ResponseWriter& w, http::Request& r, bool sources, http::Values query) {
  using namespace controllogs;
  if (!deps_.Cluster) {
    httpapi::writeAPIError(w, &r, 503, "LOG_MEMBER_UNAVAILABLE", "Cluster member diagnostics are unavailable.");
    return;
  }
  auto endpoint = deps_.Cluster->NetworkEndpoint(query.get("memberId"));
  if (!endpoint) {
    httpapi::writeAPIError(w, &r, 404, "LOG_MEMBER_UNAVAILABLE", "This cluster member is not available.");
    return;
  }
  query.del("memberId");
  if (endpoint->second) {
    serveDiagnosticLogs(w, r, sources, query);
    return;
  }
  const MemberEndpoint& member = endpoint->first;
  query.set("action", sources ? "sources" : "entries");
  std::string base = member.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || !base.starts_with("http")) {
    httpapi::writeAPIError(w, &r, 503, "LOG_MEMBER_UNAVAILABLE", "Cluster member diagnostics are unavailable.");
    return;
  }
  std::string url = base + "/v1/services/cluster/cluster/worker/diagnostics?" + query.encode();
  std::vector<std::pair<std::string, std::string>> headers;
  if (!member.Token.empty()) headers.emplace_back("Authorization", "Bearer " + member.Token);
  if (!member.ControllerID.empty()) headers.emplace_back("X-Halyx-Cluster-Controller", member.ControllerID);
  if (!member.ControllerName.empty()) headers.emplace_back("X-Halyx-Cluster-Controller-Name", member.ControllerName);
  auto [c, cancel] = ctx::with_timeout(r.context, kMemberRelayDeadline);
  ctx::CancelGuard guard(cancel);
  size_t limit = kMemberBodyLimit;
  auto reply = deps_.MemberHTTP->Get(c, url, headers, limit);
  if (!reply) {
    httpapi::writeAPIError(w, &r, 503, "LOG_MEMBER_UNAVAILABLE", "The cluster member could not be reached.");
    return;
  }
  auto invalid = [&] { httpapi::writeAPIError(w, &r, 502, "LOG_MEMBER_UNAVAILABLE", "The member returned invalid diagnostics."); };
  if (reply->Status == 200) {
    if (reply->Body.size() > kMemberBodyLimit) return invalid();
    if (sources) {
      auto decoded = jsonx::decode<MemberSources>(reply->Body);
      if (!decoded || decoded->Data.size() > 128) return invalid();
      auto cleaned = diagnosticlogs::CleanSources(decoded->Data);
      if (!cleaned) return invalid();
      httpapi::writeJSON(w, 200, SourceList{"list", std::move(*cleaned)});
      return;
    }
    auto decoded = jsonx::decode<diagnosticlogs::Page>(reply->Body);
    if (!decoded || decoded->Data.size() > diagnosticlogs::MaxEntries) return invalid();
    auto cleaned = diagnosticlogs::CleanPage(*decoded);
    if (!cleaned) return invalid();
    httpapi::writeJSON(w, 200, *cleaned);
    return;
  }
  if (reply->Status == 404) {
    std::string code;
    if (reply->Body.size() <= kMemberErrorBodyLimit) {
      if (auto e = jsonx::decode<MemberError>(reply->Body)) code = e->Error.Code;
    }
    if (code == "LOG_SOURCE_UNAVAILABLE") {
      httpapi::writeAPIError(w, &r, 404, "LOG_SOURCE_UNAVAILABLE",
                    "This log source is no longer available. Refresh the sources.");
    } else {
      httpapi::writeAPIError(w, &r, 503, "LOGS_UNSUPPORTED", "The member could not provide logs. It may need a Runtime update.");
    }
    return;
  }
  httpapi::writeAPIError(w, &r, 503, "LOG_MEMBER_UNAVAILABLE", "The member could not provide logs. It may need a Runtime update.");
}

void ControlAPI::getClusterWorkerDiagnostics(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.path_value("id");
  if (!validProviderID(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Service ID must use letters, numbers, dots, underscores, or hyphens.",
                  boost::json::object{{"serviceId", id}});
    return;
  }
  std::optional<RuntimeDescriptor> entry;
  if (deps_.Catalogue) entry = deps_.Catalogue->Find(id);
  if (!entry || !entry->Cluster) {
    httpapi::writeAPIError(w, &r, 404, "SERVICE_NOT_FOUND", "Service is not a distributed cluster.",
                  boost::json::object{{"serviceId", id}});
    return;
  }
  std::string controller(textfmt::trim_space(r.header.get("X-Halyx-Cluster-Controller")));
  if (controllogs::valid_controller_id(controller)) {
    errs::Result<std::optional<std::string>> member_of = std::optional<std::string>();
    if (deps_.Membership) member_of = deps_.Membership->ControllerID();
    if (!member_of) {
      httpapi::writeAPIError(w, &r, 503, "LOG_MEMBER_UNAVAILABLE", "Cluster membership could not be checked.");
      return;
    }
    if (*member_of && **member_of != controller) {
      httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "This controller cannot read this member's diagnostics.");
      return;
    }
  }
  http::Values query = r.query();
  if (!query.get("memberId").empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Nested member requests are not supported.");
    return;
  }
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  serveDiagnosticLogs(w, r, query.get("action") == "sources", query);
}

}  // namespace halyx::controlapi
