// Rule values of each kind, for the tests of facts and validation.
#pragma once

#include <string>
#include <vector>

#include "internal/domain/route_pack.h"

namespace halyx::smartroute::testvalues {

inline domain::RoutePackRuleValue num(double n) { return {domain::RouteRuleValueNumber, n, "", {}, false}; }
inline domain::RoutePackRuleValue word(std::string w) { return {domain::RouteRuleValueWord, 0, std::move(w), {}, false}; }
inline domain::RoutePackRuleValue words(std::vector<std::string> w) {
  return {domain::RouteRuleValueWords, 0, "", std::move(w), false};
}
inline domain::RoutePackRuleValue flag(bool b) { return {domain::RouteRuleValueBool, 0, "", {}, b}; }

}  // namespace halyx::smartroute::testvalues
