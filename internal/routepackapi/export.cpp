// The Smart Route support export: one redacted document for diagnosing how
// the chosen route packs behave. Secrets and private values never leave:
// data-protection rule patterns and names are replaced, token ids and client
// headers outside a short list are removed, unsafe requested-model values
// are replaced. Once building starts nothing fails: a section that cannot be
// built is null or shorter and a note in "omitted" says why.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include <boost/url/parse.hpp>

#include "internal/modelcaps/rules.h"
#include "internal/modelsapi/models_api.h"
#include "internal/providers/kinds.h"

#include "internal/httpapi/envelope.h"
#include "internal/routepackapi/route_pack_api.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/smartroute/identity.h"
#include "internal/smartroute/resilient.h"
#include "internal/store/store.h"
#include "internal/telemetrystore/inference_traces.h"
#include "internal/telemetrystore/usage_queries.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::routepackapi {

namespace export_detail {

constexpr size_t maxRoutePacks = 200;
constexpr auto maxSince = std::chrono::hours(24 * 31);
constexpr int64_t defaultHistoryLimit = 1000;
constexpr int64_t maxHistoryLimit = 1000;
constexpr int64_t maxHistoryRows = 4000;
constexpr int64_t historyPageSize = 200;
constexpr int decisionLimit = 1024;
constexpr int64_t usageLimit = 500;
constexpr size_t maxRequestedModelBytes = 256;
constexpr std::string_view redacted = "[redacted]";
constexpr std::array<std::string_view, 3> clientHeaders = {"anthropic-version", "openai-beta",
                                                           "x-quav-halyx-background"};

struct HistoryInput {
  std::string Window;
  std::optional<timex::Time> Since;
  int64_t LimitPerRoute = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("window", &HistoryInput::Window, omitempty),
                           field("since", &HistoryInput::Since, omitempty),
                           field("limitPerRoute", &HistoryInput::LimitPerRoute, omitempty));
  }
};

struct IncludeInput {
  std::optional<HistoryInput> RequestHistory;
  bool DecisionStream = false, Insights = false, Models = false, RouterStatus = false, System = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using I = IncludeInput;
    return std::make_tuple(field("requestHistory", &I::RequestHistory, omitempty),
                           field("decisionStream", &I::DecisionStream, omitempty),
                           field("insights", &I::Insights, omitempty), field("models", &I::Models, omitempty),
                           field("routerStatus", &I::RouterStatus, omitempty), field("system", &I::System, omitempty));
  }
};

struct Input {
  std::vector<std::string> RoutePackSlugs;
  IncludeInput Include;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("routePackSlugs", &Input::RoutePackSlugs), field("include", &Input::Include));
  }
};

struct Build {
  std::string Version, Commit, BuildDate, Platform, Compiler;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("version", &Build::Version), field("commit", &Build::Commit),
                           field("buildDate", &Build::BuildDate), field("platform", &Build::Platform),
                           field("compiler", &Build::Compiler));
  }
};

struct Window {
  timex::Time Since, Until;
  int64_t LimitPerRoute = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("since", &Window::Since), field("until", &Window::Until),
                           field("limitPerRoute", &Window::LimitPerRoute, omitempty));
  }
};

struct Note {
  std::string Section, Code, RoutePackSlug;
  int64_t Count = 0;
  std::string Detail;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("section", &Note::Section), field("code", &Note::Code),
                           field("routePackSlug", &Note::RoutePackSlug, omitempty),
                           field("count", &Note::Count, omitempty), field("detail", &Note::Detail, omitempty));
  }
};

struct Tuning {
  std::string Object = "quav.halyx.route_tuning_status";
  std::string Slug;
  bool Enabled = false;
  int64_t Samples = 0, Capacity = 0, RetentionHours = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("object", &Tuning::Object), field("slug", &Tuning::Slug),
                           field("enabled", &Tuning::Enabled), field("samples", &Tuning::Samples),
                           field("capacity", &Tuning::Capacity), field("retentionHours", &Tuning::RetentionHours));
  }
};

struct Route {
  domain::RoutePack Pack;
  std::optional<RoutePackValidationResult> Validation;
  std::optional<Tuning> TuningStatus;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("pack", &Route::Pack), field("validation", &Route::Validation),
                           field("tuning", &Route::TuningStatus, omitempty));
  }
};

struct DecisionStream {
  routetrace::SmartRouteLiveStatus Live;
  std::vector<routetrace::RouteDecisionEvent> Decisions;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("live", &DecisionStream::Live), field("decisions", &DecisionStream::Decisions));
  }
};

struct InsightsLane {
  std::string RouteID;
  int64_t Requests = 0;
  double Share = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("routeId", &InsightsLane::RouteID), field("requests", &InsightsLane::Requests),
                           field("share", &InsightsLane::Share));
  }
};

struct InsightsPack {
  std::string RoutePackSlug;
  int64_t Requests = 0, FailedRequests = 0, FallbackRequests = 0, TotalTokens = 0;
  std::vector<InsightsLane> Lanes;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = InsightsPack;
    return std::make_tuple(field("routePackSlug", &P::RoutePackSlug), field("requests", &P::Requests),
                           field("failedRequests", &P::FailedRequests), field("fallbackRequests", &P::FallbackRequests),
                           field("totalTokens", &P::TotalTokens), field("lanes", &P::Lanes));
  }
};

struct Insights {
  timex::Time From, To;
  std::vector<InsightsPack> Packs;
  std::vector<domain::UsageRouteRow> Usage;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("from", &Insights::From), field("to", &Insights::To),
                           field("packs", &Insights::Packs), field("usage", &Insights::Usage));
  }
};

struct RouterStatus {
  SmartRouteStatus Status;
  std::string RouterModelID;
  std::string ClassifierStatus;
  int64_t WindowSeconds = 0, ClassifyP50MS = 0, ClassifyP95MS = 0, RouterUnavailableDecisions = 0;
  std::optional<domain::SmartRouteClassifierBreaker> Breaker;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = RouterStatus;
    return std::make_tuple(field("status", &R::Status), field("routerModelId", &R::RouterModelID, omitempty),
                           field("classifierStatus", &R::ClassifierStatus), field("windowSeconds", &R::WindowSeconds),
                           field("classifyP50Ms", &R::ClassifyP50MS), field("classifyP95Ms", &R::ClassifyP95MS),
                           field("routerUnavailableDecisions", &R::RouterUnavailableDecisions),
                           field("breaker", &R::Breaker));
  }
};

struct Runtime {
  std::string ID, Kind;
  bool Enabled = false, Managed = false;
  std::string State, BaseURLHost, RuntimeVersion, ReleaseVersion, Backend;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = Runtime;
    return std::make_tuple(field("id", &R::ID), field("kind", &R::Kind), field("enabled", &R::Enabled),
                           field("managed", &R::Managed), field("state", &R::State),
                           field("baseUrlHost", &R::BaseURLHost, omitempty),
                           field("runtimeVersion", &R::RuntimeVersion, omitempty),
                           field("releaseVersion", &R::ReleaseVersion, omitempty),
                           field("backend", &R::Backend, omitempty));
  }
};

struct Access {
  int64_t RoutePacks = 0, EnabledPacks = 0, SelectedPacks = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("routePacks", &Access::RoutePacks), field("enabledPacks", &Access::EnabledPacks),
                           field("selectedPacks", &Access::SelectedPacks));
  }
};

struct System {
  std::string OS, Arch, OSVersion;
  timex::Time StartedAt;
  int64_t UptimeSeconds = 0, LogicalCPUCount = 0, TotalMemoryBytes = 0;
  std::vector<Runtime> Runtimes;
  Access SmartRoutes;
  std::optional<domain::DataProtectionStatus> DataProtection;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = System;
    return std::make_tuple(field("os", &S::OS), field("arch", &S::Arch), field("osVersion", &S::OSVersion, omitempty),
                           field("startedAt", &S::StartedAt), field("uptimeSeconds", &S::UptimeSeconds),
                           field("logicalCpuCount", &S::LogicalCPUCount, omitempty),
                           field("totalMemoryBytes", &S::TotalMemoryBytes, omitempty), field("runtimes", &S::Runtimes),
                           field("smartRoutes", &S::SmartRoutes),
                           field("dataProtection", &S::DataProtection, omitempty));
  }
};

struct Capabilities {
  std::optional<bool> ImageInput, ToolUse;
  int64_t ContextTokens = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = Capabilities;
    return std::make_tuple(field("imageInput", &C::ImageInput, omitempty), field("toolUse", &C::ToolUse, omitempty),
                           field("contextTokens", &C::ContextTokens, omitempty));
  }
};

struct Target {
  std::string ID, Kind;
  std::vector<std::string> ReferencedBy;
  bool Found = false;
  std::string ResolvedModelID, Name, ProviderID, ProviderKind;
  bool IsLocal = false;
  std::optional<bool> CanLeaveMachine;
  bool Hidden = false;
  std::vector<std::string> EndpointFamilies;
  bool Available = false;
  std::string UnavailableReason;
  Capabilities Caps;
  std::vector<std::string> PoolMembers;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = Target;
    return std::make_tuple(
        field("id", &T::ID), field("kind", &T::Kind), field("referencedBy", &T::ReferencedBy),
        field("found", &T::Found), field("resolvedModelId", &T::ResolvedModelID, omitempty),
        field("name", &T::Name, omitempty), field("providerId", &T::ProviderID, omitempty),
        field("providerKind", &T::ProviderKind, omitempty), field("isLocal", &T::IsLocal),
        field("canLeaveMachine", &T::CanLeaveMachine, omitempty), field("hidden", &T::Hidden, omitempty),
        field("endpointFamilies", &T::EndpointFamilies, omitempty), field("available", &T::Available),
        field("unavailableReason", &T::UnavailableReason, omitempty), field("capabilities", &T::Caps),
        field("poolMembers", &T::PoolMembers, omitempty));
  }
};

struct Provider {
  std::string ID, Name, Kind;
  bool Enabled = false;
  std::string Locality, BaseURLHost;
  bool CredentialConfigured = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = Provider;
    return std::make_tuple(field("id", &P::ID), field("name", &P::Name), field("kind", &P::Kind),
                           field("enabled", &P::Enabled), field("locality", &P::Locality, omitempty),
                           field("baseUrlHost", &P::BaseURLHost, omitempty),
                           field("credentialConfigured", &P::CredentialConfigured));
  }
};

struct Models {
  std::vector<Target> Targets;
  std::vector<Provider> Providers;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("targets", &Models::Targets), field("providers", &Models::Providers));
  }
};

struct Document {
  std::string Object = "quav.halyx.smart_route_support_export";
  int64_t SchemaVersion = 1;
  timex::Time CreatedAt;
  Build Halyx;
  IncludeInput IncludeEcho;
  std::optional<Window> WindowUsed;
  std::vector<Route> Routes;
  std::optional<std::vector<domain::InferenceTrace>> RequestHistory;
  std::optional<DecisionStream> Decisions;
  std::optional<Insights> InsightsSection;
  std::optional<export_detail::Models> ModelsSection;
  std::optional<RouterStatus> Router;
  std::optional<System> SystemSection;
  std::vector<Note> Omitted;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using D = Document;
    return std::make_tuple(field("object", &D::Object), field("schemaVersion", &D::SchemaVersion),
                           field("createdAt", &D::CreatedAt), field("halyx", &D::Halyx),
                           field("include", &D::IncludeEcho), field("window", &D::WindowUsed),
                           field("routes", &D::Routes), field("requestHistory", &D::RequestHistory),
                           field("decisionStream", &D::Decisions), field("insights", &D::InsightsSection),
                           field("models", &D::ModelsSection), field("routerStatus", &D::Router),
                           field("system", &D::SystemSection), field("omitted", &D::Omitted));
  }
};

}  // namespace export_detail

namespace ex = export_detail;

bool smartRouteExportSafeIdentifier(std::string_view text, size_t limit) {
  if (text.empty()) return true;
  if (text.size() > limit || !textfmt::valid_utf8(text)) return false;
  for (unsigned char ch : text) {
    if (ch == ' ' || ch < 32 || ch == 127) return false;
  }
  return true;
}

std::string smartRouteExportHost(std::string_view raw) {
  std::string_view text = textfmt::trim_space(raw);
  if (text.empty()) return {};
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !u->has_authority()) return {};
  std::string host(u->encoded_host_and_port());
  return u->encoded_host().empty() ? std::string() : host;
}

std::pair<domain::RoutePack, int64_t> redactSmartRouteExportPack(domain::RoutePack pack) {
  if (!pack.DataProtection || !pack.DataProtection->Policy || pack.DataProtection->Policy->Rules.empty()) {
    return {std::move(pack), 0};
  }
  auto& rules = pack.DataProtection->Policy->Rules;
  for (auto& rule : rules) {
    rule.Pattern = std::string(ex::redacted);
    if (!rule.Name.empty()) rule.Name = std::string(ex::redacted);
  }
  return {std::move(pack), static_cast<int64_t>(rules.size())};
}

// (the trace made safe, client headers removed, requested model replaced).
std::tuple<domain::InferenceTrace, int64_t, bool> smartRouteExportTrace(domain::InferenceTrace trace) {
  trace.TokenID.clear();
  std::vector<domain::InferenceRequestHeader> kept;
  int64_t dropped = 0;
  for (auto& h : trace.ClientHeaders) {
    std::string name = textfmt::ascii_lower(h.Name);
    if (std::find(ex::clientHeaders.begin(), ex::clientHeaders.end(), name) != ex::clientHeaders.end()) {
      kept.push_back(std::move(h));
    } else {
      ++dropped;
    }
  }
  trace.ClientHeaders = std::move(kept);
  bool replaced = !smartRouteExportSafeIdentifier(trace.RequestedModel, ex::maxRequestedModelBytes);
  if (replaced) trace.RequestedModel = std::string(ex::redacted);
  return {std::move(trace), dropped, replaced};
}

namespace export_detail {

InsightsPack smartRouteExportInsightsPack(const std::string& slug, const std::vector<domain::UsageRouteRow>& rows) {
  InsightsPack out;
  out.RoutePackSlug = slug;
  std::vector<InsightsLane> lanes;
  std::map<std::string, size_t> at;
  for (const auto& row : rows) {
    out.Requests += row.Totals.Requests;
    out.FailedRequests += row.Totals.FailedRequests;
    out.FallbackRequests += row.FallbackRequests;
    out.TotalTokens += row.Totals.TotalTokens;
    auto [it, added] = at.emplace(row.RouteSelectedRouteID, lanes.size());
    if (added) lanes.push_back(InsightsLane{row.RouteSelectedRouteID, 0, 0});
    lanes[it->second].Requests += row.Totals.Requests;
  }
  for (auto& lane : lanes) {
    lane.Share = out.Requests > 0 ? static_cast<double>(lane.Requests) / static_cast<double>(out.Requests) : 0;
  }
  std::stable_sort(lanes.begin(), lanes.end(),
                   [](const InsightsLane& a, const InsightsLane& b) { return a.Requests > b.Requests; });
  out.Lanes = std::move(lanes);
  return out;
}

// One export, built section by section.
class Builder {
 public:
  Builder(RoutePackAPI& api, httpapi::Server& server, const ctx::Context& c, timex::Time now,
          std::vector<domain::RoutePack> chosen, std::optional<Window> window)
      : api_(api), server_(server), c_(c), now_(now), chosen_(std::move(chosen)), window_(window) {}

  Document build(const IncludeInput& include, const std::vector<domain::RoutePack>& all) {
    Document d;
    auto info = version::Get();
    d.CreatedAt = now_;
    d.Halyx = Build{info.Version, info.Commit, info.BuildDate, info.Platform, info.Compiler};
    d.IncludeEcho = include;
    d.WindowUsed = window_;
    d.Routes = routes();
    if (include.RequestHistory) d.RequestHistory = requestHistory();
    if (include.DecisionStream) d.Decisions = decisionStream();
    if (include.Insights) d.InsightsSection = insights();
    std::optional<RouterStatus> router;
    if (include.RouterStatus || include.Models) router = routerStatus();
    if (include.RouterStatus) d.Router = router;
    if (include.Models) d.ModelsSection = models(router ? &*router : nullptr);
    if (include.System) d.SystemSection = system(all);
    d.Omitted = std::move(notes_);
    return d;
  }

 private:
  void note(std::string section, std::string code, std::string slug = {}, int64_t count = 0, std::string detail = {}) {
    notes_.push_back(Note{std::move(section), std::move(code), std::move(slug), count, std::move(detail)});
  }

  const routetrace::SmartRouteLiveStatus* liveStatus() {
    if (live_) return &*live_;
    if (!api_.deps().Recorder) return nullptr;
    auto status = api_.smartRouteLiveStatus(c_);
    if (!status) return nullptr;
    live_ = std::move(*status);
    return &*live_;
  }

  std::vector<Route> routes() {
    std::vector<Route> out;
    auto status = api_.smartRouteStatus(c_);
    int64_t replaced = 0;
    const auto& deps = api_.deps();
    for (const auto& pack : chosen_) {
      Route route;
      if (status) {
        auto validation =
            api_.routePackValidationResultWithRouter(c_, "validate", pack, status->RouterModelStatus);
        if (validation) route.Validation = std::move(*validation);
      }
      if (!route.Validation) note("routes", "validation_failed", pack.Slug);
      if (deps.Samples) {
        Tuning t;
        t.Slug = pack.Slug;
        const auto* on = pack.Metadata.if_contains("tuningSamples");
        t.Enabled = on && on->is_bool() && on->as_bool();
        t.Samples = deps.Samples->Count(pack.Slug);
        t.Capacity = deps.Samples->Capacity();
        t.RetentionHours = std::chrono::duration_cast<std::chrono::hours>(deps.Samples->Retention()).count();
        route.TuningStatus = std::move(t);
      }
      auto [safe, n] = redactSmartRouteExportPack(api_.publicRoutePack(pack));
      route.Pack = std::move(safe);
      replaced += n;
      out.push_back(std::move(route));
    }
    if (replaced > 0) {
      note("routes", "rule_patterns_redacted", "", replaced,
           "Data Protection rule names and patterns can hold the private values they match, so they are replaced.");
    }
    return out;
  }

  // (traces newest first, truncated) or the store's error.
  errs::Result<std::pair<std::vector<domain::InferenceTrace>, bool>> packHistory(store::SQLiteStore& db,
                                                                                 const std::string& slug,
                                                                                 int64_t allowance) {
    domain::InferenceTraceFilter filter;
    filter.RoutePackSlug = slug;
    filter.RouteOnly = true;
    filter.CreatedAfter = window_->Since;
    std::vector<domain::InferenceTrace> held;
    while (static_cast<int64_t>(held.size()) < allowance + 1) {
      int64_t ask = std::min<int64_t>(allowance + 1 - static_cast<int64_t>(held.size()), historyPageSize);
      filter.Limit = ask;
      auto page = telemetrystore::ListInferenceTraces(db, c_, filter);
      if (!page) return errs::fail(page.error());
      int64_t got = static_cast<int64_t>(page->size());
      for (auto& t : *page) held.push_back(std::move(t));
      if (got < ask) break;
      filter.BeforeTime = held.back().CreatedAt;
      filter.BeforeID = held.back().RequestID;
    }
    bool truncated = static_cast<int64_t>(held.size()) > allowance;
    if (truncated) held.resize(static_cast<size_t>(allowance));
    return std::make_pair(std::move(held), truncated);
  }

  std::vector<domain::InferenceTrace> requestHistory() {
    std::vector<domain::InferenceTrace> rows;
    if (const auto& traces = server_.inferenceTrace()) {
      if (auto st = traces->Flush(c_); !st) note("requestHistory", "history_not_flushed");
    }
    auto* db = dynamic_cast<store::SQLiteStore*>(api_.deps().Store.get());
    if (!db) {
      note("requestHistory", "history_unavailable");
      return rows;
    }
    int64_t limit = window_->LimitPerRoute;
    int64_t remaining = maxHistoryRows, dropped = 0, replaced = 0;
    for (const auto& pack : chosen_) {
      int64_t allowance = std::min(remaining, limit);
      std::string code = allowance < limit ? "history_total_capped" : "history_capped";
      if (allowance == 0) {
        note("requestHistory", code, pack.Slug);
        continue;
      }
      auto history = packHistory(*db, pack.Slug, allowance);
      if (!history) {
        note("requestHistory", "history_unavailable", pack.Slug);
        continue;
      }
      if (history->second) note("requestHistory", code, pack.Slug, allowance);
      for (auto& t : history->first) {
        auto [safe, d, r] = smartRouteExportTrace(std::move(t));
        dropped += d;
        replaced += r ? 1 : 0;
        rows.push_back(std::move(safe));
      }
      remaining -= static_cast<int64_t>(history->first.size());
    }
    if (dropped > 0) note("requestHistory", "client_headers_dropped", "", dropped);
    if (replaced > 0) note("requestHistory", "requested_model_redacted", "", replaced);
    std::stable_sort(rows.begin(), rows.end(), [](const domain::InferenceTrace& a, const domain::InferenceTrace& b) {
      if (a.CreatedAt != b.CreatedAt) return b.CreatedAt < a.CreatedAt;
      return a.RequestID > b.RequestID;
    });
    return rows;
  }

  std::set<std::string, std::less<>> chosenSlugs() const {
    std::set<std::string, std::less<>> out;
    for (const auto& p : chosen_) out.insert(p.Slug);
    return out;
  }

  std::optional<DecisionStream> decisionStream() {
    const auto* live = liveStatus();
    if (!live) {
      note("decisionStream", "decisions_unavailable");
      return std::nullopt;
    }
    auto slugs = chosenSlugs();
    DecisionStream out;
    out.Live = *live;
    out.Live.RecentDecisions.clear();
    std::erase_if(out.Live.Packs, [&](const routetrace::SmartRoutePackStatus& p) { return !slugs.contains(p.Slug); });
    if (const auto& events = api_.deps().Recorder->Events()) {
      for (auto& e : routetrace::DecisionsSince(*events, timex::Time(), decisionLimit)) {
        if (slugs.contains(e.RoutePackSlug)) out.Decisions.push_back(std::move(e));
      }
    }
    return out;
  }

  Insights insights() {
    Insights out;
    out.From = window_->Since;
    out.To = window_->Until;
    auto* db = dynamic_cast<store::SQLiteStore*>(api_.deps().Store.get());
    if (!db) {
      note("insights", "usage_unavailable");
      return out;
    }
    for (const auto& pack : chosen_) {
      domain::UsageEventFilter filter;
      filter.FromDay = domain::UsageDay(window_->Since);
      filter.ToDay = domain::UsageDay(window_->Until);
      filter.FromTime = window_->Since;
      filter.RoutePackSlug = pack.Slug;
      filter.Limit = usageLimit + 1;
      auto rows = telemetrystore::UsageRoutes(*db, c_, filter);
      if (!rows) {
        note("insights", "usage_unavailable", pack.Slug);
        continue;
      }
      if (static_cast<int64_t>(rows->size()) > usageLimit) {
        rows->resize(static_cast<size_t>(usageLimit));
        note("insights", "usage_capped", pack.Slug, usageLimit);
      }
      out.Packs.push_back(smartRouteExportInsightsPack(pack.Slug, *rows));
      for (auto& row : *rows) out.Usage.push_back(std::move(row));
    }
    return out;
  }

  std::optional<RouterStatus> routerStatus() {
    auto status = api_.smartRouteStatus(c_);
    if (!status) {
      note("routerStatus", "router_status_unavailable");
      return std::nullopt;
    }
    RouterStatus out;
    out.Status = *status;
    if (!status->SelectedBackend.empty()) {
      for (const auto& spec : smartroute::BackendSpecs()) {
        if (spec.ID == status->SelectedBackend) out.RouterModelID = std::string(spec.ModelID);
      }
    }
    out.ClassifierStatus = api_.routeClassifierStatus(c_);
    if (const auto* live = liveStatus()) {
      out.WindowSeconds = live->WindowSeconds;
      out.ClassifyP50MS = live->ClassifyP50MS;
      out.ClassifyP95MS = live->ClassifyP95MS;
      out.RouterUnavailableDecisions = live->RouterUnavailableDecisions;
    }
    if (auto* resilient = dynamic_cast<smartroute::ResilientClassifier*>(api_.deps().Classifier.get())) {
      out.Breaker = resilient->BreakerState();
    }
    return out;
  }

  struct Reference {
    std::string id, kind;
    std::vector<std::string> refs;
  };

  static std::string targetKind(std::string_view id) {
    if (modelsapi::validInferencePoolModelID(id)) return "pool";
    if (modelsapi::presetModelSlug(id)) return "preset";
    return "model";
  }

  void addReference(std::vector<Reference>& refs, std::string_view raw, const std::string& label,
                    const char* kind = nullptr) {
    std::string id(textfmt::trim_space(raw));
    if (id.empty()) return;
    for (auto& ref : refs) {
      if (ref.id != id) continue;
      if (std::find(ref.refs.begin(), ref.refs.end(), label) == ref.refs.end()) ref.refs.push_back(label);
      return;
    }
    refs.push_back(Reference{id, kind ? std::string(kind) : targetKind(id), {label}});
  }

  static Capabilities capabilities(const domain::Model& m) {
    Capabilities out;
    if (auto c = modelcaps::ImageInput(m.Metadata); c.known) out.ImageInput = c.supported;
    if (auto c = modelcaps::ToolUse(m.Metadata); c.known) out.ToolUse = c.supported;
    auto whole = [](const json::object& meta, std::string_view key) -> int64_t {
      const auto* v = meta.if_contains(key);
      if (!v) return 0;
      if (v->is_int64()) return v->get_int64();
      if (v->is_uint64()) return v->get_uint64() > uint64_t(INT64_MAX) ? 0 : int64_t(v->get_uint64());
      if (v->is_double() && std::isfinite(v->get_double()) && std::abs(v->get_double()) < 9.2e18) {
        return static_cast<int64_t>(v->get_double());
      }
      return 0;
    };
    int64_t tokens = whole(m.Metadata, "maxInputTokens");
    if (tokens <= 0) tokens = std::max<int64_t>(0, whole(m.Metadata, "contextLength"));
    if (tokens == 0 && m.Compatibility && m.Compatibility->MaxContextTokens > 0) {
      tokens = m.Compatibility->MaxContextTokens;
    }
    out.ContextTokens = tokens;
    return out;
  }

  Models models(const RouterStatus* router) {
    std::vector<Reference> refs;
    for (const auto& pack : chosen_) {
      const std::string& slug = pack.Slug;
      for (const auto& lane : pack.Routes) addReference(refs, lane.TargetModelID, slug + ":routes." + lane.ID);
      addReference(refs, pack.FallbackModelID, slug + ":fallback");
      for (const auto& [family, id] : pack.EndpointFallbackModelIDs) {
        addReference(refs, id, slug + ":endpointFallback." + family);
      }
      if (pack.DataProtection && pack.DataProtection->PrivateTarget) {
        addReference(refs, pack.DataProtection->PrivateTarget->ModelID, slug + ":privateTarget");
      }
      for (const auto& rule : pack.Rules) {
        if (rule.Then.SendsToModel()) addReference(refs, rule.Then.Target, slug + ":rules." + rule.ID);
      }
      for (const auto& guard : pack.Guards) {
        addReference(refs, guard.Target, slug + ":guards." + guard.ID + ".target");
        if (guard.Then.SendsToModel()) addReference(refs, guard.Then.Target, slug + ":guards." + guard.ID);
      }
    }
    if (router && !router->RouterModelID.empty()) addReference(refs, router->RouterModelID, "router", "router");

    LiveModelIndex live;
    if (auto index = api_.routePackLiveModelIndex(c_)) {
      live = std::move(*index);
    } else {
      note("models", "target_lookup_failed", "", 0, "The live model list could not be read.");
    }
    std::map<std::string, domain::Model, std::less<>> stored;
    if (auto all = api_.deps().Store->ListModels(c_)) {
      for (auto& m : *all) stored.emplace(m.ID, std::move(m));
    }
    const auto& gatewayRouter = api_.deps().Router;

    Models out;
    std::vector<std::string> providerIDs;
    for (size_t i = 0; i < refs.size(); ++i) {
      Reference ref = refs[i];
      Target t{.ID = ref.id, .Kind = ref.kind};
      std::optional<domain::Model> model;
      if (ref.kind == "router") {
        if (auto it = stored.find(ref.id); it != stored.end()) model = it->second;
      } else if (auto resolved = api_.resolveRoutePackTargetModel(c_, ref.id); !resolved) {
        note("models", "target_lookup_failed", "", 0, ref.id);
      } else {
        model = std::move(*resolved);
      }
      if (!model) {
        t.UnavailableReason = "not_found";
      } else {
        if (auto it = live.find(model->ID); it != live.end()) model = it->second;
        t.Found = true;
        t.ResolvedModelID = model->ID;
        t.Name = model->Name;
        t.ProviderID = model->ProviderID;
        t.IsLocal = model->IsLocal;
        t.Hidden = model->Hidden;
        for (const auto& family : routePackGenerationEndpointFamilies()) {
          if (std::find(model->EndpointFamilies.begin(), model->EndpointFamilies.end(), family) !=
              model->EndpointFamilies.end()) {
            t.EndpointFamilies.push_back(family);
          }
        }
        t.Caps = capabilities(*model);
        if (!model->ProviderID.empty()) {
          if (auto p = api_.deps().Store->FindProvider(c_, model->ProviderID); p && *p) t.ProviderKind = (*p)->Kind;
        }
        if (ref.kind != "router" && gatewayRouter) t.CanLeaveMachine = gatewayRouter->TargetCanLeaveMachine(c_, ref.id);
        if (ref.kind == "router") {
          t.Available = router && router->ClassifierStatus == "ready";
          if (!t.Available && router) t.UnavailableReason = "router_" + router->ClassifierStatus;
        } else {
          const auto* synced = model->Metadata.if_contains("providerSync");
          if (synced && synced->is_bool() && synced->get_bool() && !live.contains(model->ID)) {
            t.UnavailableReason = "model_not_listed";
          } else {
            auto [available, reason] = api_.routePackTargetModelAvailability(c_, *model);
            t.Available = available;
            t.UnavailableReason = reason;
            if (available && t.EndpointFamilies.empty()) {
              t.Available = false;
              t.UnavailableReason = "no_generation_endpoint";
            }
          }
        }
      }
      if (ref.kind == "pool" && gatewayRouter) {
        if (auto pool = gatewayRouter->ResolveInferencePoolModel(c_, ref.id); pool && *pool) {
          std::string poolSlug = ref.id.substr(std::string_view("@pool/").size());
          for (const auto& target : (*pool)->Pool.Targets) {
            if (target.ModelID.empty() ||
                std::find(t.PoolMembers.begin(), t.PoolMembers.end(), target.ModelID) != t.PoolMembers.end()) {
              continue;
            }
            t.PoolMembers.push_back(target.ModelID);
            addReference(refs, target.ModelID, "pool:" + poolSlug);
          }
        }
      }
      if (!t.ProviderID.empty() &&
          std::find(providerIDs.begin(), providerIDs.end(), t.ProviderID) == providerIDs.end()) {
        providerIDs.push_back(t.ProviderID);
      }
      out.Targets.push_back(std::move(t));
    }
    // Labels added by pools later in the walk show too.
    for (size_t i = 0; i < out.Targets.size(); ++i) out.Targets[i].ReferencedBy = refs[i].refs;
    for (const auto& id : providerIDs) {
      auto p = api_.deps().Store->FindProvider(c_, id);
      if (!p || !*p) continue;
      const domain::Provider& provider = **p;
      out.Providers.push_back(Provider{.ID = provider.ID,
                                       .Name = provider.Name,
                                       .Kind = provider.Kind,
                                       .Enabled = provider.Enabled,
                                       .Locality = providers::ProviderLocality(provider),
                                       .BaseURLHost = smartRouteExportHost(provider.BaseURL),
                                       .CredentialConfigured =
                                           provider.CredentialConfigured || !provider.CredentialRef.empty()});
    }
    return out;
  }

  System system(const std::vector<domain::RoutePack>& all) {
    System out;
    out.OS = std::string(version::os_name());
    out.Arch = std::string(version::arch_name());
    out.StartedAt = server_.startedAt();
    out.UptimeSeconds = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now_ - out.StartedAt).count());
    const auto& deps = api_.deps();
    if (deps.HostFacts) {
      auto facts = deps.HostFacts(c_);
      out.OSVersion = facts.OSVersion;
      out.LogicalCPUCount = facts.LogicalCPUCount;
      out.TotalMemoryBytes = facts.TotalMemoryBytes;
    }
    if (auto services = deps.Store->ListServices(c_)) {
      auto merged = runtimes::MergeServices(*services);
      if (deps.Prober) merged = deps.Prober->ProbeServices(c_, merged);
      for (const auto& s : merged) {
        Runtime rt{.ID = s.ID, .Kind = s.Kind, .Enabled = s.Enabled, .Managed = s.Managed, .State = s.State};
        if (s.Kind != domain::ProviderKindCluster) rt.BaseURLHost = smartRouteExportHost(s.BaseURL);
        if (auto install = runtimes::RuntimeInstallStateFromMetadata(s.Metadata)) {
          auto keep = [](const std::string& v) { return smartRouteExportSafeIdentifier(v, 128) ? v : std::string(); };
          rt.RuntimeVersion = keep(install->RuntimeVersion);
          rt.ReleaseVersion = keep(install->ReleaseVersion);
          rt.Backend = keep(install->Backend);
        }
        out.Runtimes.push_back(std::move(rt));
      }
    }
    out.SmartRoutes.RoutePacks = static_cast<int64_t>(all.size());
    out.SmartRoutes.EnabledPacks = std::count_if(all.begin(), all.end(), [](const auto& p) { return p.Enabled; });
    out.SmartRoutes.SelectedPacks = static_cast<int64_t>(chosen_.size());
    if (deps.DataProtectionStatus) out.DataProtection = deps.DataProtectionStatus(c_);
    return out;
  }

  RoutePackAPI& api_;
  httpapi::Server& server_;
  const ctx::Context& c_;
  timex::Time now_;
  std::vector<domain::RoutePack> chosen_;
  std::optional<Window> window_;
  std::vector<Note> notes_;
  std::optional<routetrace::SmartRouteLiveStatus> live_;
};

void invalid(http::ResponseWriter& w, const http::Request& r, std::string_view message, json::object details) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, json::value(std::move(details)));
}

// The window of the history and insights; nullopt (accepted) without one.
// false: the refusal is written.
bool smartRouteExportWindow(http::ResponseWriter& w, const http::Request& r, const IncludeInput& include, timex::Time now,
                            std::optional<Window>& out) {
  if (!include.RequestHistory && !include.Insights) return true;
  HistoryInput h = include.RequestHistory.value_or(HistoryInput{});
  if (h.Since && !h.Window.empty()) {
    invalid(w, r, "Use either window or since, not both.", {{"field", "include.requestHistory"}});
    return false;
  }
  timex::Time start = now - std::chrono::hours(24);
  if (h.Window == "7d") {
    start = now - std::chrono::hours(24 * 7);
  } else if (!h.Window.empty() && h.Window != "24h") {
    invalid(w, r, "window must be 24h or 7d.", {{"field", "include.requestHistory.window"}});
    return false;
  }
  if (h.Since) {
    if (now < *h.Since || *h.Since < now - maxSince) {
      invalid(w, r, "since must be within the last 31 days.", {{"field", "include.requestHistory.since"}});
      return false;
    }
    start = *h.Since;
  }
  int64_t limit = h.LimitPerRoute == 0 ? defaultHistoryLimit : h.LimitPerRoute;
  if (limit < 0 || limit > maxHistoryLimit) {
    invalid(w, r, "limitPerRoute must be between 1 and 1000.", {{"field", "include.requestHistory.limitPerRoute"}});
    return false;
  }
  out = Window{start, now, include.RequestHistory ? limit : 0};
  return true;
}

}  // namespace export_detail

void RoutePackAPI::postSmartRouteExport(http::ResponseWriter& w, http::Request& r) {
  ex::Input in;
  if (!httpapi::decodeJSONRequestBody(r, in, true)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid Smart Route export object.");
    return;
  }
  timex::Time now = deps_.Clock ? deps_.Clock->now() : timex::now();
  std::optional<ex::Window> window;
  if (!ex::smartRouteExportWindow(w, r, in.Include, now, window)) return;

  if (in.RoutePackSlugs.size() > ex::maxRoutePacks) {
    ex::invalid(w, r, "routePackSlugs accepts at most 200 slugs.", {{"field", "routePackSlugs"}});
    return;
  }
  std::vector<std::string> slugs;
  for (const auto& raw : in.RoutePackSlugs) {
    std::string slug(textfmt::trim_space(raw));
    if (!validRoutePackSlug(slug)) {
      ex::invalid(w, r, "Route Pack slug must use letters, numbers, dots, underscores, or hyphens.",
                  {{"field", "routePackSlugs"}, {"slug", slug}});
      return;
    }
    if (std::find(slugs.begin(), slugs.end(), slug) == slugs.end()) slugs.push_back(std::move(slug));
  }
  auto all = deps_.Store->ListRoutePacks(r.context);
  if (!all) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list route packs.");
    return;
  }
  std::vector<domain::RoutePack> chosen;
  if (slugs.empty()) {
    chosen = *all;
  } else {
    for (const auto& slug : slugs) {
      auto it = std::find_if(all->begin(), all->end(), [&](const domain::RoutePack& p) { return p.Slug == slug; });
      if (it == all->end()) {
        httpapi::writeAPIError(w, &r, 404, "ROUTE_PACK_NOT_FOUND", "Route Pack was not found.",
                               json::value(json::object{{"slug", slug}}));
        return;
      }
      chosen.push_back(*it);
    }
  }
  size_t chosenCount = chosen.size();
  ex::Builder builder(*this, server_, r.context, now, std::move(chosen), window);
  ex::Document doc = builder.build(in.Include, *all);
  server_.recordAuditEvent(
      r, "smart_route.exported", "smart_route", "default",
      json::object{{"routePackCount", static_cast<int64_t>(chosenCount)},
                   {"requestHistory", in.Include.RequestHistory.has_value()},
                   {"requestHistoryRow", doc.RequestHistory ? static_cast<int64_t>(doc.RequestHistory->size()) : 0},
                   {"decisionStream", in.Include.DecisionStream},
                   {"insights", in.Include.Insights},
                   {"models", in.Include.Models},
                   {"routerStatus", in.Include.RouterStatus},
                   {"system", in.Include.System}});
  httpapi::writeJSON(w, 200, doc);
}

}  // namespace halyx::routepackapi
