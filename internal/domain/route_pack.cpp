#include "internal/domain/route_pack.h"

#include <algorithm>
#include <cmath>

namespace halyx::domain {

bool IsValidRoutePackFollowUps(std::string_view followUps) {
  return followUps == RoutePackFollowUpsSwitch || followUps == RoutePackFollowUpsKeep ||
         followUps == RoutePackFollowUpsEach;
}

RoutePackFollowUps EffectiveFollowUps(std::string_view followUps) {
  return std::string(followUps.empty() ? RoutePackFollowUpsSwitch : followUps);
}

bool IsValidRouteReason(std::string_view reason) {
  return std::find(RouteReasons.begin(), RouteReasons.end(), reason) != RouteReasons.end();
}

bool RoutePackRuleThen::SendsToModel() const {
  return !Target.empty() && Target != RouteTargetFallback && Target != RouteTargetRouter;
}

void RoutePackRuleValue::to_json(jsonx::Writer& w) const {
  switch (Kind) {
    case RouteRuleValueNumber:
      if (std::isfinite(Number)) {
        w.number(Number);
      } else {
        w.null();
      }
      return;
    case RouteRuleValueWord:
      w.string(Word);
      return;
    case RouteRuleValueWords:
      w.begin_array();
      for (const auto& word : Words) w.string(word);
      w.end_array();
      return;
    case RouteRuleValueBool:
      w.boolean(Bool);
      return;
    case RouteRuleValueNone:
    case RouteRuleValueInvalid:
    default:
      w.null();
      return;
  }
}

errs::Status RoutePackRuleValue::from_json(const jsonx::json::value& v, RoutePackRuleValue& out,
                                           const jsonx::DecodeOptions&) {
  out = RoutePackRuleValue{};
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::string:
      out.Kind = RouteRuleValueWord;
      out.Word.assign(v.get_string().data(), v.get_string().size());
      return {};
    case boost::json::kind::array: {
      std::vector<std::string> words;
      words.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        if (e.is_string()) {
          words.emplace_back(e.get_string().data(), e.get_string().size());
        } else if (e.is_null()) {
          // A null element reads as an empty word, as a null string does.
          words.emplace_back();
        } else {
          out.Kind = RouteRuleValueInvalid;
          return {};
        }
      }
      out.Kind = RouteRuleValueWords;
      out.Words = std::move(words);
      return {};
    }
    case boost::json::kind::bool_:
      out.Kind = RouteRuleValueBool;
      out.Bool = v.get_bool();
      return {};
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      const double number = v.to_number<double>();
      // A number beyond the range of a double (1e400) does not read as one.
      if (!std::isfinite(number)) {
        out.Kind = RouteRuleValueInvalid;
        return {};
      }
      out.Kind = RouteRuleValueNumber;
      out.Number = number;
      return {};
    }
    case boost::json::kind::object:
    default:
      out.Kind = RouteRuleValueInvalid;
      return {};
  }
}

}  // namespace halyx::domain
