// The price document: reading it into a table, resolving loose model names
// and the cost of a usage record.
#include <cmath>

#include <re2/re2.h>

#include "internal/jsonx/jsonx.h"
#include "internal/modelpricing/pricing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelpricing {

namespace {

namespace json = boost::json;

// A member of the wrong JSON type makes the whole document unreadable; null
// reads as absent.
struct Reader {
  errs::Error err;

  const json::value* member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  void fail(std::string_view path, std::string_view want) {
    if (!err) err = errs::errorf("modelpricing: {} is not {}", path, want);
  }
  const json::object* object(const json::object& o, std::string_view key, std::string_view path) {
    const json::value* v = member(o, key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      fail(path, "an object");
      return nullptr;
    }
    return &v->get_object();
  }
  int64_t integer(const json::object& o, std::string_view key, std::string_view path) {
    const json::value* v = member(o, key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->get_uint64());
    fail(path, "an integer");
    return 0;
  }
  std::optional<double> number(const json::object& o, std::string_view key, std::string_view path) {
    const json::value* v = member(o, key);
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    fail(path, "a number");
    return std::nullopt;
  }
  std::string string(const json::object& o, std::string_view key, std::string_view path) {
    const json::value* v = member(o, key);
    if (!v) return "";
    if (!v->is_string()) {
      fail(path, "a string");
      return "";
    }
    return std::string(v->get_string());
  }

  Rates rates(const json::object& o) {
    Rates r;
    r.Input = number(o, "input", "input").value_or(0);
    r.Output = number(o, "output", "output").value_or(0);
    r.CacheRead = number(o, "cache_read", "cache_read");
    r.CacheWrite = number(o, "cache_write", "cache_write");
    r.Reasoning = number(o, "reasoning", "reasoning");
    r.InputAudio = number(o, "input_audio", "input_audio");
    r.OutputAudio = number(o, "output_audio", "output_audio");
    r.Context = integer(o, "context", "context");
    r.MaxOutput = integer(o, "max_output", "max_output");
    if (const json::value* tiers = member(o, "tiers")) {
      if (!tiers->is_array()) {
        fail("tiers", "a list");
        return r;
      }
      for (const auto& t : tiers->get_array()) {
        if (t.is_null()) {
          r.Tiers.push_back({});
          continue;
        }
        if (!t.is_object()) {
          fail("tier", "an object");
          return r;
        }
        const auto& to = t.get_object();
        Tier tier;
        tier.AboveContext = integer(to, "above_context", "above_context");
        tier.Input = number(to, "input", "input").value_or(0);
        tier.Output = number(to, "output", "output").value_or(0);
        tier.CacheRead = number(to, "cache_read", "cache_read");
        tier.CacheWrite = number(to, "cache_write", "cache_write");
        r.Tiers.push_back(tier);
      }
    }
    return r;
  }
};

bool validRate(double v) { return std::isfinite(v) && v >= 0 && v <= MaxRate; }
bool validRate(const std::optional<double>& v) { return !v || validRate(*v); }

bool validRates(const Rates& r) {
  if (!validRate(r.Input) || !validRate(r.Output)) return false;
  for (const auto* o : {&r.CacheRead, &r.CacheWrite, &r.Reasoning, &r.InputAudio, &r.OutputAudio})
    if (!validRate(*o)) return false;
  for (const auto& t : r.Tiers)
    if (t.AboveContext <= 0 || !validRate(t.Input) || !validRate(t.Output)) return false;
  return true;
}

std::string_view alias(std::string_view provider) {
  static const std::pair<std::string_view, std::string_view> aliases[] = {
      {"claude", "anthropic"}, {"codex", "openai"},       {"openai-api", "openai"}, {"gemini", "google"},
      {"google-ai", "google"}, {"vertex", "google-vertex"}, {"azure-ai", "azure"},
  };
  for (const auto& [from, to] : aliases)
    if (provider == from) return to;
  return provider;
}

std::string withoutDate(const std::string& id) {
  static const RE2 dateSuffix(R"(-(\d{8}|\d{4}-\d{2}-\d{2})$)");
  std::string out = id;
  RE2::Replace(&out, dateSuffix, "");
  return out;
}

}  // namespace

std::string normalize(std::string_view id) { return textfmt::ascii_lower(textfmt::trim_space(id)); }

errs::Result<Snapshot> parse(std::string_view document, std::string_view origin) {
  auto doc = jsonx::parse(document);
  if (!doc) return errs::fail(doc.error());
  if (!doc->is_object()) return errs::fail("modelpricing: price document is not an object");
  const auto& root = doc->get_object();
  Reader rd;
  int64_t version = rd.integer(root, "schema_version", "schema_version");
  std::string generated = rd.string(root, "generated_at", "generated_at");
  std::string unit = rd.string(root, "cost_unit", "cost_unit");
  if (const auto* counts = rd.object(root, "counts", "counts")) rd.integer(*counts, "models", "counts.models");
  const json::object* providers = rd.object(root, "providers", "providers");
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, Rates>>>> read;
  if (providers) {
    for (const auto& p : *providers) {
      if (p.value().is_null()) continue;
      if (!p.value().is_object()) {
        rd.fail("provider", "an object");
        break;
      }
      auto& models = read.emplace_back(std::string(p.key()), std::vector<std::pair<std::string, Rates>>{}).second;
      for (const auto& m : p.value().get_object()) {
        if (m.value().is_null()) {
          models.emplace_back(std::string(m.key()), Rates{});
          continue;
        }
        if (!m.value().is_object()) {
          rd.fail("rates", "an object");
          break;
        }
        models.emplace_back(std::string(m.key()), rd.rates(m.value().get_object()));
      }
    }
  }
  if (rd.err) return errs::fail(rd.err);
  if (version != SchemaVersion) return errs::fail(errs::errorf("{}: {}", ErrSchemaVersion, version));
  if (unit != CostUnit) return errs::fail(errs::errorf("{}: {}", ErrCostUnit, textfmt::quote(unit)));

  Snapshot s;
  s.Origin = std::string(origin);
  for (auto& [provider, models] : read) {
    ModelTable table;
    for (auto& [model, rates] : models) {
      if (!validRates(rates)) continue;
      if (table.insert_or_assign(normalize(model), std::move(rates)).second) ++s.Models;
    }
    if (!table.empty()) {
      auto [it, fresh] = s.Providers.try_emplace(normalize(provider));
      if (!fresh) s.Models -= static_cast<int64_t>(it->second.size());
      it->second = std::move(table);
    }
  }
  if (s.Models == 0) return errs::fail("modelpricing: catalog has no priced models");
  if (auto t = timex::parse_rfc3339(generated); t) s.GeneratedAt = *t;
  s.FetchedAt = s.GeneratedAt;
  return s;
}

const Rates* resolve(const Snapshot& snapshot, std::string_view providerID, std::string_view modelID) {
  std::string m = normalize(modelID);
  if (m.empty()) return nullptr;
  std::string p(alias(normalize(providerID)));
  std::string v, r;
  if (auto slash = m.find('/'); slash != std::string::npos && slash > 0) {
    v = std::string(alias(std::string_view(m).substr(0, slash)));
    r = m.substr(slash + 1);
  }
  for (const std::string* candidate : {&p, &v}) {
    if (candidate->empty()) continue;
    auto table = snapshot.Providers.find(*candidate);
    if (table == snapshot.Providers.end()) continue;
    std::string t = *candidate == v ? r : "";
    std::string spellings[] = {m, withoutDate(m), t, t.empty() ? "" : withoutDate(t)};
    for (const auto& name : spellings) {
      if (name.empty()) continue;
      if (auto it = table->second.find(name); it != table->second.end()) return &it->second;
    }
  }
  for (const std::string& name : {m, withoutDate(m)}) {
    const Rates* found = nullptr;
    int holders = 0;
    for (const auto& [_, table] : snapshot.Providers) {
      if (auto it = table.find(name); it != table.end()) {
        found = &it->second;
        ++holders;
      }
    }
    if (holders == 1) return found;
  }
  return nullptr;
}

double EstimateUSD(const Usage& usage, const Rates& rates) {
  double in = rates.Input, out = rates.Output;
  std::optional<double> cacheRead = rates.CacheRead, cacheWrite = rates.CacheWrite;
  if (usage.ContextTokens > 0) {
    for (const auto& tier : rates.Tiers) {
      if (tier.AboveContext >= usage.ContextTokens) break;
      in = tier.Input;
      out = tier.Output;
      cacheRead = tier.CacheRead;
      cacheWrite = tier.CacheWrite;
    }
  }
  int64_t I = std::max<int64_t>(usage.InputTokens, 0);
  int64_t C = std::min(std::max<int64_t>(usage.CachedInputTokens, 0), I);
  int64_t W = std::min(std::max<int64_t>(usage.CacheWriteTokens, 0), I - C);
  int64_t U = I - C - W;
  int64_t O = std::max<int64_t>(usage.OutputTokens, 0);
  int64_t R = std::min(std::max<int64_t>(usage.ReasoningTokens, 0), O);
  int64_t P = O - R;
  double cr = cacheRead.value_or(in), cw = cacheWrite.value_or(in), rr = rates.Reasoning.value_or(out);
  double cost = static_cast<double>(U) * in;
  cost += static_cast<double>(C) * cr;
  cost += static_cast<double>(W) * cw;
  cost += static_cast<double>(P) * out;
  cost += static_cast<double>(R) * rr;
  return cost / 1000000;
}

}  // namespace halyx::modelpricing
