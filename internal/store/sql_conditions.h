// The WHERE clause of a list query and the arguments of its placeholders,
// built one condition at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/store/sqlite.h"

namespace halyx::store {

struct SQLConditions {
  std::vector<std::string> conditions;
  sqlite::Args args;

  // A condition and the values of its placeholders, in order.
  void add(std::string condition, std::initializer_list<sqlite::Value> values = {}) {
    conditions.push_back(std::move(condition));
    args.insert(args.end(), values);
  }

  // "column = ?" for a filter field; an empty value filters nothing.
  void equal(std::string_view column, const std::string& value) {
    if (value.empty()) return;
    add(fmt::format("{} = ?", column), {value});
  }

  // Empty without conditions, else " WHERE a AND b ...".
  std::string where() const {
    std::string clause;
    for (size_t i = 0; i < conditions.size(); ++i) clause += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    return clause;
  }
};

// Appends the page bounds of a list query: a limit of 0 or less is no limit,
// and an offset without a limit reads to the end.
inline void appendSQLPage(std::string& sql, sqlite::Args& args, int64_t limit, int64_t offset) {
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
  } else if (offset > 0) {
    sql += " LIMIT -1";
  }
  if (offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(offset);
  }
}

}  // namespace halyx::store
