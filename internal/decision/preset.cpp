// Decision preset definitions: checking a definition before it is stored and
// binding one request's input values into the questions it sends.
#include <set>

#include <re2/re2.h>

#include "internal/decision/decision.h"
#include "internal/decision/values.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::decision {

namespace {

const RE2& identifier() {
  static const RE2 re("[A-Za-z][A-Za-z0-9_-]{0,63}");
  return re;
}

const RE2& placeholder() {
  static const RE2 re(R"(\{\{([A-Za-z][A-Za-z0-9_-]{0,63})\}\})");
  return re;
}

bool is_identifier(std::string_view s) { return RE2::FullMatch(s, identifier()); }

bool blank(std::string_view s) { return textfmt::trim_space(s).empty(); }

size_t encoded_size(const JSON& v) { return rawjson::write(v).size(); }

JSON from_domain(const boost::json::value& v) {
  auto parsed = rawjson::parse(jsonx::encode(v));
  return parsed ? std::move(*parsed) : JSON();
}

JSON example_value(std::string_view type) {
  JSON o = JSON::object();
  if (type == "text") return JSON::string("example");
  if (type == "json") {
    o.set("example", JSON::string("value"));
  } else if (type == "choices") {
    o.set("first", JSON::string("First option"));
    o.set("second", JSON::string("Second option"));
  } else if (type == "levels") {
    JSON l = JSON::array();
    l.items().push_back(JSON::string("Low"));
    l.items().push_back(JSON::string("High"));
    return l;
  } else if (type == "yes_no") {
    o.set("true", JSON::string("Yes"));
    o.set("false", JSON::string("No"));
  }
  return o;
}

bool known_type(std::string_view t) {
  return t == "text" || t == "json" || t == "choices" || t == "levels" || t == "yes_no";
}

bool valid_for_type(std::string_view type, const JSON& v) {
  if (type == "text") return v.is_string();
  if (type == "json") return validContent(v, 0);
  if (type == "choices") return validChoices(v) || validChoiceList(v);
  if (type == "levels") return validLevels(v, 0);
  if (type == "yes_no") return validYesNo(v, 0);
  return false;
}

errs::Status validateValue(const std::string& name, const std::string& type, const JSON& value) {
  if (encoded_size(value) > MaxDefinitionBytes)
    return errs::fail(invalid("preset_inputs." + name, "This input is too large."));
  if (!valid_for_type(type, value))
    return errs::fail(invalid("preset_inputs." + name, "Provide a valid " + type + " value for " + name + "."));
  return {};
}

errs::Status validateFallbacks(const std::vector<std::string>& ids) {
  const std::string field = "decision.fallbackModelIds";
  if (ids.size() > MaxFallbackModels) return errs::fail(invalid(field, "Use no more than 3 fallback models."));
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (id.empty() || textfmt::trim_space(id).size() != id.size() || id.starts_with('@') ||
        id.size() > MaxFallbackModelBytes || !seen.insert(id).second)
      return errs::fail(invalid(field, "Choose each fallback model once."));
  }
  return {};
}

using Values = std::map<std::string, JSON, std::less<>>;

errs::Status spend(int64_t& remaining, size_t n) {
  remaining -= static_cast<int64_t>(n);
  if (remaining < 0) return errs::fail(invalid("preset_inputs", "The expanded questions are too large."));
  return {};
}

errs::Result<JSON> expand(const JSON& value, const Values& values, int depth, int64_t& remaining) {
  if (depth > MaxDepth) return errs::fail(invalid("questions", "Keep question content within 16 nested levels."));
  if (value.is_string()) {
    const std::string& text = value.text();
    if (auto st = spend(remaining, text.size()); !st) return errs::fail(st.error());
    struct Found {
      size_t begin, end;
      std::string name;
    };
    std::vector<Found> found;
    re2::StringPiece input(text);
    re2::StringPiece groups[2];
    size_t offset = 0;
    while (offset <= text.size() && placeholder().Match(input, offset, text.size(), RE2::UNANCHORED, groups, 2)) {
      size_t begin = static_cast<size_t>(groups[0].data() - text.data());
      found.push_back({begin, begin + groups[0].size(), std::string(groups[1].data(), groups[1].size())});
      offset = begin + groups[0].size();
    }
    if (found.empty()) return value;
    if (found.size() == 1 && found[0].begin == 0 && found[0].end == text.size()) {
      auto it = values.find(found[0].name);
      if (it == values.end())
        return errs::fail(invalid("decision.inputs", "Declare the input " + found[0].name + " before using it."));
      if (auto st = spend(remaining, encoded_size(it->second)); !st) return errs::fail(st.error());
      return it->second;
    }
    std::string out;
    size_t at = 0;
    for (const auto& f : found) {
      auto it = values.find(f.name);
      if (it == values.end() || !it->second.is_string())
        return errs::fail(invalid("decision.inputs", "Only text inputs can appear inside a sentence: " + f.name + "."));
      if (auto st = spend(remaining, it->second.text().size()); !st) return errs::fail(st.error());
      out.append(text, at, f.begin - at);
      out += it->second.text();
      at = f.end;
    }
    out.append(text, at, std::string::npos);
    return JSON::string(std::move(out));
  }
  if (value.is_array()) {
    JSON out = JSON::array();
    for (const auto& item : value.items()) {
      auto e = expand(item, values, depth + 1, remaining);
      if (!e) return e;
      out.items().push_back(std::move(*e));
    }
    return out;
  }
  if (value.is_object()) {
    JSON out = JSON::object();
    for (const auto& m : value.members()) {
      if (m.key.find("{{") != std::string::npos)
        return errs::fail(invalid("questions", "Use placeholders in values, not names."));
      auto e = expand(m.value, values, depth + 1, remaining);
      if (!e) return e;
      out.members().push_back({m.key, std::move(*e)});
    }
    return out;
  }
  return value;
}

}  // namespace

errs::Error invalid(std::string field, std::string message) {
  std::string text = message;
  return errs::typed(std::move(text), Error{std::move(field), std::move(message)});
}

bool validJSON(const JSON& v, int depth) {
  if (depth > MaxDepth) return false;
  if (v.is_array()) {
    for (const auto& item : v.items())
      if (!validJSON(item, depth + 1)) return false;
  } else if (v.is_object()) {
    for (const auto& m : v.members())
      if (!validJSON(m.value, depth + 1)) return false;
  }
  return true;
}

bool validContent(const JSON& v, int depth) {
  if (depth > MaxDepth) return false;
  if (v.is_string()) return !blank(v.text());
  if (v.is_array()) return !v.items().empty() && validJSON(v, depth);
  if (v.is_object()) return !v.members().empty() && validJSON(v, depth);
  return false;
}

bool validChoices(const JSON& v) {
  if (!v.is_object() || v.members().size() < MinChoices || v.members().size() > MaxChoices) return false;
  for (const auto& m : v.members())
    if (blank(m.key) || !(m.value.is_null() || m.value.is_string())) return false;
  return true;
}

bool validChoiceList(const JSON& v) {
  if (!v.is_array() || v.items().size() < MinChoices || v.items().size() > MaxChoices) return false;
  std::set<std::string_view> seen;
  for (const auto& item : v.items())
    if (!item.is_string() || blank(item.text()) || !seen.insert(item.text()).second) return false;
  return true;
}

bool validLevels(const JSON& v, int depth) {
  if (!v.is_array() || v.items().size() < MinChoices || v.items().size() > MaxChoices) return false;
  for (const auto& item : v.items())
    if (!validContent(item, depth + 1)) return false;
  return true;
}

bool validYesNo(const JSON& v, int depth) {
  if (!v.is_object()) return false;
  for (const auto& m : v.members())
    if ((m.key != "true" && m.key != "false") || !validContent(m.value, depth + 1)) return false;
  return true;
}

errs::Result<JSON> decode_value(std::string_view raw) {
  auto v = rawjson::parse(raw);
  if (!v) return v;
  rawjson::collapse_duplicate_members(*v);
  return v;
}

errs::Status ValidateQuestion(const JSON& question, std::string_view field) {
  std::string f(field);
  const JSON* instructions = question.is_object() ? question.find("instructions") : nullptr;
  if (!instructions || !validContent(*instructions, 0))
    return errs::fail(invalid(f + ".instructions", "Provide a question or instructions."));
  const JSON* type = question.find("type");
  const JSON* criteria = question.find("criteria");
  std::string t = type && type->is_string() ? type->text() : "";
  if (t == "choice") {
    if (!criteria || !validChoices(*criteria))
      return errs::fail(invalid(f + ".criteria", "Provide between 2 and 256 named choices."));
  } else if (t == "score") {
    if (!criteria || !validLevels(*criteria, 0))
      return errs::fail(invalid(f + ".criteria", "Provide between 2 and 256 scoring levels."));
  } else if (t == "noul") {
    if (criteria && !criteria->is_null() && !validYesNo(*criteria, 0))
      return errs::fail(invalid(f + ".criteria", "Use true and false descriptions for yes/no criteria."));
  } else {
    return errs::fail(invalid(f + ".type", "Choose choice, score, or noul."));
  }
  return {};
}

errs::Result<JSON> Bind(const domain::DecisionPreset& preset, const JSON& supplied) {
  if (supplied.is_object())
    for (const auto& m : supplied.members())
      if (!preset.Inputs.contains(m.key))
        return errs::fail(invalid("preset_inputs", "This preset does not accept one of the supplied inputs."));
  Values values;
  for (const auto& [name, input] : preset.Inputs) {
    const JSON* given = supplied.is_object() ? supplied.find(name) : nullptr;
    JSON value = given ? *given : (input.Default ? from_domain(*input.Default) : JSON());
    if (value.is_null() && (input.Required || !input.Default))
      return errs::fail(invalid("preset_inputs." + name, "Provide a value for " + name + "."));
    if (auto st = validateValue(name, input.Type, value); !st) return errs::fail(st.error());
    values.emplace(name, std::move(value));
  }

  int64_t remaining = MaxExpandedBytes;
  JSON out = JSON::object();
  for (const auto& q : preset.Questions) {
    auto instructions = expand(from_domain(q.Instructions), values, 0, remaining);
    if (!instructions) return errs::fail(instructions.error());
    JSON criteria;
    if (q.Criteria) {
      auto c = expand(from_domain(*q.Criteria), values, 0, remaining);
      if (!c) return errs::fail(c.error());
      criteria = std::move(*c);
    }
    const std::string field = "questions." + q.ID;
    if (q.Type == "choice" && criteria.is_array()) {
      JSON named = JSON::object();
      std::set<std::string> seen;
      for (const auto& item : criteria.items()) {
        if (!item.is_string()) return errs::fail(invalid(field + ".criteria", "Provide choice names as text."));
        if (!seen.insert(item.text()).second)
          return errs::fail(invalid(field + ".criteria", "Give each choice a different name."));
        named.members().push_back({item.text(), JSON()});
      }
      criteria = std::move(named);
    }
    JSON question = JSON::object();
    question.set("type", JSON::string(q.Type));
    question.set("instructions", std::move(*instructions));
    if (!criteria.is_null()) question.set("criteria", std::move(criteria));
    if (auto st = ValidateQuestion(question, field); !st) return errs::fail(st.error());
    out.set(q.ID, std::move(question));
  }
  return out;
}

errs::Status Validate(const std::optional<domain::DecisionPreset>& preset) {
  if (!preset) return {};
  const auto& d = *preset;
  if (jsonx::encode(d).size() > MaxDefinitionBytes)
    return errs::fail(invalid("decision", "Keep this preset under 256 KB."));
  if (d.Questions.empty() || d.Questions.size() > MaxQuestions)
    return errs::fail(invalid("decision.questions", "Add between 1 and 64 questions."));
  if (d.Inputs.size() > MaxInputs)
    return errs::fail(invalid("decision.inputs", "Use no more than 32 customizable inputs."));
  if (!d.InputMode.empty() && d.InputMode != "latest_user" && d.InputMode != "conversation")
    return errs::fail(invalid("decision.inputMode", "Choose the latest message or the conversation."));
  if (!d.Output.empty() && d.Output != "readable" && d.Output != "json")
    return errs::fail(invalid("decision.output", "Choose a readable or JSON result."));
  if (d.Review) {
    double c = d.Review->ConfidenceBelow, t = d.Review->YesNoThreshold;
    if (!(c >= 0 && c <= 1) || !(t >= 0 && t <= 1) || (t > 0 && t < 0.5))
      return errs::fail(invalid("decision.review", "Choose valid review thresholds."));
  }
  if (auto st = validateFallbacks(d.FallbackModelIDs); !st) return st;

  JSON sample = JSON::object();
  for (const auto& [name, input] : d.Inputs) {
    if (!is_identifier(name))
      return errs::fail(
          invalid("decision.inputs", "Use short input names with letters, numbers, underscores, or hyphens."));
    if (!known_type(input.Type))
      return errs::fail(invalid("decision.inputs." + name, "Choose a supported input type."));
    JSON value = example_value(input.Type);
    if (!input.Required && !input.Default)
      return errs::fail(invalid("decision.inputs." + name, "Set a default or require this input with each request."));
    if (input.Default) {
      value = from_domain(*input.Default);
      if (auto st = validateValue(name, input.Type, value); !st) return st;
    }
    sample.set(name, std::move(value));
  }

  std::set<std::string_view> ids;
  for (const auto& q : d.Questions)
    if (!is_identifier(q.ID) || !ids.insert(q.ID).second)
      return errs::fail(invalid("decision.questions", "Give every question a unique short name."));

  if (auto bound = Bind(d, sample); !bound) return errs::fail(bound.error());

  const std::string field = "decision.examples";
  if (d.Examples.size() > MaxExamples) return errs::fail(invalid(field, "Save no more than 16 examples."));
  for (const auto& e : d.Examples) {
    if (blank(e.Name) || blank(e.Text)) return errs::fail(invalid(field, "Give each example a name and some text."));
    for (const auto& [name, value] : e.Inputs) {
      auto it = d.Inputs.find(std::string(name));
      if (it == d.Inputs.end())
        return errs::fail(invalid(field, "An example refers to an input that is no longer defined."));
      if (auto st = validateValue(it->first, it->second.Type, from_domain(value)); !st) return st;
    }
  }
  return {};
}

std::optional<domain::DecisionPreset> Clone(const std::optional<domain::DecisionPreset>& preset) {
  // The definition's JSON values are owned by value, so a copy shares nothing.
  return preset;
}

}  // namespace halyx::decision
