// Clear follow-ups: short messages that continue the task under way. The word
// tables are built once, before any request, and only read afterwards.
#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "internal/smartroute/text.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroute {

namespace {

using Words = std::vector<std::string>;
using Phrase = std::vector<std::string_view>;
using WordSet = std::set<std::string, std::less<>>;

constexpr size_t maxAcknowledgementWords = 3;

const WordSet followUpWholeMessages = {
    "why",         "why not",      "how so",       "really",     "and",           "so",
    "shorter",     "longer",       "simpler",      "again",      "more",          "more please",
    "continue",    "please continue", "go on",     "keep going", "go ahead",      "thanks",
    "thank you",   "thx",          "ok",           "okay",       "sure",          "yes",
    "yes please",  "no",           "nope",         "explain",    "elaborate",     "explain that",
    "explain this", "explain it",  "fix it",       "fix that",   "try again",     "what else",
    "anything else", "more details"};

const std::vector<Phrase> followUpPrefixes = {
    {"make", "it"},    {"make", "that"},    {"make", "this"}, {"make", "them"}, {"shorter"},
    {"longer"},        {"simpler"},         {"again"},        {"continue"},     {"go", "on"},
    {"explain", "that"}, {"explain", "this"}, {"explain", "it"}, {"fix", "it"},  {"fix", "that"},
    {"fix", "this"},   {"add"},             {"try", "again"}, {"same", "but"},  {"same", "thing", "but"}};

const std::vector<Phrase> followUpConditionalPrefixes = {{"now"},      {"also"},    {"and"},
                                                         {"what", "about"}, {"how", "about"}, {"change"},
                                                         {"instead"},  {"more"},    {"less"}};

const std::vector<Phrase> followUpAcknowledgements = {{"thanks"}, {"thank", "you"}, {"ok"},
                                                      {"okay"},   {"sure"},         {"yes"}};

const std::vector<Phrase> followUpReferentialPrefixes = {{"can", "you"}, {"could", "you"}, {"please"}, {"why"}};

const WordSet followUpReferentialWords = {"it",   "that",     "this", "these", "those", "them",
                                          "above", "previous", "last", "same",  "again"};

const WordSet followUpNewTaskWords = {
    "draw",      "sketch",     "paint",    "image",     "images",     "picture",   "pictures",     "photo",
    "photos",    "illustration", "illustrate", "logo",   "icon",       "render",    "generate",     "create",
    "write",     "translate",  "translation", "diagram", "video",     "audio",     "speech",       "voice",
    "song",      "search",     "browse",   "code",      "offline",    "private",   "locally",      "local",
    "summarize", "summarise",  "summary",  "research",  "compare",    "english",   "spanish",      "french",
    "german",    "italian",    "portuguese", "dutch",   "russian",    "chinese",   "mandarin",     "japanese",
    "korean",    "arabic",     "hindi",    "turkish",   "polish",     "swedish",   "greek",        "hebrew",
    "vietnamese"};

// A word is a run of letters of any script, decimal digits and apostrophes.
const RE2& wordPattern() {
  static const RE2 pattern("([\\p{L}\\p{Nd}']+)");
  return pattern;
}

// Lower case, character by character. Only the letters whose lower case is an
// ASCII letter can change whether a word is in a table: the ASCII capitals,
// the Kelvin sign and the capital I with a dot.
std::string lowerForWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = textfmt::decode_rune(text, i);
    if (r >= 'A' && r <= 'Z') {
      out.push_back(static_cast<char>(r + ('a' - 'A')));
    } else if (r == 0x212A && n == 3) {
      out.push_back('k');
    } else if (r == 0x130 && n == 2) {
      out.push_back('i');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

Words followUpWords(std::string_view text) {
  std::string lower = lowerForWords(text);
  Words words;
  re2::StringPiece input(lower);
  std::string word;
  while (RE2::FindAndConsume(&input, wordPattern(), &word)) words.push_back(word);
  return words;
}

bool hasWordPrefix(const Words& words, size_t from, const Phrase& phrase) {
  if (words.size() - from < phrase.size()) return false;
  for (size_t k = 0; k < phrase.size(); ++k) {
    if (words[from + k] != phrase[k]) return false;
  }
  return true;
}

bool hasReferentialWord(const Words& words, size_t from) {
  return std::any_of(words.begin() + static_cast<ptrdiff_t>(from), words.end(),
                     [](const std::string& w) { return followUpReferentialWords.contains(w); });
}

bool clearFollowUpWords(const Words& words, size_t from) {
  const size_t n = words.size() - from;
  if (n == 0 || n > MaxFollowUpWords) return false;
  for (size_t k = from; k < words.size(); ++k) {
    if (followUpNewTaskWords.contains(words[k])) return false;
  }
  std::string joined;
  for (size_t k = from; k < words.size(); ++k) {
    if (k > from) joined.push_back(' ');
    joined += words[k];
  }
  if (followUpWholeMessages.contains(joined)) return true;
  for (const auto& p : followUpPrefixes) {
    if (hasWordPrefix(words, from, p)) return true;
  }
  for (const auto& p : followUpConditionalPrefixes) {
    if (!hasWordPrefix(words, from, p)) continue;
    if (hasReferentialWord(words, from + p.size()) || clearFollowUpWords(words, from + p.size())) return true;
  }
  for (const auto& p : followUpAcknowledgements) {
    if (!hasWordPrefix(words, from, p)) continue;
    if (n <= maxAcknowledgementWords || clearFollowUpWords(words, from + p.size())) return true;
  }
  for (const auto& p : followUpReferentialPrefixes) {
    if (hasWordPrefix(words, from, p) && hasReferentialWord(words, from + p.size())) return true;
  }
  return false;
}

}  // namespace

bool IsClearFollowUp(std::string_view text) { return clearFollowUpWords(followUpWords(text), 0); }

}  // namespace halyx::smartroute
