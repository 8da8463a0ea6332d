// Reading a generator reply into a draft: lenient decoding, target and
// alias resolution, catch-all lanes, the fallback, example selection and the
// problems sent back for repair.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/routecomposer/composer.h"
#include "internal/routecomposer/internal.h"
#include "internal/smartroute/text.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routecomposer {

namespace json = boost::json;

namespace {

struct ReplyRoute {
  std::string id, name, description, target;
};
struct ReplyExample {
  std::string id, text, expected;
};
struct Reply {
  std::string name, fallback;
  std::vector<ReplyRoute> routes;
  std::vector<ReplyExample> examples;
};

// A number in plain decimal notation, never with an exponent.
std::string plain_number(double v) {
  auto d = textfmt::shortest_decimal(v);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return "0";
  if (d.point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-d.point), '0') + d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits + std::string(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point)) + "." + d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

// Every scalar is taken leniently; a container makes the reply unreadable.
bool loose_string(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::string:
      out = std::string(v.get_string());
      return true;
    case json::kind::null:
      out.clear();
      return true;
    case json::kind::bool_:
      out = v.get_bool() ? "true" : "false";
      return true;
    case json::kind::int64:
      out = plain_number(static_cast<double>(v.get_int64()));
      return true;
    case json::kind::uint64:
      out = plain_number(static_cast<double>(v.get_uint64()));
      return true;
    case json::kind::double_:
      out = plain_number(v.get_double());
      return true;
    default:
      return false;  // "expected a string"
  }
}

// Calls f(lower-cased key, value) for each member; keys are matched without
// regard to case and a later member wins.
template <class F>
bool each_member(const json::value& v, F&& f) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& m : v.get_object()) {
    if (!f(textfmt::lower_for_match(m.key()), m.value())) return false;
  }
  return true;
}

template <class T, class F>
bool each_item(const json::value& v, std::vector<T>& out, F&& f) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& item : v.get_array()) {
    T entry;
    if (!each_member(item, [&](const std::string& k, const json::value& x) { return f(entry, k, x); })) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

std::optional<Reply> decode_reply(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return std::nullopt;
  Reply reply;
  bool ok = each_member(doc, [&](const std::string& key, const json::value& v) {
    if (key == "name") return loose_string(v, reply.name);
    if (key == "fallbackmodelid") return loose_string(v, reply.fallback);
    if (key == "routes") {
      return each_item(v, reply.routes, [](ReplyRoute& r, const std::string& k, const json::value& x) {
        if (k == "id") return loose_string(x, r.id);
        if (k == "name") return loose_string(x, r.name);
        if (k == "description") return loose_string(x, r.description);
        if (k == "targetmodelid") return loose_string(x, r.target);
        return true;
      });
    }
    if (key == "examples") {
      return each_item(v, reply.examples, [](ReplyExample& e, const std::string& k, const json::value& x) {
        if (k == "id") return loose_string(x, e.id);
        if (k == "text") return loose_string(x, e.text);
        if (k == "expectedrouteid") return loose_string(x, e.expected);
        return true;
      });
    }
    return true;
  });
  if (!ok || !doc.is_object()) return std::nullopt;
  return reply;
}

// Candidate ids by exact id, then by the fold key of an id or name; a fold
// key two candidates claim resolves to neither.
class TargetResolver {
 public:
  explicit TargetResolver(const std::vector<Candidate>& candidates) {
    for (const auto& c : candidates) {
      exact_.emplace(c.ID, c.ID);
      claim(foldKey(c.ID), c.ID);
      claim(foldKey(c.Name), c.ID);
    }
  }
  std::optional<std::string> resolve(const std::string& text) const {
    if (auto it = exact_.find(text); it != exact_.end()) return it->second;
    if (auto it = folded_.find(foldKey(text)); it != folded_.end()) return it->second;
    return std::nullopt;
  }

 private:
  void claim(const std::string& key, const std::string& id) {
    if (key.empty() || ambiguous_.contains(key)) return;
    auto [it, inserted] = folded_.emplace(key, id);
    if (!inserted && it->second != id) {
      folded_.erase(it);
      ambiguous_.insert(key);
    }
  }
  std::map<std::string, std::string> exact_;
  std::map<std::string, std::string> folded_;
  std::set<std::string> ambiguous_;
};

bool is_catch_all(const domain::RoutePackRoute& route) {
  static const RE2 name(
      "(?i)^(general( (queries|questions|tasks|requests|purpose|use|chat))?|others?( (requests|tasks|queries))?|"
      "misc(ellaneous)?|default|fallback|everything else|catch[- ]?all|anything else)$");
  static const RE2 description(
      "(?i)(do(es)? not fit|don'?t fit|not covered by|anything else|everything else|all other|"
      "any other (request|message|task)|not match(ed)? (any|another|other))");
  std::string_view trimmed = textfmt::trim_space(route.Name);
  if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), name)) return true;
  std::string scope = AcceptedScope(route.Description);
  return RE2::PartialMatch(scope, description);
}

bool fallback_label(const std::string& expected) {
  static const std::set<std::string> labels = {"none",    "null",     "other",          "default",
                                               "fallback", "everything else", "everything-else"};
  return labels.contains(textfmt::lower_for_match(expected));
}

// At most MaxExamples, taken a lane at a time so every lane keeps examples,
// returned in reply order.
std::vector<RouteDraftExample> select_examples(std::vector<RouteDraftExample> examples,
                                               const std::vector<domain::RoutePackRoute>& routes) {
  if (examples.size() <= MaxExamples) return examples;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < examples.size(); ++i) groups[examples[i].ExpectedRouteID].push_back(i);
  std::vector<std::string> order;
  for (const auto& r : routes) order.push_back(r.ID);
  order.emplace_back();
  std::map<std::string, size_t> next;
  std::vector<size_t> taken;
  for (size_t pass = 0; pass < MaxExamples && taken.size() < MaxExamples; ++pass) {
    for (const auto& id : order) {
      if (taken.size() >= MaxExamples) break;
      auto g = groups.find(id);
      if (g == groups.end()) continue;
      size_t& n = next[id];
      if (n < g->second.size()) taken.push_back(g->second[n++]);
    }
  }
  std::sort(taken.begin(), taken.end());
  std::vector<RouteDraftExample> out;
  out.reserve(taken.size());
  for (size_t i : taken) out.push_back(std::move(examples[i]));
  return out;
}

}  // namespace

std::vector<std::string> UnreadableProblems() { return {"the reply was not one JSON object in the required format"}; }

errs::Result<Proposal> ParseProposal(std::string_view raw, std::string_view slug,
                                     const std::vector<Candidate>& candidates) {
  if (raw.empty() || raw.size() > MaxResponseBytes || candidates.empty()) return errs::fail(ErrInvalidProposal);
  std::string object = ExtractJSON(raw);
  if (object.empty()) return errs::fail(ErrInvalidProposal);
  auto reply = decode_reply(object);
  if (!reply) return errs::fail(ErrInvalidProposal);

  TargetResolver resolver(candidates);
  Proposal out;
  auto& problems = out.Problems;
  std::vector<domain::RoutePackRoute> routes;
  std::set<std::string> keys;
  std::map<std::string, std::string> aliases;  // fold key -> route key
  auto alias = [&](const std::string& key, std::string_view text) {
    std::string fold = foldKey(text);
    if (!fold.empty()) aliases.emplace(fold, key);
  };

  size_t position = 0;
  for (const auto& entry : reply->routes) {
    ++position;
    if (routes.size() == MaxRoutes) {
      problems.push_back(fmt::format("use at most {} routes", MaxRoutes));
      break;
    }
    std::string name = smartroute::limitBytes(textfmt::trim_space(entry.name), MaxRouteNameBytes);
    std::string reply_id = textfmt::trimmed(entry.id);
    std::string id = normalizeID(reply_id);
    if (id.empty()) id = normalizeID(name);
    if (id.empty()) id = "route-" + std::to_string(position);
    std::string key = uniqueID(id, keys);
    std::string label = quoteValue(!name.empty() ? name : !reply_id.empty() ? reply_id : key);
    std::string target_text = textfmt::trimmed(entry.target);
    auto target = resolver.resolve(target_text);
    if (!target) {
      problems.push_back(fmt::format("route {} uses targetModelId {}, which is not a candidate model ID", label,
                                     quoteValue(target_text)));
      continue;
    }
    std::string description =
        smartroute::limitBytes(textfmt::trim_space(entry.description), MaxGeneratedRouteDescription);
    if (description.empty()) {
      problems.push_back(fmt::format("route {} needs a description of the requests it handles", label));
      continue;
    }
    if (name.empty()) {
      problems.push_back(fmt::format("route {} needs a short name", label));
      name = key;
    }
    keys.insert(key);
    alias(key, reply_id);
    alias(key, key);
    alias(key, name);
    routes.push_back(domain::RoutePackRoute{.ID = key, .Name = name, .Description = description,
                                            .TargetModelID = *target, .DataProtection = std::nullopt});
  }
  if (routes.empty()) return errs::fail(ErrInvalidProposal);

  // Catch-all lanes duplicate the fallback: they leave the draft and the
  // first one's target becomes the fallback.
  std::set<std::string> catch_all;
  std::optional<std::string> implied_fallback;
  std::vector<domain::RoutePackRoute> kept;
  for (const auto& route : routes) {
    if (is_catch_all(route)) {
      catch_all.insert(route.ID);
      if (!implied_fallback) implied_fallback = route.TargetModelID;
    } else {
      kept.push_back(route);
    }
  }
  if (kept.empty()) {
    problems.push_back(
        "every route is a catch-all; create routes for distinct kinds of requests and leave everything else to the "
        "fallback");
    catch_all.clear();
    implied_fallback.reset();
  } else {
    routes = std::move(kept);
  }

  std::string fallback_text = textfmt::trimmed(reply->fallback);
  std::optional<std::string> fallback = implied_fallback;
  if (!fallback) fallback = resolver.resolve(fallback_text);
  if (!fallback) {
    if (auto a = aliases.find(foldKey(fallback_text)); a != aliases.end()) {
      for (const auto& r : routes) {
        if (r.ID == a->second && !r.TargetModelID.empty()) fallback = r.TargetModelID;
      }
    }
  }
  if (!fallback) {
    problems.push_back("fallbackModelId must be one candidate model ID");
    for (const auto& c : candidates) {
      bool used = std::any_of(routes.begin(), routes.end(), [&](const auto& r) { return r.TargetModelID == c.ID; });
      if (!used) {
        fallback = c.ID;
        break;
      }
    }
    if (!fallback) fallback = candidates.front().ID;
  }

  std::string draft_name = smartroute::limitBytes(textfmt::trim_space(reply->name), MaxNameBytes);
  if (draft_name.empty()) {
    problems.push_back("name must describe the route in two to five words");
    draft_name = "Smart Route";
  }

  std::vector<RouteDraftExample> examples;
  std::set<std::string> example_ids;
  size_t q = 0;
  for (const auto& entry : reply->examples) {
    ++q;
    std::string text = smartroute::limitBytes(textfmt::trim_space(entry.text), MaxExampleTextBytes);
    if (text.empty()) continue;
    std::string expected = textfmt::trimmed(entry.expected);
    std::string expected_route;
    if (!expected.empty()) {
      auto a = aliases.find(foldKey(expected));
      if (a == aliases.end()) a = aliases.find(normalizeID(expected));
      if (a != aliases.end()) {
        if (!catch_all.contains(a->second)) expected_route = a->second;
      } else if (!fallback_label(expected)) {
        problems.push_back(fmt::format("example {} expects route {}, which is not a route id", quoteValue(text),
                                       quoteValue(expected)));
        continue;
      }
    }
    std::string id = normalizeID(textfmt::trim_space(entry.id));
    if (id.empty()) id = "example-" + std::to_string(q);
    id = uniqueID(id, example_ids);
    example_ids.insert(id);
    examples.push_back(RouteDraftExample{.ID = id, .Text = std::move(text), .ExpectedRouteID = expected_route});
  }
  examples = select_examples(std::move(examples), routes);

  for (const auto& r : routes) {
    bool covered = std::any_of(examples.begin(), examples.end(),
                               [&](const auto& e) { return e.ExpectedRouteID == r.ID; });
    if (!covered) problems.push_back(fmt::format("add at least one example for route {}", quoteValue(r.ID)));
  }
  if (std::none_of(examples.begin(), examples.end(), [](const auto& e) { return e.ExpectedRouteID.empty(); })) {
    problems.push_back(R"(add one example that fits no route, with expectedRouteId "")");
  }
  if (candidates.size() >= 2 &&
      std::all_of(routes.begin(), routes.end(), [&](const auto& r) { return r.TargetModelID == *fallback; })) {
    problems.push_back("every route and the fallback use the same model; give routes the other candidates where they fit");
  }

  auto& draft = out.Draft;
  draft.ID = std::string(slug);
  draft.Slug = std::string(slug);
  draft.Name = std::move(draft_name);
  draft.Scope = "local";
  draft.Enabled = true;
  draft.FallbackModelID = *fallback;
  draft.Routes = std::move(routes);
  out.Examples = std::move(examples);
  return out;
}

}  // namespace halyx::routecomposer
