#include "internal/protectionmodel/tokenizer.h"

#include <algorithm>
#include <queue>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "internal/fileio/fileio.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::protectionmodel {

namespace json = boost::json;

namespace tok {

struct Piece {
  int64_t start = 0;
  int64_t end = 0;
  // A space is put before the piece (ByteLevel's add_prefix_space).
  bool prefixSpace = false;
};

struct Token {
  int64_t id = 0;
  int64_t start = 0;
  int64_t end = 0;
  uint8_t special = 0;
};

// The printable stand-in of every byte, as byte-level tokenizers write them.
const std::vector<std::string>& byteChars() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      textfmt::append_utf8(t[static_cast<size_t>(b)], cp);
    }
    return t;
  }();
  return table;
}

const json::object* objectAt(const json::object& o, std::string_view key) {
  const json::value* m = o.if_contains(key);
  return m != nullptr && m->is_object() ? &m->as_object() : nullptr;
}

const json::object* objectAt(const json::value& v, std::string_view key) {
  return v.is_object() ? objectAt(v.as_object(), key) : nullptr;
}

std::string stringAt(const json::object& o, std::string_view key) {
  const json::value* m = o.if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

bool boolAt(const json::object& o, std::string_view key, bool fallback) {
  const json::value* m = o.if_contains(key);
  return m != nullptr && m->is_bool() ? m->as_bool() : fallback;
}

bool isNull(const json::object& o, std::string_view key) {
  const json::value* m = o.if_contains(key);
  return m == nullptr || m->is_null();
}

std::optional<int64_t> intOf(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.as_uint64());
  return std::nullopt;
}

// Rewrites a tokenizer's split expression into RE2 syntax: \s and \S as
// Unicode white space, possessive quantifiers as greedy ones. A trailing
// "\s+(?!\S)|\s+" is taken off and reported, since RE2 has no look-ahead;
// any other look-around makes the expression unsupported.
std::optional<std::string> translatePattern(std::string_view p, bool& whitespaceTail) {
  constexpr std::string_view kTail = R"(|\s+(?!\S)|\s+)";
  whitespaceTail = false;
  if (p.ends_with(kTail)) {
    whitespaceTail = true;
    p.remove_suffix(kTail.size());
  }
  constexpr std::string_view kSpaceClass = R"(\t\n\x0B\f\r \x{85}\p{Z})";
  std::string out;
  bool inClass = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      if (n == 's') {
        out += inClass ? std::string(kSpaceClass) : "[" + std::string(kSpaceClass) + "]";
      } else if (n == 'S') {
        if (inClass) return std::nullopt;
        out += "[^" + std::string(kSpaceClass) + "]";
      } else {
        out += '\\';
        out += n;
      }
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      out += c;
      continue;
    }
    if (c == '[') {
      inClass = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '(' && i + 2 < p.size() && p[i + 1] == '?' &&
        (p[i + 2] == '=' || p[i + 2] == '!' || p[i + 2] == '<')) {
      return std::nullopt;
    }
    if (c == '+' && !out.empty()) {
      char prev = out.back();
      bool escaped = out.size() >= 2 && out[out.size() - 2] == '\\';
      bool afterQuantifier = !escaped && (prev == '?' || prev == '*' || prev == '+');
      if (prev == '}') {
        // A counted repetition ("{1,3}"), not the end of a class name ("\p{L}").
        size_t open = out.rfind('{');
        afterQuantifier = open != std::string::npos && open + 1 < out.size() - 1 &&
                          out.find_first_not_of("0123456789,", open + 1) == out.size() - 1;
      }
      if (afterQuantifier) continue;  // a possessive quantifier, read as a greedy one
    }
    out += c;
  }
  if (whitespaceTail) {
    // (everything before)|(white space): the last group tells which matched.
    out = "(" + out + ")|([" + std::string(kSpaceClass) + "]+)";
  }
  return out;
}

bool whiteAt(std::string_view text, int64_t pos) {
  return textfmt::is_space_rune(textfmt::decode_rune(text, static_cast<size_t>(pos)).first);
}

int64_t lastRuneStart(std::string_view text, int64_t start, int64_t end) {
  int64_t k = end - 1;
  while (k > start && (static_cast<unsigned char>(text[static_cast<size_t>(k)]) & 0xC0) == 0x80) --k;
  return k;
}

enum class SplitBehavior { Isolated, Removed, MergedWithPrevious, MergedWithNext, Contiguous };

struct PreTokenizer {
  enum class Kind { Split, ByteLevel, Whitespace, WhitespaceSplit, Sequence };
  Kind kind = Kind::Split;
  std::shared_ptr<re2::RE2> pattern;
  bool whitespaceTail = false;
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  bool addPrefixSpace = false;
  std::vector<PreTokenizer> steps;
};

struct Range {
  int64_t start, end;
};

// The matches of a split expression inside [start, end).
std::vector<Range> splitMatches(const PreTokenizer& p, std::string_view text, int64_t start, int64_t end) {
  std::vector<Range> out;
  std::string_view piece = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  if (piece.data() == nullptr) piece = std::string_view("", 0);
  int groups = p.pattern->NumberOfCapturingGroups();
  int want = p.whitespaceTail ? groups + 1 : 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(want));
  size_t pos = 0;
  while (pos <= piece.size()) {
    if (!p.pattern->Match(re2::StringPiece(piece.data(), piece.size()), pos, piece.size(), re2::RE2::UNANCHORED,
                          m.data(), want)) {
      break;
    }
    int64_t s = m[0].data() - piece.data();
    int64_t e = s + static_cast<int64_t>(m[0].size());
    if (p.whitespaceTail && m[static_cast<size_t>(groups)].data() != nullptr && e < static_cast<int64_t>(piece.size()) &&
        !whiteAt(piece, e)) {
      // White space before a word keeps its last character for the word.
      int64_t last = lastRuneStart(piece, s, e);
      if (last > s) e = last;
    }
    if (e > s) out.push_back({start + s, start + e});
    if (e == static_cast<int64_t>(pos) || e == s) {
      pos = static_cast<size_t>(e) + (static_cast<size_t>(e) < piece.size()
                                          ? textfmt::decode_rune(piece, static_cast<size_t>(e)).second
                                          : 1);
    } else {
      pos = static_cast<size_t>(e);
    }
  }
  return out;
}

std::vector<Piece> applySplit(const PreTokenizer& p, std::string_view text, const Piece& in) {
  std::vector<Range> matches = splitMatches(p, text, in.start, in.end);
  // Alternating runs: (range, isMatch).
  std::vector<std::pair<Range, bool>> runs;
  int64_t cursor = in.start;
  for (const auto& m : matches) {
    if (m.start > cursor) runs.push_back({{cursor, m.start}, false});
    runs.push_back({m, true});
    cursor = m.end;
  }
  if (cursor < in.end) runs.push_back({{cursor, in.end}, false});
  if (p.invert)
    for (auto& r : runs) r.second = !r.second;
  std::vector<Piece> out;
  auto emit = [&](int64_t s, int64_t e) {
    if (e > s) out.push_back({s, e, false});
  };
  switch (p.behavior) {
    case SplitBehavior::Isolated:
      for (auto& r : runs) emit(r.first.start, r.first.end);
      break;
    case SplitBehavior::Removed:
      for (auto& r : runs)
        if (!r.second) emit(r.first.start, r.first.end);
      break;
    case SplitBehavior::Contiguous: {
      for (size_t i = 0; i < runs.size();) {
        size_t j = i + 1;
        if (runs[i].second)
          while (j < runs.size() && runs[j].second && runs[j].first.start == runs[j - 1].first.end) ++j;
        emit(runs[i].first.start, runs[j - 1].first.end);
        i = j;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      for (auto& r : runs) {
        if (r.second && !out.empty() && out.back().end == r.first.start) {
          out.back().end = r.first.end;
        } else {
          emit(r.first.start, r.first.end);
        }
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      int64_t pendingStart = -1;
      for (auto& r : runs) {
        if (r.second) {
          if (pendingStart < 0) pendingStart = r.first.start;
          continue;
        }
        emit(pendingStart >= 0 ? pendingStart : r.first.start, r.first.end);
        pendingStart = -1;
      }
      if (pendingStart >= 0) emit(pendingStart, in.end);
      break;
    }
  }
  if (!out.empty()) out.front().prefixSpace = in.prefixSpace;
  return out;
}

void preTokenize(const PreTokenizer& p, std::string_view text, std::vector<Piece>& pieces) {
  switch (p.kind) {
    case PreTokenizer::Kind::Sequence:
      for (const auto& step : p.steps) preTokenize(step, text, pieces);
      return;
    case PreTokenizer::Kind::ByteLevel:
      if (p.pattern) {
        std::vector<Piece> out;
        for (const auto& piece : pieces) {
          auto split = applySplit(p, text, piece);
          out.insert(out.end(), split.begin(), split.end());
        }
        pieces = std::move(out);
      }
      if (p.addPrefixSpace)
        for (auto& piece : pieces)
          if (!(piece.end > piece.start && text[static_cast<size_t>(piece.start)] == ' ')) piece.prefixSpace = true;
      return;
    default: {
      std::vector<Piece> out;
      for (const auto& piece : pieces) {
        auto split = applySplit(p, text, piece);
        out.insert(out.end(), split.begin(), split.end());
      }
      pieces = std::move(out);
      return;
    }
  }
}

struct Template {
  // Per element: the ids of a special token, or empty for the sequence itself.
  std::vector<std::vector<int64_t>> parts;
};

struct PostProcessor {
  bool trimOffsets = false;
  bool hasTemplate = false;
  Template single;
};

struct AddedToken {
  std::string content;
  int64_t id = 0;
  bool lstrip = false;
  bool rstrip = false;
  bool singleWord = false;
};

}  // namespace tok
using namespace tok;

struct Tokenizer::Impl {
  bool byteLevel = false;
  PreTokenizer pre;
  bool hasPre = false;
  // The model.
  bool wordLevel = false;
  std::unordered_map<std::string, int64_t> vocab;
  std::vector<std::string> tokenText;  // by id, for the byte-level offset trim
  struct Merge {
    int32_t rank;
    int64_t id;
  };
  std::unordered_map<uint64_t, Merge> merges;
  int64_t unkID = -1;
  bool fuseUnk = false;
  bool byteFallback = false;
  bool ignoreMerges = false;
  PostProcessor post;
  std::vector<AddedToken> added;
  // Added tokens by first byte, longest first.
  std::vector<std::vector<size_t>> addedByFirst = std::vector<std::vector<size_t>>(256);

  void bpe(std::string_view text, const Piece& piece, std::vector<Token>& out) const;
  void word(std::string_view text, const Piece& piece, std::vector<Token>& out) const;
};

namespace {

bool wordChar(std::string_view text, int64_t pos) {
  auto [r, n] = textfmt::decode_rune(text, static_cast<size_t>(pos));
  (void)n;
  return r == '_' || (r < 0x80 ? std::isalnum(static_cast<int>(r)) != 0 : !textfmt::is_space_rune(r));
}

errs::Result<PreTokenizer> parsePreTokenizer(const json::object& o, bool& byteLevel) {
  std::string type = stringAt(o, "type");
  PreTokenizer p;
  if (type == "Sequence") {
    p.kind = PreTokenizer::Kind::Sequence;
    const json::value* steps = o.if_contains("pretokenizers");
    if (steps == nullptr || !steps->is_array()) return errs::fail("pre-tokenizer sequence without steps");
    for (const auto& s : steps->as_array()) {
      if (!s.is_object()) return errs::fail("invalid pre-tokenizer");
      auto step = parsePreTokenizer(s.as_object(), byteLevel);
      if (!step) return step;
      p.steps.push_back(std::move(*step));
    }
    return p;
  }
  std::string expr;
  bool literal = false;
  if (type == "ByteLevel") {
    p.kind = PreTokenizer::Kind::ByteLevel;
    byteLevel = true;
    p.addPrefixSpace = boolAt(o, "add_prefix_space", true);
    if (!boolAt(o, "use_regex", true)) return p;
    expr = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
  } else if (type == "Whitespace") {
    p.kind = PreTokenizer::Kind::Whitespace;
    expr = R"([\p{L}\p{N}\p{M}_]+|[^\p{L}\p{N}\p{M}_\s]+)";
    p.behavior = SplitBehavior::Removed;
    p.invert = true;
  } else if (type == "WhitespaceSplit") {
    p.kind = PreTokenizer::Kind::WhitespaceSplit;
    expr = R"(\s+)";
    p.behavior = SplitBehavior::Removed;
  } else if (type == "Split") {
    p.kind = PreTokenizer::Kind::Split;
    const json::object* pattern = objectAt(o, "pattern");
    if (pattern == nullptr) return errs::fail("split without pattern");
    if (pattern->contains("Regex")) {
      expr = stringAt(*pattern, "Regex");
    } else if (pattern->contains("String")) {
      expr = stringAt(*pattern, "String");
      literal = true;
    } else {
      return errs::fail("split without pattern");
    }
    std::string behavior = stringAt(o, "behavior");
    if (behavior == "Isolated") {
      p.behavior = SplitBehavior::Isolated;
    } else if (behavior == "Removed") {
      p.behavior = SplitBehavior::Removed;
    } else if (behavior == "MergedWithPrevious") {
      p.behavior = SplitBehavior::MergedWithPrevious;
    } else if (behavior == "MergedWithNext") {
      p.behavior = SplitBehavior::MergedWithNext;
    } else if (behavior == "Contiguous") {
      p.behavior = SplitBehavior::Contiguous;
    } else {
      return errs::fail("unknown split behavior");
    }
    p.invert = boolAt(o, "invert", false);
  } else {
    return errs::fail("unknown pre-tokenizer");
  }
  std::string translated;
  if (literal) {
    translated = re2::RE2::QuoteMeta(expr);
  } else {
    auto t = translatePattern(expr, p.whitespaceTail);
    if (!t) return errs::fail("unsupported split expression");
    translated = *t;
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  p.pattern = std::make_shared<re2::RE2>(translated, opts);
  if (!p.pattern->ok()) return errs::fail("split expression does not compile");
  return p;
}

errs::Result<std::vector<int64_t>> specialIDs(const json::object& specials, const std::string& name) {
  const json::object* entry = nullptr;
  if (const json::value* v = specials.if_contains(name); v != nullptr && v->is_object()) entry = &v->as_object();
  if (entry == nullptr) return errs::fail("template names an unknown special token");
  const json::value* ids = entry->if_contains("ids");
  if (ids == nullptr || !ids->is_array()) return errs::fail("special token without ids");
  std::vector<int64_t> out;
  for (const auto& id : ids->as_array()) {
    auto n = intOf(id);
    if (!n) return errs::fail("invalid special token id");
    out.push_back(*n);
  }
  return out;
}

errs::Status parsePostProcessor(const json::object& o, PostProcessor& post) {
  std::string type = stringAt(o, "type");
  if (type == "Sequence") {
    const json::value* steps = o.if_contains("processors");
    if (steps == nullptr || !steps->is_array()) return errs::fail("post-processor sequence without steps");
    for (const auto& s : steps->as_array()) {
      if (!s.is_object()) return errs::fail("invalid post-processor");
      if (auto r = parsePostProcessor(s.as_object(), post); !r) return r;
    }
    return {};
  }
  if (type == "ByteLevel") {
    post.trimOffsets = post.trimOffsets || boolAt(o, "trim_offsets", true);
    return {};
  }
  if (type == "TemplateProcessing") {
    const json::value* single = o.if_contains("single");
    const json::object* specials = objectAt(o, "special_tokens");
    if (single == nullptr || !single->is_array()) return errs::fail("template without single");
    json::object noSpecials;
    if (specials == nullptr) specials = &noSpecials;
    Template t;
    for (const auto& piece : single->as_array()) {
      if (const json::object* st = objectAt(piece, "SpecialToken")) {
        auto ids = specialIDs(*specials, stringAt(*st, "id"));
        if (!ids) return errs::fail(ids.error());
        t.parts.push_back(std::move(*ids));
      } else if (objectAt(piece, "Sequence") != nullptr) {
        t.parts.push_back({});
      } else {
        return errs::fail("unknown template piece");
      }
    }
    post.hasTemplate = true;
    post.single = std::move(t);
    return {};
  }
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto idOf = [&](std::string_view key) -> std::optional<int64_t> {
      const json::value* v = o.if_contains(key);
      if (v == nullptr || !v->is_array() || v->as_array().size() != 2) return std::nullopt;
      return intOf(v->as_array()[1]);
    };
    auto cls = idOf("cls"), sep = idOf("sep");
    if (!cls || !sep) return errs::fail("invalid special tokens");
    post.hasTemplate = true;
    post.single.parts = {{*cls}, {}, {*sep}};
    if (type == "RobertaProcessing") post.trimOffsets = post.trimOffsets || boolAt(o, "trim_offsets", true);
    return {};
  }
  return errs::fail("unknown post-processor");
}

}  // namespace

void Tokenizer::Impl::word(std::string_view text, const Piece& piece, std::vector<Token>& out) const {
  std::string w(text.substr(static_cast<size_t>(piece.start), static_cast<size_t>(piece.end - piece.start)));
  if (auto it = vocab.find(w); it != vocab.end()) {
    out.push_back({it->second, piece.start, piece.end, 0});
  } else if (unkID >= 0) {
    out.push_back({unkID, piece.start, piece.end, 0});
  }
}

void Tokenizer::Impl::bpe(std::string_view text, const Piece& piece, std::vector<Token>& out) const {
  struct Symbol {
    int64_t id;
    int64_t start, end;
    int64_t prev, next;
    bool alive;
  };
  // The piece as units: one per byte (byte-level) or per character.
  std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> units;
  if (piece.prefixSpace) units.push_back({byteLevel ? byteChars()[' '] : std::string(" "), {piece.start, piece.start}});
  for (int64_t i = piece.start; i < piece.end;) {
    if (byteLevel) {
      units.push_back({byteChars()[static_cast<unsigned char>(text[static_cast<size_t>(i)])], {i, i + 1}});
      ++i;
    } else {
      size_t n = textfmt::decode_rune(text, static_cast<size_t>(i)).second;
      units.push_back({std::string(text.substr(static_cast<size_t>(i), n)), {i, i + static_cast<int64_t>(n)}});
      i += static_cast<int64_t>(n);
    }
  }
  if (units.empty()) return;
  if (ignoreMerges) {
    std::string whole;
    for (const auto& u : units) whole += u.first;
    if (auto it = vocab.find(whole); it != vocab.end()) {
      out.push_back({it->second, units.front().second.first, units.back().second.second, 0});
      return;
    }
  }
  std::vector<Symbol> syms;
  syms.reserve(units.size());
  for (const auto& u : units) {
    auto it = vocab.find(u.first);
    if (it != vocab.end()) {
      syms.push_back({it->second, u.second.first, u.second.second, 0, 0, true});
      continue;
    }
    if (byteFallback) {
      bool all = true;
      std::vector<int64_t> ids;
      for (unsigned char b : u.first) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto f = vocab.find(name);
        if (f == vocab.end()) {
          all = false;
          break;
        }
        ids.push_back(f->second);
      }
      if (all) {
        for (int64_t id : ids) syms.push_back({id, u.second.first, u.second.second, 0, 0, true});
        continue;
      }
    }
    if (unkID < 0) continue;
    if (fuseUnk && !syms.empty() && syms.back().id == unkID) {
      syms.back().end = u.second.second;
      continue;
    }
    syms.push_back({unkID, u.second.first, u.second.second, 0, 0, true});
  }
  int64_t n = static_cast<int64_t>(syms.size());
  for (int64_t i = 0; i < n; ++i) {
    syms[static_cast<size_t>(i)].prev = i - 1;
    syms[static_cast<size_t>(i)].next = i + 1 < n ? i + 1 : -1;
  }
  struct Candidate {
    int32_t rank;
    int64_t left;
    int64_t leftID, rightID;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto push = [&](int64_t left) {
    if (left < 0) return;
    const Symbol& a = syms[static_cast<size_t>(left)];
    if (a.next < 0) return;
    const Symbol& b = syms[static_cast<size_t>(a.next)];
    auto it = merges.find((static_cast<uint64_t>(a.id) << 32) | static_cast<uint32_t>(b.id));
    if (it != merges.end()) queue.push({it->second.rank, left, a.id, b.id});
  };
  for (int64_t i = 0; i < n; ++i) push(i);
  while (!queue.empty()) {
    Candidate c = queue.top();
    queue.pop();
    Symbol& a = syms[static_cast<size_t>(c.left)];
    if (!a.alive || a.id != c.leftID || a.next < 0) continue;
    Symbol& b = syms[static_cast<size_t>(a.next)];
    if (!b.alive || b.id != c.rightID) continue;
    auto it = merges.find((static_cast<uint64_t>(a.id) << 32) | static_cast<uint32_t>(b.id));
    a.id = it->second.id;
    a.end = b.end;
    b.alive = false;
    a.next = b.next;
    if (b.next >= 0) syms[static_cast<size_t>(b.next)].prev = c.left;
    push(a.prev);
    push(c.left);
  }
  for (int64_t i = 0; i >= 0 && i < n; i = syms[static_cast<size_t>(i)].next) {
    const Symbol& s = syms[static_cast<size_t>(i)];
    out.push_back({s.id, s.start, s.end, 0});
  }
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

errs::Result<Tokenizer> Tokenizer::FromFile(const std::string& path) {
  auto text = fileio::read_file(path);
  if (!text) return errs::fail("tokenizer file cannot be read");
  return FromJSON(*text);
}

errs::Result<Tokenizer> Tokenizer::FromJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return errs::fail("tokenizer file is not JSON");
  const json::object& root = doc.as_object();
  auto impl = std::make_unique<Impl>();

  if (!isNull(root, "normalizer")) return errs::fail("unknown normalizer");
  if (const json::object* pre = objectAt(doc, "pre_tokenizer")) {
    auto p = parsePreTokenizer(*pre, impl->byteLevel);
    if (!p) return errs::fail(p.error());
    impl->pre = std::move(*p);
    impl->hasPre = true;
  } else if (!isNull(root, "pre_tokenizer")) {
    return errs::fail("unknown pre-tokenizer");
  }

  const json::object* model = objectAt(doc, "model");
  if (model == nullptr) return errs::fail("tokenizer without model");
  std::string type = stringAt(*model, "type");
  if (type.empty() && model->contains("merges")) type = "BPE";
  if (type != "BPE" && type != "WordLevel") return errs::fail("unknown model");
  impl->wordLevel = type == "WordLevel";
  const json::object* vocab = objectAt(*model, "vocab");
  if (vocab == nullptr) return errs::fail("model without vocabulary");
  for (const auto& [token, idValue] : *vocab) {
    auto id = intOf(idValue);
    if (!id || *id < 0 || *id > UINT32_MAX) return errs::fail("invalid vocabulary id");
    impl->vocab.emplace(std::string(token), *id);
    if (static_cast<size_t>(*id) >= impl->tokenText.size()) impl->tokenText.resize(static_cast<size_t>(*id) + 1);
    impl->tokenText[static_cast<size_t>(*id)] = std::string(token);
  }
  if (std::string unk = stringAt(*model, "unk_token"); !unk.empty()) {
    if (auto it = impl->vocab.find(unk); it != impl->vocab.end()) impl->unkID = it->second;
  }
  if (!impl->wordLevel) {
    if (!stringAt(*model, "continuing_subword_prefix").empty() || !stringAt(*model, "end_of_word_suffix").empty()) {
      return errs::fail("unsupported subword affixes");
    }
    impl->fuseUnk = boolAt(*model, "fuse_unk", false);
    impl->byteFallback = boolAt(*model, "byte_fallback", false);
    impl->ignoreMerges = boolAt(*model, "ignore_merges", false);
    const json::value* merges = model->if_contains("merges");
    if (merges != nullptr && merges->is_array()) {
      int32_t rank = 0;
      for (const auto& m : merges->as_array()) {
        std::string a, b;
        if (m.is_string()) {
          std::string_view s = m.as_string();
          size_t space = s.find(' ', 1);
          if (space == std::string_view::npos) return errs::fail("invalid merge");
          a = std::string(s.substr(0, space));
          b = std::string(s.substr(space + 1));
        } else if (m.is_array() && m.as_array().size() == 2 && m.as_array()[0].is_string() &&
                   m.as_array()[1].is_string()) {
          a = std::string(m.as_array()[0].as_string());
          b = std::string(m.as_array()[1].as_string());
        } else {
          return errs::fail("invalid merge");
        }
        auto ia = impl->vocab.find(a), ib = impl->vocab.find(b), im = impl->vocab.find(a + b);
        if (ia == impl->vocab.end() || ib == impl->vocab.end() || im == impl->vocab.end()) {
          return errs::fail("merge of unknown tokens");
        }
        uint64_t key = (static_cast<uint64_t>(ia->second) << 32) | static_cast<uint32_t>(ib->second);
        impl->merges.emplace(key, Impl::Merge{rank++, im->second});
      }
    }
  }

  if (const json::object* post = objectAt(doc, "post_processor")) {
    if (auto r = parsePostProcessor(*post, impl->post); !r) return errs::fail(r.error());
  } else if (!isNull(root, "post_processor")) {
    return errs::fail("unknown post-processor");
  }

  if (const json::value* added = root.if_contains("added_tokens"); added != nullptr && added->is_array()) {
    for (const auto& t : added->as_array()) {
      if (!t.is_object()) return errs::fail("invalid added token");
      const json::object& o = t.as_object();
      const json::value* idValue = o.if_contains("id");
      auto id = idValue != nullptr ? intOf(*idValue) : std::nullopt;
      std::string content = stringAt(o, "content");
      if (!id || content.empty()) return errs::fail("invalid added token");
      impl->added.push_back(AddedToken{content, *id, boolAt(o, "lstrip", false), boolAt(o, "rstrip", false),
                                       boolAt(o, "single_word", false)});
    }
    for (size_t i = 0; i < impl->added.size(); ++i)
      impl->addedByFirst[static_cast<unsigned char>(impl->added[i].content[0])].push_back(i);
    for (auto& list : impl->addedByFirst) {
      std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
        return impl->added[a].content.size() > impl->added[b].content.size();
      });
    }
  }
  return Tokenizer(std::move(impl));
}

Encoding Tokenizer::Encode(std::string_view text) const {
  const Impl& t = *impl_;
  std::vector<Token> tokens;
  auto encodeSegment = [&](int64_t start, int64_t end) {
    if (end <= start) return;
    std::vector<Piece> pieces{{start, end, false}};
    if (t.hasPre) preTokenize(t.pre, text, pieces);
    for (const auto& p : pieces) {
      if (t.wordLevel) {
        t.word(text, p, tokens);
      } else {
        t.bpe(text, p, tokens);
      }
    }
  };
  // Added tokens are taken out of the text first; the rest is tokenised
  // between them.
  int64_t segment = 0;
  int64_t n = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < n && !t.added.empty();) {
    const auto& list = t.addedByFirst[static_cast<unsigned char>(text[static_cast<size_t>(i)])];
    const AddedToken* hit = nullptr;
    for (size_t k : list) {
      const AddedToken& a = t.added[k];
      if (text.substr(static_cast<size_t>(i)).starts_with(a.content)) {
        int64_t e = i + static_cast<int64_t>(a.content.size());
        if (a.singleWord && ((i > 0 && wordChar(text, i - 1)) || (e < n && wordChar(text, e)))) continue;
        hit = &a;
        break;
      }
    }
    if (hit == nullptr) {
      ++i;
      continue;
    }
    int64_t s = i, e = i + static_cast<int64_t>(hit->content.size());
    if (hit->lstrip)
      while (s > segment && whiteAt(text, s - 1)) --s;
    if (hit->rstrip)
      while (e < n && whiteAt(text, e)) ++e;
    encodeSegment(segment, s);
    tokens.push_back({hit->id, s, e, 0});
    segment = e;
    i = e;
  }
  encodeSegment(segment, n);

  if (t.post.trimOffsets && t.byteLevel) {
    const std::string& space = byteChars()[' '];
    for (auto& tok : tokens) {
      if (tok.id < 0 || static_cast<size_t>(tok.id) >= t.tokenText.size()) continue;
      std::string_view s = t.tokenText[static_cast<size_t>(tok.id)];
      if (s.starts_with(space))
        while (tok.start < tok.end && text[static_cast<size_t>(tok.start)] == ' ') ++tok.start;
      if (s.ends_with(space))
        while (tok.end > tok.start && text[static_cast<size_t>(tok.end - 1)] == ' ') --tok.end;
    }
  }

  Encoding out;
  auto append = [&](int64_t id, int64_t s, int64_t e, uint8_t special) {
    out.IDs.push_back(id);
    out.Offsets.push_back({s, e});
    out.SpecialTokensMask.push_back(special);
  };
  if (t.post.hasTemplate) {
    for (const auto& part : t.post.single.parts) {
      if (part.empty()) {
        for (const auto& tok : tokens) append(tok.id, tok.start, tok.end, 0);
      } else {
        for (int64_t id : part) append(id, 0, 0, 1);
      }
    }
  } else {
    for (const auto& tok : tokens) append(tok.id, tok.start, tok.end, 0);
  }
  return out;
}

}  // namespace halyx::protectionmodel
