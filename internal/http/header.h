// HTTP header fields: an ordered multi-map whose names are kept in canonical
// form ("content-type" is stored and compared as "Content-Type").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyx::http {

// The canonical form of a header name: the first letter and every letter after
// a hyphen upper case, the rest lower case ("x-request-id" → "X-Request-Id").
// A name holding a space or a byte that is not allowed in a header name is
// returned unchanged.
std::string canonical_key(std::string_view name);

// True when name is a non-empty HTTP token (the bytes allowed in a field name).
bool valid_header_name(std::string_view name);

class Header {
 public:
  using Entry = std::pair<std::string, std::string>;  // canonical name, value
  using const_iterator = std::vector<Entry>::const_iterator;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

  // The first value for name, or "" when there is none.
  std::string get(std::string_view name) const;
  // Every value for name in the order they were added.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every value of name by one value; the field keeps the position of
  // its first occurrence.
  void set(std::string_view name, std::string_view value);
  // Appends a value.
  void add(std::string_view name, std::string_view value);
  // Removes every value of name.
  void del(std::string_view name);
  void clear() { entries_.clear(); }

  // Fields in the order they were added (one entry per value).
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // Field names, each once, in the order of first appearance.
  std::vector<std::string> keys() const;

  friend bool operator==(const Header&, const Header&) = default;

 private:
  std::vector<Entry> entries_;
};

// True when a comma-separated header value list holds token, compared without
// regard to ASCII case ("keep-alive, Upgrade" has "upgrade").
bool has_token(std::string_view value, std::string_view token);

}  // namespace halyx::http
