#include "internal/dataprotection/policy.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/dataprotection/detectors.h"
#include "internal/dataprotection/view.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::dataprotection {

namespace {

using namespace domain;

struct RulePatternCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns;
};

RulePatternCache& rulePatternCache() {
  static auto* cache = new RulePatternCache();
  return *cache;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char32_t unicodeLower(char32_t r) {
  // The C.UTF-8 locale carries the full Unicode case mapping.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  if (utf8 == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
}

}  // namespace

const std::string& processPseudonymSecret() {
  static const std::string secret = [] {
    std::string s(32, '\0');
    if (!entropy::read(reinterpret_cast<unsigned char*>(s.data()), s.size())) {
      std::abort();  // the system's random source is gone
    }
    return s;
  }();
  return secret;
}

errs::Result<std::shared_ptr<const re2::RE2>> cachedRulePattern(const DataProtectionRule& rule) {
  std::string key = rule.Kind;
  key += '\0';
  key += rule.Pattern;
  key += '\0';
  key += rule.CaseSensitive ? "true" : "false";
  auto& cache = rulePatternCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.patterns.find(key); it != cache.patterns.end()) return it->second;
  auto compiled = CompileDataProtectionRule(rule);
  if (!compiled) return errs::fail(compiled.error());
  if (cache.patterns.size() >= maxRulePatternCacheEntries) cache.patterns = {};
  cache.patterns.emplace(std::move(key), *compiled);
  return *compiled;
}

size_t rulePatternCacheSize() {
  auto& cache = rulePatternCache();
  std::lock_guard lock(cache.mu);
  return cache.patterns.size();
}

compiledPolicy compile(const Policy& policy) {
  DataProtectionPolicy normalized = policy.DataProtectionPolicy.Normalized();
  compiledPolicy c;
  c.categories = normalized.Categories;
  c.minConfidence = static_cast<float>(normalized.MinimumConfidence);
  c.style = normalized.Redaction.Style;
  c.secret = policy.PseudonymSecret.empty() ? processPseudonymSecret() : policy.PseudonymSecret;
  for (const auto& rule : normalized.Rules) {
    if (!rule.Enabled) continue;
    auto pattern = cachedRulePattern(rule);
    if (!pattern) continue;
    c.rules.push_back(compiledRule{rule, *pattern});
  }
  return c;
}

std::string compiledPolicy::actionFor(const std::string& category, bool blockable) const {
  std::string action(DataProtectionActionRedact);
  if (auto it = categories.find(category); it != categories.end()) action = it->second;
  if (action == DataProtectionActionBlock && !blockable) action = DataProtectionActionRedact;
  return action;
}

textOutcome compiledPolicy::evaluateWithLabel(std::string_view text, std::string_view label,
                                              const std::vector<Span>& modelSpans, summaryCollector& collector,
                                              textTreatment treatment) const {
  const int64_t length = static_cast<int64_t>(text.size());
  bool json = isJSONDocument(text);
  detectionView view = newDetectionView(text, json);
  std::string_view viewText = view.text();
  bool formatted = viewText != text;

  auto found = organizationReferences(viewText, detectField(viewText, label));
  if (!found) return {std::string(), found.error()};
  std::vector<detectedSpan> findings = std::move(*found);
  std::stable_sort(findings.begin(), findings.end(),
                   [](const detectedSpan& a, const detectedSpan& b) { return a.span.Start < b.span.Start; });

  std::vector<candidate> items;
  items.reserve(modelSpans.size() + 4);
  for (const Span& ms : modelSpans) {
    std::string category = normalizeCategory(ms.Category);
    if (category.empty() || ms.Start < 0 || ms.End > length || ms.Start >= ms.End) continue;
    Span s = ms;
    s.Category = category;
    if (json) s = trimJSONModelSpan(text, s);
    std::vector<Span> parts = formatted ? view.modelSpans(s) : std::vector<Span>{s};
    for (Span part : parts) {
      part = expandStructuredModelSpan(viewText, part, category);
      part.Category = contextualModelCategory(viewText, part, category, findings);
      candidate c{view.sourceSpan(part), std::string(DataProtectionFindingSourceModel), "", "", ""};
      if (!(ms.Confidence < minConfidence) ||
          (recordingCredentials && part.Category == DataProtectionCategoryCredentials)) {
        c.action = actionFor(part.Category, treatment.blockable);
      } else {
        c.action = DataProtectionActionIgnore;
        c.reason = DataProtectionFindingReasonBelowConfidence;
      }
      items.push_back(std::move(c));
    }
  }

  for (const auto& f : findings) {
    Span s = view.sourceSpan(f.span);
    s.Confidence = 1.0f;
    items.push_back(candidate{s, std::string(DataProtectionFindingSourceDetector), f.detector,
                              actionFor(f.span.Category, treatment.blockable), ""});
  }

  struct allowSpan {
    int64_t start, end;
    std::string ruleID;
  };
  std::vector<allowSpan> allows;
  for (const auto& rule : rules) {
    for (const auto& m : ruleMatches(*rule.pattern, text, view)) {
      if (rule.rule.Effect == DataProtectionRuleEffectAllow) {
        allows.push_back({m.start, m.end, rule.rule.ID});
        continue;
      }
      std::string category = rule.rule.Category.empty() ? std::string(DataProtectionCategoryOther) : rule.rule.Category;
      std::string action = rule.rule.Effect == DataProtectionRuleEffectBlock && treatment.blockable
                               ? std::string(DataProtectionActionBlock)
                               : std::string(DataProtectionActionRedact);
      items.push_back(candidate{Span{category, m.start, m.end, 1.0f}, std::string(DataProtectionFindingSourceRule),
                                rule.rule.ID, std::move(action), ""});
    }
  }

  std::vector<candidate> active;
  active.reserve(items.size());
  for (auto& c : items) {
    if (c.action == DataProtectionActionIgnore && c.reason.empty()) c.reason = DataProtectionFindingReasonCategoryIgnored;
    if (!(recordingCredentials && c.span.Category == DataProtectionCategoryCredentials)) {
      for (const auto& a : allows) {
        if (c.span.Start < a.end && a.start < c.span.End) {
          c.action = DataProtectionActionIgnore;
          c.reason = DataProtectionFindingReasonAllowedByRule;
          c.ruleID = a.ruleID;
          break;
        }
      }
    }
    if (c.action != DataProtectionActionIgnore) {
      c.span = view.protectLink(c.span);
      active.push_back(std::move(c));
    } else if (treatment.countable) {
      collector.record(c);
    }
  }

  std::vector<candidate> merged = mergeCandidates(std::move(active));
  if (treatment.countable)
    for (const auto& c : merged) collector.record(c);
  return {render(text, merged, collector), {}};
}

std::vector<candidate> mergeCandidates(std::vector<candidate> items) {
  std::stable_sort(items.begin(), items.end(), [](const candidate& a, const candidate& b) {
    if (a.span.Start != b.span.Start) return a.span.Start < b.span.Start;
    return a.span.End < b.span.End;
  });
  std::vector<candidate> kept;
  for (auto& item : items) {
    if (item.span.Start >= item.span.End) continue;
    if (kept.empty() || item.span.Start >= kept.back().span.End) {
      kept.push_back(std::move(item));
      continue;
    }
    candidate& last = kept.back();
    bool replace = false;
    if (item.action == last.action) {
      bool itemModel = item.source == DataProtectionFindingSourceModel;
      bool lastModel = last.source == DataProtectionFindingSourceModel;
      if (!itemModel && lastModel) {
        replace = true;
      } else if (itemModel == lastModel) {
        replace = item.span.Confidence > last.span.Confidence;
      }
    } else {
      replace = item.action == DataProtectionActionBlock;
    }
    int64_t start = last.span.Start;
    int64_t end = std::max(last.span.End, item.span.End);
    if (replace) last = std::move(item);
    last.span.Start = start;
    last.span.End = end;
  }
  return kept;
}

std::string compiledPolicy::render(std::string_view text, const std::vector<candidate>& merged,
                                   summaryCollector& collector) const {
  if (merged.empty()) return std::string(text);
  const int64_t length = static_cast<int64_t>(text.size());
  std::string out;
  out.reserve(text.size() + merged.size() * 16);
  int64_t cursor = 0;
  for (const auto& c : merged) {
    if (c.span.Start < cursor || c.span.End > length) continue;
    out.append(text.substr(static_cast<size_t>(cursor), static_cast<size_t>(c.span.Start - cursor)));
    int64_t vs = c.span.Start, ve = c.span.End;
    while (vs < ve && blank(text[static_cast<size_t>(vs)])) ++vs;
    while (ve > vs && blank(text[static_cast<size_t>(ve - 1)])) --ve;
    out.append(text.substr(static_cast<size_t>(c.span.Start), static_cast<size_t>(vs - c.span.Start)));
    std::string_view value = text.substr(static_cast<size_t>(vs), static_cast<size_t>(ve - vs));
    bool wrote = false;
    if (style == DataProtectionRedactionPseudonym && !value.empty()) {
      std::string normalized = normalizePseudonymValue(value);
      std::string token = pseudonymToken(secret, c.span.Category, value);
      // Two different values whose tokens collide: the second one gets the
      // placeholder, so restoring a token never brings back the wrong value.
      if (collector.claimPseudonym(token, value, normalized)) {
        out += token;
        wrote = true;
      }
    }
    if (!wrote) out += placeholderText(c.span.Category);
    out.append(text.substr(static_cast<size_t>(ve), static_cast<size_t>(c.span.End - ve)));
    cursor = c.span.End;
  }
  out.append(text.substr(static_cast<size_t>(cursor)));
  return out;
}

std::string normalizePseudonymValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < value.size();) {
    auto [r, n] = textfmt::decode_rune(value, i);
    if (textfmt::is_space_rune(r)) {
      pendingSpace = !out.empty();
      i += n;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    if (r == 0xFFFD && n == 1) {
      out += value[i];  // an invalid byte is kept as it is
    } else {
      textfmt::append_utf8(out, unicodeLower(r));
    }
    i += n;
  }
  return out;
}

std::string pseudonymToken(std::string_view secret, std::string_view category, std::string_view value) {
  std::string message(category);
  message += '\0';
  message += normalizePseudonymValue(value);
  hashing::Digest digest = hashing::hmac_sha256(secret, message);
  std::string token = "[";
  token.append(category);
  token += '-';
  token += hashing::hex(std::span<const uint8_t>(digest.data(), pseudonymDigestBytes));
  token += ']';
  return token;
}

void summaryCollector::record(const candidate& c) {
  if (summary_->Findings.size() < maxSummaryFindings) {
    summary_->Findings.push_back(DataProtectionFinding{c.span.Category, c.source, c.ruleID, c.span.Confidence, c.action,
                                                       c.reason});
  }
  if (c.action == DataProtectionActionBlock) {
    summary_->Blocked = true;
    blocked_.insert(c.span.Category);
  }
  if (c.action == DataProtectionActionBlock || c.action == DataProtectionActionRedact) {
    ++summary_->RedactionCount;
    if (categories_.size() < maxSummaryCategories) categories_.insert(c.span.Category);
  }
}

bool summaryCollector::claimPseudonym(const std::string& token, std::string_view value, const std::string& normalized) {
  auto [it, inserted] = normalizedByToken_.emplace(token, normalized);
  if (!inserted && it->second != normalized) return false;
  if (!pseudonyms_) pseudonyms_.emplace();
  pseudonyms_->emplace(token, std::string(value));
  return true;
}

void summaryCollector::finish() {
  summary_->Categories.assign(categories_.begin(), categories_.end());
  summary_->BlockedCategories.assign(blocked_.begin(), blocked_.end());
  summary_->Pseudonyms = pseudonyms_;
}

}  // namespace halyx::dataprotection
