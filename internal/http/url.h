// Percent-encoding and query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::http {

// Query parameters: each name with its values in the order given.
class Values {
 public:
  // The first value for name, or "".
  std::string get(std::string_view name) const;
  const std::vector<std::string>* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return values_; }

  // "a=1&b=x+y": names sorted, each value query-escaped.
  std::string encode() const;

  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct ParsedQuery {
  Values values;
  errs::Error err;  // the first malformed pair, if any; the others are still parsed
};

// Parses "a=1&b=2&a=3". Pairs with a bad escape or a semicolon are skipped and
// reported through err.
ParsedQuery parse_query(std::string_view raw);

// A query component: space as "+", bytes outside A-Z a-z 0-9 - _ . ~ as %XX.
std::string query_escape(std::string_view s);
// A path segment: space as "%20", "/" escaped, "$&+,:;=@" kept.
std::string path_escape(std::string_view s);
// "+" becomes a space; a malformed escape fails with
// `invalid URL escape "%zz"`.
errs::Result<std::string> query_unescape(std::string_view s);
// Like query_unescape but "+" stays itself.
errs::Result<std::string> path_unescape(std::string_view s);

}  // namespace halyx::http
