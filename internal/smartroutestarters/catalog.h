// Ready-made outlines of Smart Routes ("starters") in collections, offered to
// users as starting points. Lanes and fallbacks carry a plain-text hint of
// the kind of model that fits, never a model. The document comes from the
// catalogue host, is validated strictly and held as an immutable snapshot; a
// built-in copy is the first snapshot, so starters show before any fetch.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/route_pack.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::smartroutestarters {

inline constexpr timex::Duration DefaultFreshness = std::chrono::hours(6);
inline constexpr int SchemaVersion = 1;
inline constexpr std::string_view DefaultURL = "https://catalog.quavhalyx.com/v1/smart-route-starters.json";

inline const errs::Error& ErrRefreshInProgress = errs::sentinel("smartroutestarters: refresh already in progress");
inline const errs::Error& ErrSchemaVersion = errs::sentinel("smartroutestarters: unsupported schema version");

struct Lane {
  std::string ID, Name, Description, TargetHint;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &Lane::ID), field("name", &Lane::Name), field("description", &Lane::Description),
                           field("targetHint", &Lane::TargetHint));
  }
};

struct Fallback {
  std::string TargetHint;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("targetHint", &Fallback::TargetHint)); }
};

struct Rule {
  std::string ID, Name;
  std::vector<domain::RoutePackRuleCondition> When;
  // "fallback" or "router"; empty when TargetHint is set.
  std::string Target;
  std::string TargetHint;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("id", &Rule::ID), field("name", &Rule::Name), field("when", &Rule::When),
                           field("target", &Rule::Target, omitempty),
                           field("targetHint", &Rule::TargetHint, omitempty));
  }
};

struct Starter {
  std::string ID;
  int64_t Revision = 0;
  std::string Name, Summary, Notice;
  std::vector<std::string> Tags;
  std::vector<std::string> EndpointFamilies;
  std::vector<Lane> Lanes;
  smartroutestarters::Fallback Fallback;
  std::vector<Rule> Rules;
  // 0: no budget.
  double BudgetMonthUSD = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = Starter;
    return std::make_tuple(field("id", &S::ID), field("revision", &S::Revision), field("name", &S::Name),
                           field("summary", &S::Summary), field("notice", &S::Notice, omitempty),
                           field("tags", &S::Tags, omitempty), field("endpointFamilies", &S::EndpointFamilies),
                           field("lanes", &S::Lanes), field("fallback", &S::Fallback),
                           field("rules", &S::Rules, omitempty), field("budgetMonthUsd", &S::BudgetMonthUSD, omitempty));
  }
};

struct Collection {
  std::string ID, Title, Description;
  std::vector<Starter> Starters;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = Collection;
    return std::make_tuple(field("id", &C::ID), field("title", &C::Title),
                           field("description", &C::Description, omitempty), field("starters", &C::Starters));
  }
};

struct Snapshot {
  timex::Time GeneratedAt;
  timex::Time FetchedAt;
  std::string ETag;
  std::string Locale;
  std::vector<Collection> Collections;
  bool BuiltIn = false;
};

// The starter document read and checked; FetchedAt and ETag are left to the caller.
errs::Result<Snapshot> Parse(std::string_view document);
// The built-in starter document.
std::string_view BuiltInDocument();

struct Options {
  // Blank: DefaultURL, and the built-in snapshot comes first.
  std::string URL;
  // Zero or less: DefaultFreshness.
  timex::Duration Freshness{0};
  // Absent: a plain client with a 30 s timeout.
  std::shared_ptr<httpclient::Doer> Client;
  // Absent: the system clock.
  std::shared_ptr<timex::Clock> Now;
};

class Catalog {
 public:
  explicit Catalog(Options options);
  ~Catalog();

  // The current snapshot, or null. A stale one starts a background refresh;
  // with none, the document is fetched now (5 s at most) unless a failed
  // attempt less than 15 minutes ago pauses fetching.
  std::shared_ptr<const Snapshot> Current(const ctx::Context& c);
  // Starts a background refresh when the current snapshot wants one.
  void Warm(const ctx::Context& c);
  // Fetches now, ignoring the pause; ErrRefreshInProgress while another runs.
  errs::Result<std::shared_ptr<const Snapshot>> Refresh(const ctx::Context& c);

 private:
  bool wantsRefreshLocked(const Snapshot* s, timex::Time now) const;
  bool pausingLocked(timex::Time now) const;
  void startBackground(const ctx::Context& c);

  std::shared_ptr<httpclient::Doer> client_;
  std::string url_;
  timex::Duration freshness_;
  std::shared_ptr<timex::Clock> now_;
  std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  timex::Time attemptedAt_;
  bool refreshing_ = false;
  // Background refreshes; declared last so they end before the rest goes.
  taskgroup::Group tasks_;
};

}  // namespace halyx::smartroutestarters
