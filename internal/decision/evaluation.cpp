// Evaluations: a chat body for a decision preset turned into an evaluation,
// direct evaluation bodies, images, a model's limits, the checks on its reply,
// recomputed confidences and the reply text.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base64/base64.h"
#include "internal/decision/decision.h"
#include "internal/decision/values.h"
#include "internal/http/sniff.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::decision {

namespace {

constexpr int64_t kMaxUsageTokens = 1000000000000;
constexpr double kProbabilityTolerance = 0.02;

// ---- reading a reply the way a typed decoder would: null is the zero value,
// any other type than the field's fails.

bool read_string(const JSON* v, std::string& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->text();
  return true;
}

bool read_double(const JSON* v, std::optional<double>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  auto d = v->to_double();
  if (!d) return false;
  out = *d;
  return true;
}

bool read_int(const JSON* v, int64_t& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  auto i = v->to_int64();
  if (!i) return false;
  out = *i;
  return true;
}

bool read_answer(const JSON& v, Answer& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!read_string(v.find("type"), out.Type) || !read_string(v.find("choice"), out.Choice) ||
      !read_double(v.find("noul"), out.Noul) || !read_double(v.find("score"), out.Score) ||
      !read_double(v.find("confidence"), out.Confidence))
    return false;
  if (const JSON* p = v.find("probabilities"); p && !p->is_null()) {
    if (!p->is_object()) return false;
    for (const auto& m : p->members()) {
      std::optional<double> d;
      if (!read_double(&m.value, d)) return false;
      out.Probabilities[m.key] = d.value_or(0);
    }
  }
  if (const JSON* l = v.find("legend"); l && !l->is_null()) {
    if (!l->is_object()) return false;
    for (const auto& m : l->members()) {
      std::string s;
      if (!read_string(&m.value, s)) return false;
      out.Legend[m.key] = s;
    }
  }
  return true;
}

bool unit(std::optional<double> v) { return v && std::isfinite(*v) && *v >= 0 && *v <= 1; }

double clamp_unit(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

double round4(double v) { return std::round(v * 10000) / 10000; }

size_t criteria_levels(const JSON& question) {
  const JSON* c = question.find("criteria");
  return c && c->is_array() ? c->items().size() : 0;
}

double choiceConfidence(const std::map<std::string, double>& probabilities) {
  size_t n = probabilities.size();
  if (n < 2) return 0;
  double m = 0;
  for (const auto& [_, p] : probabilities) m = std::max(m, p);
  double base = 1.0 / static_cast<double>(n);
  return clamp_unit((m - base) / (1 - base));
}

double scoreConfidence(const std::map<std::string, double>& probabilities, size_t levels) {
  if (levels < 2) return 0;
  std::vector<double> p(levels, 0);
  for (size_t i = 0; i < levels; ++i)
    if (auto it = probabilities.find(std::to_string(i)); it != probabilities.end()) p[i] = it->second;
  size_t mode = 0;
  for (size_t i = 1; i < levels; ++i)
    if (p[i] > p[mode]) mode = i;
  double spread = 0, uniform = 0;
  double middle = (static_cast<double>(levels) - 1) / 2;
  for (size_t i = 0; i < levels; ++i) {
    spread += std::fabs(static_cast<double>(i) - static_cast<double>(mode)) * p[i];
    uniform += std::fabs(static_cast<double>(i) - middle) / static_cast<double>(levels);
  }
  return clamp_unit(1 - spread / uniform);
}

std::string markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '*': out += "\\*"; break;
      case '_': out += "\\_"; break;
      case '[': out += "\\["; break;
      case ']': out += "\\]"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n':
      case '\r': out += ' '; break;
      case '`': out += "\\`"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<Image> parse_image(const JSON& item) {
  std::string declared, data;
  if (item.is_object()) {
    if (const JSON* t = item.find("content_type"); t && t->is_string()) declared = t->text();
    if (const JSON* b = item.find("base64"); b && b->is_string()) data = b->text();
  } else if (item.is_string()) {
    std::string_view text = textfmt::trim_space(item.text());
    if (text.size() > 4 && text.starts_with("data:")) {
      std::string_view rest = text.substr(5);
      auto comma = rest.find(',');
      if (comma == std::string_view::npos) return std::nullopt;
      std::string_view meta = rest.substr(0, comma);
      if (meta.size() < 7 || !meta.ends_with(";base64")) return std::nullopt;
      declared = std::string(meta.substr(0, meta.size() - 7));
      data = std::string(rest.substr(comma + 1));
    } else {
      data = std::string(text);
    }
  } else {
    return std::nullopt;
  }
  if (data.empty() || data.size() > MaxImageBase64) return std::nullopt;
  auto bytes = base64::decode(data, base64::Form::Std);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string sniffed = http::detect_content_type(*bytes);
  if (sniffed != "image/png" && sniffed != "image/jpeg" && sniffed != "image/webp") return std::nullopt;
  if (!declared.empty() && textfmt::ascii_lower(declared) != sniffed) return std::nullopt;
  return Image{sniffed, data};
}

}  // namespace

bool NeedsReview(const Answer& a, const std::optional<domain::DecisionReview>& review) {
  if (!review) return false;
  if (a.Confidence && *a.Confidence < review->ConfidenceBelow) return true;
  double t = review->YesNoThreshold;
  return a.Noul && t > 0 && 1 - t < *a.Noul && *a.Noul < t;
}

void Answer::to_json(jsonx::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string(Type);
  if (!Choice.empty()) {
    w.key("choice");
    w.string(Choice);
  }
  if (Noul) {
    w.key("noul");
    w.number(*Noul);
  }
  if (Score) {
    w.key("score");
    w.number(*Score);
  }
  if (!Probabilities.empty()) {
    w.key("probabilities");
    w.begin_object();
    for (const auto& [k, v] : Probabilities) {
      w.key(k);
      w.number(v);
    }
    w.end_object();
  }
  if (Confidence) {
    w.key("confidence");
    w.number(*Confidence);
  }
  if (!Legend.empty()) {
    w.key("legend");
    w.begin_object();
    for (const auto& [k, v] : Legend) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
  }
  w.end_object();
}

void Result::to_json(jsonx::Writer& w) const {
  w.begin_object();
  w.key("model");
  w.string(Model);
  w.key("answers");
  w.begin_object();
  for (const auto& [id, answer] : Answers) {
    w.key(id);
    answer.to_json(w);
  }
  w.end_object();
  if (Usage) {
    w.key("usage");
    w.begin_object();
    w.key("input_tokens");
    w.integer(Usage->InputTokens);
    w.key("output_tokens");
    w.integer(Usage->OutputTokens);
    w.end_object();
  }
  w.end_object();
}

std::string Result::json() const {
  std::string out;
  jsonx::Writer w(out);
  to_json(w);
  return out;
}

errs::Result<JSON> ChatState(const JSON& body, std::string_view mode) {
  const JSON* messages = body.find("messages");
  if (!messages || !messages->is_array() || messages->items().empty())
    return errs::fail(invalid("messages", "Send a message to evaluate."));
  JSON conversation = JSON::array();
  std::string latest_user;
  for (const JSON& m : messages->items()) {
    if (!m.is_object()) return errs::fail(invalid("messages", "Messages must be objects."));
    const JSON* role = m.find("role");
    std::string r = role && role->is_string() ? role->text() : "";
    if (r != "user" && r != "assistant" && r != "system" && r != "developer")
      return errs::fail(invalid("messages", "Decision presets accept text messages."));
    const JSON* content = m.find("content");
    std::string text;
    if (content && content->is_string()) {
      text = content->text();
    } else if (content && content->is_array()) {
      for (const JSON& part : content->items()) {
        const JSON* type = part.is_object() ? part.find("type") : nullptr;
        if (!type || !type->is_string() || type->text() != "text")
          return errs::fail(invalid("messages", "Decision presets accept text messages only."));
        const JSON* t = part.find("text");
        if (!t || !t->is_string()) return errs::fail(invalid("messages", "Provide text in each message."));
        text += t->text();
        text += '\n';
      }
    } else {
      return errs::fail(invalid("messages", "Decision presets accept text messages."));
    }
    if (r == "user") latest_user = text;
    JSON entry = JSON::object();
    entry.set("role", JSON::string(r));
    entry.set("content", JSON::string(text));
    conversation.items().push_back(std::move(entry));
  }
  if (textfmt::is_blank(latest_user))
    return errs::fail(invalid("messages", "Send a non-empty user message to evaluate."));
  if (mode == "conversation") return conversation;
  return JSON::string(latest_user);
}

errs::Result<std::vector<Image>> ParseImages(const JSON& body) {
  std::vector<Image> out;
  const JSON* images = body.find("images");
  if (!images || images->is_null()) return out;
  if (!images->is_array() || images->items().size() > MaxImages)
    return errs::fail(invalid("images", fmt::format("Send up to {} images as data URLs or base64.", MaxImages)));
  for (size_t i = 0; i < images->items().size(); ++i) {
    auto image = parse_image(images->items()[i]);
    if (!image)
      return errs::fail(invalid(fmt::format("images.{}", i),
                                       "Send each image as a PNG, JPEG, or WebP data URL or base64 string."));
    out.push_back(std::move(*image));
  }
  return out;
}

errs::Status CheckCapability(const JSON& body, const domain::DecisionCapability& capability,
                             const std::vector<Image>& images) {
  if (!images.empty() && !capability.Vision)
    return errs::fail(invalid(
        "images", "This decision model does not read images. Choose a model that does, or remove the images."));
  const JSON* questions = body.find("questions");
  std::map<std::string, const JSON*> sorted;
  if (questions && questions->is_object())
    for (const auto& m : questions->members()) sorted[m.key] = &m.value;
  if (capability.MaxQuestions > 0 && static_cast<int64_t>(sorted.size()) > capability.MaxQuestions)
    return errs::fail(invalid(
        "questions", fmt::format("This decision model answers up to {} questions per request.", capability.MaxQuestions)));
  for (const auto& [id, q] : sorted) {
    const JSON* type = q->is_object() ? q->find("type") : nullptr;
    std::string t = type && type->is_string() ? type->text() : "";
    const JSON* criteria = q->is_object() ? q->find("criteria") : nullptr;
    std::string field = "questions." + id + ".criteria";
    if (t == "choice") {
      int64_t names = criteria && criteria->is_object() ? static_cast<int64_t>(criteria->members().size()) : 0;
      if (capability.MaxOptions > 0 && names > capability.MaxOptions)
        return errs::fail(invalid(
            field, fmt::format("This decision model scores up to {} choices per question.", capability.MaxOptions)));
    } else if (t == "score") {
      int64_t levels = criteria && criteria->is_array() ? static_cast<int64_t>(criteria->items().size()) : 0;
      int64_t limit = capability.MaxScoreLevels != 0 ? capability.MaxScoreLevels : capability.MaxOptions;
      if (limit > 0 && levels > limit)
        return errs::fail(
            invalid(field, fmt::format("This decision model scores up to {} levels per question.", limit)));
    }
  }
  return {};
}

errs::Result<Result> ParseResult(std::string_view raw, const JSON& questions) {
  const errs::Error invalid = errs::New("invalid evaluation response");
  auto doc = decode_value(raw);
  if (!doc || !(doc->is_object() || doc->is_null())) return errs::fail(invalid);
  Result result;
  if (doc->is_object()) {
    if (!read_string(doc->find("model"), result.Model)) return errs::fail(invalid);
    if (const JSON* answers = doc->find("answers"); answers && !answers->is_null()) {
      if (!answers->is_object()) return errs::fail(invalid);
      for (const auto& m : answers->members()) {
        Answer a;
        if (!read_answer(m.value, a)) return errs::fail(invalid);
        result.Answers[m.key] = std::move(a);
      }
    }
    if (const JSON* usage = doc->find("usage"); usage && !usage->is_null()) {
      if (!usage->is_object()) return errs::fail(invalid);
      Usage u;
      if (!read_int(usage->find("input_tokens"), u.InputTokens) ||
          !read_int(usage->find("output_tokens"), u.OutputTokens))
        return errs::fail(invalid);
      result.Usage = u;
    }
  }
  std::map<std::string, const JSON*> sorted;
  if (questions.is_object())
    for (const auto& m : questions.members()) sorted[m.key] = &m.value;
  if (result.Model.empty() || result.Answers.size() != sorted.size()) return errs::fail(invalid);
  if (result.Usage && (result.Usage->InputTokens < 0 || result.Usage->OutputTokens < 0 ||
                       result.Usage->InputTokens > kMaxUsageTokens || result.Usage->OutputTokens > kMaxUsageTokens))
    return errs::fail("invalid evaluation usage");

  for (const auto& [id, q] : sorted) {
    auto it = result.Answers.find(id);
    const JSON* type = q->is_object() ? q->find("type") : nullptr;
    if (!q->is_object() || it == result.Answers.end() || !type || !type->is_string() || it->second.Type != type->text())
      return errs::fail("invalid evaluation answer");
    const Answer& a = it->second;
    if (a.Type == "noul") {
      if (!unit(a.Noul)) return errs::fail("invalid yes/no answer");
      continue;
    }
    if (a.Type != "choice" && a.Type != "score") return errs::fail("invalid answer type");
    if (!unit(a.Confidence) || a.Probabilities.size() < 2) return errs::fail("invalid answer confidence");
    std::vector<std::string> expected;
    if (a.Type == "choice") {
      const JSON* criteria = q->find("criteria");
      if (criteria && criteria->is_object())
        for (const auto& m : criteria->members())
          if (std::find(expected.begin(), expected.end(), m.key) == expected.end()) expected.push_back(m.key);
      if (std::find(expected.begin(), expected.end(), a.Choice) == expected.end())
        return errs::fail("invalid choice");
    } else {
      size_t levels = criteria_levels(*q);
      if (!a.Score || !std::isfinite(*a.Score) || *a.Score < 0 ||
          *a.Score > static_cast<double>(levels) - 1)
        return errs::fail("invalid score");
      for (size_t i = 0; i < levels; ++i) expected.push_back(std::to_string(i));
    }
    if (a.Probabilities.size() != expected.size()) return errs::fail("invalid probabilities");
    double sum = 0;
    for (const auto& [key, p] : a.Probabilities) {
      if (std::find(expected.begin(), expected.end(), key) == expected.end() || !unit(p))
        return errs::fail("invalid probability");
      sum += p;
    }
    if (std::fabs(sum - 1) > kProbabilityTolerance) return errs::fail("invalid probability total");
  }
  return result;
}

void NormalizeConfidence(Result& result, const JSON& questions) {
  for (auto& [id, answer] : result.Answers) {
    const JSON* q = questions.is_object() ? questions.find(id) : nullptr;
    if (answer.Type == "choice") {
      answer.Confidence = round4(choiceConfidence(answer.Probabilities));
    } else if (answer.Type == "score") {
      answer.Confidence = round4(scoreConfidence(answer.Probabilities, q ? criteria_levels(*q) : 0));
    } else {
      answer.Confidence.reset();
    }
  }
}

errs::Result<std::string> Content(const Result& result, const domain::DecisionPreset& preset) {
  std::map<std::string, bool> review;
  for (const auto& [id, a] : result.Answers)
    if (NeedsReview(a, preset.Review)) review[id] = true;

  if (preset.Output == "json") {
    std::string out;
    jsonx::Writer w(out);
    w.begin_object();
    w.key("answers");
    w.begin_object();
    for (const auto& [id, a] : result.Answers) {
      w.key(id);
      a.to_json(w);
    }
    w.end_object();
    w.key("model");
    w.string(result.Model);
    if (!review.empty()) {
      w.key("needs_review");
      w.begin_object();
      for (const auto& [id, _] : review) {
        w.key(id);
        w.boolean(true);
      }
      w.end_object();
    }
    w.end_object();
    return out;
  }

  std::vector<std::pair<std::string, std::string>> order;  // id, label
  if (preset.Questions.empty()) {
    for (const auto& [id, _] : result.Answers) order.emplace_back(id, id);
  } else {
    for (const auto& q : preset.Questions) order.emplace_back(q.ID, q.Name.empty() ? q.ID : q.Name);
  }
  std::string out;
  for (const auto& [id, label] : order) {
    auto it = result.Answers.find(id);
    if (it == result.Answers.end()) continue;
    const Answer& a = it->second;
    out += "**" + markdown(label) + ":** ";
    if (a.Type == "choice") {
      out += markdown(a.Choice);
    } else if (a.Type == "score") {
      out += fmt::format("{:.2f}", a.Score.value_or(0));
      if (!a.Legend.empty()) out += fmt::format(" / {}", a.Legend.size() - 1);
    } else if (a.Type == "noul") {
      out += fmt::format("{:.1f}% probability of yes", a.Noul.value_or(0) * 100);
    }
    if (a.Confidence) out += fmt::format(" \u00b7 confidence {:.2f}", *a.Confidence);
    if (review.contains(id)) out += " \u00b7 needs review";
    out += '\n';
  }
  return std::string(textfmt::trim_space(out));
}

errs::Status ValidateNative(const JSON& body) {
  const JSON* state = body.is_object() ? body.find("state") : nullptr;
  if (!state || !validContent(*state, 0))
    return errs::fail(invalid("state", "Provide text, an object, or an array to evaluate."));
  const JSON* questions = body.find("questions");
  if (!questions || !questions->is_object() || questions->members().empty() ||
      questions->members().size() > MaxQuestions)
    return errs::fail(invalid("questions", "Provide between 1 and 64 questions."));
  for (const auto& m : questions->members()) {
    if (!m.value.is_object()) return errs::fail(invalid("questions", "Each question must be an object."));
    if (auto st = ValidateQuestion(m.value, "questions." + m.key); !st) return st;
  }
  if (auto images = ParseImages(body); !images) return errs::fail(images.error());
  return {};
}

errs::Result<std::string> Apply(const domain::DecisionPreset& preset, std::string_view raw) {
  auto decoded = decode_value(raw);
  if (!decoded || !decoded->is_object()) return errs::fail(invalid("body", "Provide a JSON request object."));
  JSON& body = *decoded;
  for (std::string_view name : {"questions", "state", "halyx_decision"})
    if (body.find(name))
      return errs::fail(invalid(std::string(name), "Use the preset's declared inputs to customize this decision."));
  for (std::string_view name : {"tools", "functions"}) {
    const JSON* v = body.find(name);
    if (v && !v->is_null() && !(v->is_array() && v->items().empty()))
      return errs::fail(invalid(std::string(name), "Decision presets return evaluations and do not call tools."));
    body.erase(name);
  }
  for (std::string_view name : {"tool_choice", "function_call"}) {
    const JSON* v = body.find(name);
    if (v && !v->is_null() && !(v->is_string() && (v->text() == "none" || v->text() == "auto")))
      return errs::fail(invalid(std::string(name), "Decision presets do not call tools."));
    body.erase(name);
  }
  if (const JSON* rf = body.find("response_format"); rf && !rf->is_null()) {
    const JSON* type = rf->is_object() ? rf->find("type") : nullptr;
    bool ok = type && type->is_string() &&
              (type->text() == "text" || (type->text() == "json_object" && preset.Output == "json"));
    if (!ok) return errs::fail(invalid("response_format", "Choose the reply style in the decision preset."));
  }
  body.erase("response_format");
  if (const JSON* n = body.find("n"); n && !n->is_null() && !(n->is_number() && n->to_double() == 1.0))
    return errs::fail(invalid("n", "Decision presets return one evaluation per request."));
  JSON inputs = JSON::object();
  if (const JSON* given = body.find("preset_inputs")) {
    if (!given->is_object()) return errs::fail(invalid("preset_inputs", "Provide customizable inputs as an object."));
    inputs = *given;
  }
  auto questions = Bind(preset, inputs);
  if (!questions) return errs::fail(questions.error());
  if (auto state = ChatState(body, preset.InputMode); !state) return errs::fail(state.error());
  body.set("questions", std::move(*questions));
  body.erase("preset_inputs");
  std::string out = rawjson::write(body, rawjson::WriteOptions{.escape_html = true, .sort_keys = true});
  if (out.size() > MaxEvaluationBytes)
    return errs::fail(invalid("preset_inputs", "The expanded evaluation is too large."));
  return out;
}

}  // namespace halyx::decision
