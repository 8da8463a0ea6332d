// Reading the starter document: every value type-checked, single bad
// elements dropped, and only the listed conditions refusing the document.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/smartroute/validate.h"
#include "internal/smartroutestarters/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroutestarters {

namespace json = boost::json;

namespace {

constexpr size_t kMaxStarters = 100;
constexpr size_t kMaxCollections = 20;
constexpr size_t kMaxTags = 12;
constexpr size_t kMaxLanes = 12;
constexpr size_t kMaxStarterRules = 8;
constexpr double kMaxStarterBudgetUSD = 10000000;
constexpr std::array<std::string_view, 4> kEndpointFamilies = {"openai.chat_completions", "openai.responses",
                                                               "anthropic.messages", "openai.images"};

const errs::Error& wrong_type() {
  static const errs::Error& e = errs::sentinel("smartroutestarters: catalog holds a value of the wrong type");
  return e;
}

bool valid_id(std::string_view id) {
  static const RE2 pattern("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return id.size() <= 64 && RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

// Shown text: not empty, bounded, no markup brackets and no control
// characters up to U+00FF.
bool safe_text(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  for (size_t i = 0; i < text.size();) {
    auto [rune, len] = textfmt::decode_rune(text, i);
    i += len;
    if (rune == '<' || rune == '>' || rune < 0x20 || (rune >= 0x7f && rune <= 0x9f)) return false;
  }
  return true;
}

// Typed reads of the wire records: a present value of another JSON type
// refuses the document; absent or null reads as empty.
struct Reader {
  bool ok = true;
  const json::value* at(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::string text(const json::object& o, std::string_view key) {
    const auto* v = at(o, key);
    if (!v) return {};
    if (!v->is_string()) return ok = false, std::string();
    return std::string(v->as_string());
  }
  int64_t integer(const json::object& o, std::string_view key) {
    const auto* v = at(o, key);
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
    return ok = false, 0;
  }
  double number(const json::object& o, std::string_view key) {
    const auto* v = at(o, key);
    if (!v) return 0;
    if (!v->is_number()) return ok = false, 0.0;
    return v->to_number<double>();
  }
  const json::array* list(const json::object& o, std::string_view key) {
    const auto* v = at(o, key);
    if (!v) return nullptr;
    if (!v->is_array()) return ok = false, nullptr;
    return &v->as_array();
  }
  const json::object* object(const json::value& v) {
    if (v.is_null()) return nullptr;
    if (!v.is_object()) return ok = false, nullptr;
    return &v.as_object();
  }
  const json::object* object(const json::object& o, std::string_view key) {
    const auto* v = at(o, key);
    return v ? object(*v) : nullptr;
  }
  std::vector<std::string> texts(const json::object& o, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* l = list(o, key)) {
      for (const auto& v : *l) {
        if (!v.is_string()) return ok = false, out;
        out.emplace_back(v.as_string());
      }
    }
    return out;
  }
};

struct WireStarter {
  Starter starter;
  bool has_rules = false;
  bool has_budget = false;
  bool usable = true;
};

// Reads one starter; a type error is recorded on the reader, a rule or value
// that breaks the starter's own rules makes it unusable.
WireStarter read_starter(Reader& rd, const json::value& v) {
  WireStarter out;
  auto& s = out.starter;
  const auto* o = rd.object(v);
  if (!o) return out.usable = false, out;
  s.ID = textfmt::trimmed(rd.text(*o, "id"));
  s.Revision = rd.integer(*o, "revision");
  s.Name = textfmt::trimmed(rd.text(*o, "name"));
  s.Summary = textfmt::trimmed(rd.text(*o, "summary"));
  s.Notice = textfmt::trimmed(rd.text(*o, "notice"));
  bool ok = valid_id(s.ID) && s.Revision > 0 && safe_text(s.Name, 128) && safe_text(s.Summary, 256) &&
            (s.Notice.empty() || safe_text(s.Notice, 256));
  std::set<std::string> seen;
  for (auto& tag : rd.texts(*o, "tags")) {
    std::string t = textfmt::trimmed(tag);
    ok = ok && valid_id(t) && seen.insert(t).second;
    s.Tags.push_back(std::move(t));
  }
  ok = ok && !s.Tags.empty() && s.Tags.size() <= kMaxTags;
  seen.clear();
  for (auto& family : rd.texts(*o, "endpoint_families")) {
    ok = ok && std::find(kEndpointFamilies.begin(), kEndpointFamilies.end(), family) != kEndpointFamilies.end() &&
         seen.insert(family).second;
    s.EndpointFamilies.push_back(std::move(family));
  }
  ok = ok && !s.EndpointFamilies.empty() && s.EndpointFamilies.size() <= kEndpointFamilies.size();
  seen.clear();
  if (const auto* lanes = rd.list(*o, "lanes")) {
    for (const auto& lv : *lanes) {
      const auto* lo = rd.object(lv);
      if (!lo) {
        ok = false;
        continue;
      }
      Lane lane{textfmt::trimmed(rd.text(*lo, "id")), textfmt::trimmed(rd.text(*lo, "name")),
                textfmt::trimmed(rd.text(*lo, "description")), textfmt::trimmed(rd.text(*lo, "target_hint"))};
      ok = ok && valid_id(lane.ID) && safe_text(lane.Name, 128) && safe_text(lane.Description, 512) &&
           safe_text(lane.TargetHint, 256) && seen.insert(lane.ID).second;
      s.Lanes.push_back(std::move(lane));
    }
  }
  ok = ok && s.Lanes.size() >= 2 && s.Lanes.size() <= kMaxLanes;
  if (const auto* fb = rd.object(*o, "fallback")) s.Fallback.TargetHint = textfmt::trimmed(rd.text(*fb, "target_hint"));
  ok = ok && safe_text(s.Fallback.TargetHint, 256);

  std::vector<domain::RoutePackRule> rules;
  std::vector<std::string> hints;
  if (const auto* list = rd.list(*o, "rules")) {
    out.has_rules = !list->empty();
    ok = ok && list->size() <= kMaxStarterRules;
    for (const auto& rv : *list) {
      const auto* ro = rd.object(rv);
      if (!ro) {
        ok = false;
        continue;
      }
      domain::RoutePackRule rule;
      rule.ID = rd.text(*ro, "id");
      rule.Name = rd.text(*ro, "name");
      if (const auto* when = rd.list(*ro, "when")) {
        for (const auto& cv : *when) {
          const auto* co = rd.object(cv);
          if (!co) {
            ok = false;
            continue;
          }
          domain::RoutePackRuleCondition cond;
          cond.Fact = rd.text(*co, "fact");
          cond.Op = rd.text(*co, "op");
          // A value of another form only makes its rule fail validation.
          if (const auto* value = co->if_contains("value")) {
            (void)domain::RoutePackRuleValue::from_json(*value, cond.Value, jsonx::DecodeOptions{});
          }
          rule.When.push_back(std::move(cond));
        }
      }
      std::string target, hint;
      if (const auto* then = rd.object(*ro, "then")) {
        target = textfmt::trimmed(rd.text(*then, "target"));
        hint = textfmt::trimmed(rd.text(*then, "target_hint"));
      }
      if (!target.empty() && !hint.empty()) ok = false;
      if (!target.empty() && target != "fallback" && target != "router") ok = false;
      if (target.empty() && !safe_text(hint, 256)) ok = false;
      if (!safe_text(textfmt::trim_space(rule.Name), 128)) ok = false;
      rule.Then.Target = target.empty() ? "fallback" : target;
      hints.push_back(hint);
      rules.push_back(std::move(rule));
    }
  }
  if (ok && !rules.empty()) {
    smartroute::RuleValidation forms{.ValidID = [](std::string_view id) { return valid_id(id); }, .ValidTarget = {}};
    auto checked = smartroute::ValidateRules(rules, forms);
    if (!checked) {
      ok = false;
    } else {
      for (size_t i = 0; i < checked->size(); ++i) {
        auto& r = (*checked)[i];
        s.Rules.push_back(Rule{.ID = r.ID, .Name = r.Name, .When = r.When,
                               .Target = hints[i].empty() ? r.Then.Target : std::string(),
                               .TargetHint = hints[i]});
      }
    }
  }
  if (const auto* budget = rd.object(*o, "budget")) {
    out.has_budget = true;
    s.BudgetMonthUSD = rd.number(*budget, "month_usd");
    ok = ok && s.BudgetMonthUSD > 0 && s.BudgetMonthUSD <= kMaxStarterBudgetUSD;
  }
  out.usable = ok;
  return out;
}

errs::Error fail_text(std::string text) { return errs::New(std::move(text)); }

}  // namespace

errs::Result<Snapshot> Parse(std::string_view document) {
  boost::system::error_code ec;
  json::value doc = json::parse(document, ec);
  if (ec) return errs::fail(fail_text(ec.message()));
  Reader rd;
  const auto* top = rd.object(doc);
  if (!top) return errs::fail(wrong_type());
  int64_t version = rd.integer(*top, "schema_version");
  std::string generated = rd.text(*top, "generated_at");
  std::string locale = rd.text(*top, "locale");
  const auto* collections = rd.list(*top, "collections");
  const auto* starters = rd.list(*top, "starters");
  const auto* rule_starters = rd.list(*top, "rule_starters");
  std::vector<WireStarter> plain, ruled;
  if (starters) for (const auto& v : *starters) plain.push_back(read_starter(rd, v));
  if (rule_starters) for (const auto& v : *rule_starters) ruled.push_back(read_starter(rd, v));
  if (!rd.ok) return errs::fail(wrong_type());
  if (version != SchemaVersion) return errs::fail(errs::errorf("{}: {}", ErrSchemaVersion, version));
  if (locale != "en") {
    return errs::fail(fail_text("smartroutestarters: unsupported locale " + textfmt::quote(locale)));
  }
  if (plain.empty() || plain.size() + ruled.size() > kMaxStarters) {
    return errs::fail(fail_text("smartroutestarters: catalog has an invalid starter count"));
  }
  size_t collection_count = collections ? collections->size() : 0;
  if (collection_count == 0 || collection_count > kMaxCollections) {
    return errs::fail(fail_text("smartroutestarters: catalog has an invalid collection count"));
  }
  std::map<std::string, Starter> accepted;
  auto accept = [&](WireStarter& w, bool considered) -> errs::Status {
    if (!considered || !w.usable) return {};
    if (!accepted.emplace(w.starter.ID, w.starter).second) {
      return errs::fail(fail_text("smartroutestarters: duplicate starter id " + textfmt::quote(w.starter.ID)));
    }
    return {};
  };
  for (auto& w : plain) {
    if (auto st = accept(w, !w.has_rules && !w.has_budget); !st) return errs::fail(st.error());
  }
  for (auto& w : ruled) {
    if (auto st = accept(w, w.has_rules); !st) return errs::fail(st.error());
  }
  if (accepted.empty()) return errs::fail(fail_text("smartroutestarters: catalog has no usable starters"));

  Snapshot out;
  std::set<std::string> kept_ids;
  for (const auto& cv : *collections) {
    const auto* co = rd.object(cv);
    if (!co) continue;
    Collection col{textfmt::trimmed(rd.text(*co, "id")), textfmt::trimmed(rd.text(*co, "title")),
                   textfmt::trimmed(rd.text(*co, "description")), {}};
    auto ids = rd.texts(*co, "starters");
    if (!rd.ok) return errs::fail(wrong_type());
    if (!valid_id(col.ID) || !safe_text(col.Title, 128) || !safe_text(col.Description, 256)) continue;
    std::set<std::string> listed;
    for (const auto& raw : ids) {
      std::string id = textfmt::trimmed(raw);
      auto it = accepted.find(id);
      if (it == accepted.end() || !listed.insert(id).second) continue;
      col.Starters.push_back(it->second);
    }
    if (col.Starters.empty()) continue;
    if (!kept_ids.insert(col.ID).second) {
      return errs::fail(fail_text("smartroutestarters: duplicate collection id " + textfmt::quote(col.ID)));
    }
    out.Collections.push_back(std::move(col));
  }
  if (out.Collections.empty()) return errs::fail(fail_text("smartroutestarters: catalog has no usable collections"));
  if (auto t = timex::parse_rfc3339(generated)) out.GeneratedAt = *t;
  out.Locale = locale;
  return out;
}

}  // namespace halyx::smartroutestarters
