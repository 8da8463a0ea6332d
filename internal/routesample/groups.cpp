// Content words and the grouping of unrouted texts into suggested lanes.
#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "internal/routesample/reservoir.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::routesample {

namespace {

constexpr int minGroupSize = 3;
constexpr size_t minTermLength = 3;
constexpr size_t maxTermLength = 24;
constexpr size_t maxTerms = 5;
constexpr size_t maxSuggestions = 3;

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "about", "after", "again", "all", "almost", "also", "always", "and", "another", "any", "anything", "are",
      "around", "back", "because", "been", "before", "being", "between", "both", "but", "can", "cannot", "could",
      "did", "does", "doing", "done", "down", "each", "either", "else", "enough", "even", "ever", "every",
      "everything", "few", "for", "from", "had", "has", "have", "having", "her", "here", "him", "his", "how",
      "however", "instead", "into", "its", "itself", "just", "least", "less", "many", "may", "might", "mine",
      "more", "most", "much", "must", "never", "not", "nothing", "now", "off", "often", "once", "one", "only",
      "other", "our", "out", "over", "own", "per", "rather", "same", "she", "should", "since", "some",
      "something", "sometimes", "soon", "still", "such", "than", "that", "the", "their", "them", "then", "there",
      "these", "they", "this", "those", "through", "together", "too", "under", "until", "upon", "very", "was",
      "were", "what", "whatever", "when", "where", "whether", "which", "while", "who", "whose", "why", "will",
      "with", "within", "without", "would", "yet", "you", "your", "yours", "anyway", "basically", "etc", "hello",
      "hey", "maybe", "okay", "perhaps", "please", "probably", "really", "thank", "thanks", "yeah", "yes", "get",
      "gets", "getting", "give", "goes", "going", "got", "keep", "know", "let", "lets", "like", "made", "make",
      "makes", "mean", "means", "need", "needs", "put", "said", "say", "says", "see", "seem", "seems", "take",
      "tell", "think", "took", "tried", "try", "trying", "use", "used", "using", "want", "wanted", "wants", "went",
      "bad", "best", "better", "big", "bit", "fine", "good", "great", "kind", "little", "lot", "nice", "pretty",
      "quite", "small", "sort", "stuff", "sure", "thing", "things", "way", "ways", "well", "worse", "worst",
      "wrong"};
  return words;
}

// Unicode character classes from the C library's UTF-8 locale.
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::set<std::string> ContentWords(std::string_view text) {
  locale_t loc = utf8_locale();
  std::set<std::string> out;
  std::string field;
  size_t letters = 0;
  bool all_letters = true;
  auto finish = [&] {
    if (!field.empty() && all_letters && letters >= minTermLength && letters <= maxTermLength &&
        !stop_words().contains(field)) {
      out.insert(field);
    }
    field.clear();
    letters = 0;
    all_letters = true;
  };
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = textfmt::decode_rune(text, i);
    i += n;
    bool digit = r >= '0' && r <= '9';
    bool ascii_letter = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
    // Without the UTF-8 locale only ASCII letters count.
    bool letter = !digit && r != 0xFFFD && (loc ? iswalpha_l(static_cast<wint_t>(r), loc) != 0 : ascii_letter);
    if (!letter && !digit) {
      finish();
      continue;
    }
    char32_t lower = r;
    if (letter) lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : (r | 0x20);
    textfmt::append_utf8(field, lower);
    ++letters;
    if (!letter) all_letters = false;
  }
  finish();
  return out;
}

std::vector<Group> Groups(const std::vector<std::string>& texts, const std::vector<std::string>& corpus,
                          const std::set<std::string>& lane_vocabulary) {
  std::vector<Group> groups;
  if (texts.empty()) return groups;
  std::vector<std::set<std::string>> docs;
  for (const auto& t : texts) docs.push_back(ContentWords(t));
  const std::vector<std::string>& base = corpus.empty() ? texts : corpus;
  std::map<std::string, int64_t> freq;
  for (const auto& t : base) {
    for (const auto& w : ContentWords(t)) ++freq[w];
  }
  const int64_t n = static_cast<int64_t>(base.size());
  const int64_t limit = std::max<int64_t>(2, (7 * n + 9) / 10);
  auto corpus_freq = [&](const std::string& w) {
    auto it = freq.find(w);
    return it == freq.end() ? int64_t(0) : it->second;
  };
  std::vector<bool> grouped(docs.size(), false);
  while (groups.size() < maxSuggestions) {
    std::map<std::string, int64_t> counts;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (grouped[i]) continue;
      for (const auto& w : docs[i]) {
        if (!lane_vocabulary.contains(w) && corpus_freq(w) <= limit) ++counts[w];
      }
    }
    const std::string* seed = nullptr;
    int64_t best = 0;
    for (const auto& [w, c] : counts) {
      if (!seed || c > best || (c == best && corpus_freq(w) < corpus_freq(*seed))) {
        seed = &w;
        best = c;
      }
    }
    if (!seed || best < minGroupSize || best * 10 < static_cast<int64_t>(texts.size())) break;
    std::map<std::string, int64_t> term_counts;
    int64_t members = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (grouped[i] || !docs[i].contains(*seed)) continue;
      grouped[i] = true;
      ++members;
      for (const auto& w : docs[i]) {
        if (!lane_vocabulary.contains(w)) ++term_counts[w];
      }
    }
    std::vector<std::pair<std::string, int64_t>> terms;
    for (auto& [w, c] : term_counts) {
      if (c >= 2) terms.emplace_back(w, c);
    }
    std::sort(terms.begin(), terms.end(), [&](const auto& a, const auto& b) {
      return std::make_tuple(-a.second, corpus_freq(a.first), a.first) <
             std::make_tuple(-b.second, corpus_freq(b.first), b.first);
    });
    Group g{.Count = members};
    for (size_t i = 0; i < terms.size() && i < maxTerms; ++i) g.Terms.push_back(terms[i].first);
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace halyx::routesample
