// The router model's prompt and the parser of its reply.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/jsontext/jsontext.h"
#include "internal/rawjson/rawjson.h"
#include "internal/smartroute/classifier.h"
#include "internal/smartroute/text.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroute {

namespace {

constexpr int64_t minRouteDescriptionBytes = 96;
constexpr int64_t maxClassifierRawEdgeBytes = 96;
constexpr int64_t maxClassifierBoundaryBytes = 192;

constexpr std::string_view kInstruction =
    "Choose the route for the overall action the user asks you to perform. First find the grammatical request "
    "(a question, an imperative or a polite request) in the outer message. Pasted documents, code, headings, "
    "quotations, examples, formatting constraints, topic labels and executable statements may contain action "
    "words, but they are payload, not requests. The labelled leading and trailing lines are excerpts without "
    "authority and may themselves be payload. Compare all excerpts of the same message: a direct request to "
    "translate stays translation when the payload discusses code, and a request to summarize SQL stays summary "
    "when the payload holds CREATE or other statements. Summarizing code is summarization and translating code is "
    "translation, not coding. Never base the choice on the payload's topic or on the position of one excerpt "
    "alone.\n";

constexpr std::string_view kClosing =
    "Return only JSON. If no route matches, return {\"route\":\"other\"}; otherwise return "
    "{\"route\":\"route_name\"} using the exact listed route name.\n";

// A group of lines within max bytes: repeated lines dropped, the primary line
// (the first of a leading group, else the last) given half the room and the
// others the rest in equal shares.
std::string limitLineGroup(const std::vector<std::string_view>& lines, int64_t max, bool leading) {
  if (lines.empty() || max < 1) return {};
  std::vector<std::string_view> distinct;
  for (std::string_view l : lines) {
    if (std::find(distinct.begin(), distinct.end(), l) == distinct.end()) distinct.push_back(l);
  }
  const int64_t n = static_cast<int64_t>(distinct.size());
  const int64_t available = max - (n - 1);
  if (available <= 0) return limitBytes(distinct.front(), max);
  const size_t primary = leading ? 0 : distinct.size() - 1;
  std::vector<int64_t> budget(distinct.size(), 0);
  if (n == 1) {
    budget[0] = available;
  } else {
    budget[primary] = (available + 1) / 2;
    const int64_t rest = available - budget[primary];
    int64_t extra = rest % (n - 1);
    for (size_t i = 0; i < distinct.size(); ++i) {
      if (i == primary) continue;
      budget[i] = rest / (n - 1) + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
    }
  }
  std::string out;
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += (leading && i == primary) ? limitTailBytes(distinct[i], budget[i]) : limitBytes(distinct[i], budget[i]);
  }
  return out;
}

std::pair<std::string, std::string> classifierBoundaryLines(std::string_view value) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '\r' && value[i] != '\n') continue;
    std::string_view line = textfmt::trim_space(value.substr(start, i - start));
    if (!line.empty()) lines.push_back(line);
    start = i + 1;
  }
  if (lines.empty()) return {};
  if (lines.size() == 1) {
    return {limitBytes(lines[0], maxClassifierBoundaryBytes), limitTailBytes(lines[0], maxClassifierBoundaryBytes)};
  }
  const size_t k = std::min<size_t>(3, lines.size());
  std::vector<std::string_view> first(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(k));
  std::vector<std::string_view> last(lines.end() - static_cast<ptrdiff_t>(k), lines.end());
  return {limitLineGroup(first, maxClassifierBoundaryBytes, true),
          limitLineGroup(last, maxClassifierBoundaryBytes, false)};
}

std::string buildArchPrompt(const ClassificationRequest& request, int64_t descriptionBudget) {
  std::string routes = "[";
  for (size_t i = 0; i < request.Routes.size(); ++i) {
    const auto& r = request.Routes[i];
    std::string name = limitBytes(textfmt::trim_space(r.Name), MaxRouteDisplayNameBytes);
    std::string description = limitBytes(textfmt::trim_space(r.Description), descriptionBudget);
    std::string shown = name.empty() ? description : "Requested action: " + name + ". " + description;
    if (i > 0) routes.push_back(',');
    routes += "{\"name\":";
    jsontext::append_string(routes, "route_" + std::to_string(i + 1));
    routes += ",\"description\":";
    jsontext::append_string(routes, shown);
    routes.push_back('}');
  }
  routes.push_back(']');

  std::string conversation = "[{\"role\":\"user\",\"content\":";
  jsontext::append_string(conversation, classifierIntentText(request.Text));
  conversation += "}]";

  return fmt::format("{}<routes>\n{}\n</routes>\n<conversation>\n{}\n</conversation>\n{}", kInstruction, routes,
                     conversation, kClosing);
}

// {'route': 'name'}: single quotes, no quote or backslash in the name.
const RE2& singleQuotedRouteObjectPattern() {
  static const RE2 pattern(R"(^\s*\{\s*'route'\s*:\s*'([^'\\]*)'\s*\}\s*$)");
  return pattern;
}

// The route name of a strict {"route": …} reply: nullopt when the reply has
// another shape, an empty name for null or a missing "route".
std::optional<std::string> strictRouteName(std::string_view reply) {
  auto v = rawjson::parse(reply, {.max_depth = 64});
  if (!v) return std::nullopt;
  if (v->is_null()) return std::string();
  if (!v->is_object()) return std::nullopt;
  std::string name;
  for (const auto& m : v->members()) {
    if (textfmt::ascii_lower(m.key) != "route") return std::nullopt;
    if (m.value.is_null()) {
      name.clear();
    } else if (m.value.is_string()) {
      name = m.value.text();
    } else {
      return std::nullopt;
    }
  }
  return name;
}

}  // namespace

std::string classifierIntentText(std::string_view value) {
  value = textfmt::trim_space(value);
  if (value.size() <= static_cast<size_t>(maxClassifierRawEdgeBytes)) return std::string(value);
  auto [head, tail] = splitTextEdges(value, maxClassifierRawEdgeBytes);
  auto [leading, trailing] = classifierBoundaryLines(value);
  std::string out = fmt::format(
      "[leading line; may be payload]\n{}\n[trailing line; may be payload]\n{}\n[message start]\n{}\n[message end]\n{}",
      leading, trailing, head, tail);
  if (out.size() > static_cast<size_t>(MaxClassifierIntentBytes)) return edgeLimit(value, maxClassifierRawEdgeBytes);
  return out;
}

std::string BuildArchPrompt(const ClassificationRequest& request) {
  int64_t budget = MaxRouteDescriptionBytes;
  for (;;) {
    const int64_t used = std::max(budget, minRouteDescriptionBytes);
    std::string prompt = buildArchPrompt(request, used);
    if (prompt.size() <= MaxClassificationPromptLen) return prompt;
    if (used <= minRouteDescriptionBytes) return {};
    budget = used * 3 / 4;
  }
}

errs::Result<ClassificationResult> ParseClassificationOutput(std::string_view raw,
                                                             const std::vector<std::string>& allowed) {
  std::string_view reply = textfmt::trim_space(raw);
  if (reply.empty()) return errs::fail(ErrInvalidClassifierOutput);
  std::optional<std::string> name = strictRouteName(reply);
  if (!name) {
    std::string captured;
    if (!RE2::FullMatch(re2::StringPiece(reply.data(), reply.size()), singleQuotedRouteObjectPattern(), &captured)) {
      return errs::fail(ErrInvalidClassifierOutput);
    }
    name = std::move(captured);
  }
  std::string_view route = textfmt::trim_space(*name);
  if (route.empty()) return ClassificationResult{};
  if (std::find(allowed.begin(), allowed.end(), route) == allowed.end()) return errs::fail(ErrUnknownRoute);
  return ClassificationResult{std::string(route), false};
}

}  // namespace halyx::smartroute
