// The path mux of the route table: "METHOD /path/{name}/{rest...}"
// patterns, the more specific pattern winning where two overlap (a literal
// segment beats a wildcard), HEAD served by GET routes, and the built-in
// replies for unclean paths (redirect), unknown paths (404) and unknown
// methods (405 with Allow). A path without wildcards is found in one hash
// lookup; the others walk a trie of segments.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"

namespace halyx::httpapi {

// The lexically cleaned form of a URL path: "/" for "", repeated slashes
// collapsed, "." and ".." resolved; a trailing slash is kept.
std::string cleanURLPath(std::string_view path);
// Whether cleanURLPath would leave the path as it is.
bool isCleanURLPath(std::string_view path);

class Mux {
 public:
  // What the router would do with a request.
  struct Lookup {
    enum class Kind { Route, Redirect, NotFound, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    // The handler of the matching route (Kind::Route only).
    const http::Handler* handler = nullptr;
    // "GET /v1/models/{id...}"; empty for the built-in replies, except a
    // redirect of an unclean path that a route would serve after cleaning.
    // Lives as long as the mux.
    std::string_view pattern;
    // The wildcard values by name, unescaped.
    std::vector<std::pair<std::string, std::string>> values;
    // Redirect target (path and query).
    std::string location;
    // Methods registered for the path, sorted, HEAD wherever GET is.
    std::string allow;
  };

  // Registers "METHOD /path". A malformed pattern or one already registered
  // is refused.
  errs::Status handle(std::string_view pattern, http::Handler handler);

  Lookup lookup(const http::Request& r) const;
  // Runs the built-in reply of a lookup that found no route.
  static void serve_builtin(const Lookup& l, http::ResponseWriter& w, const http::Request& r);
  // Serves the request: the route's handler with its wildcard values set, or
  // the built-in reply.
  void serve(http::ResponseWriter& w, http::Request& r) const;

  size_t size() const { return routes_; }

 private:
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Node;
  struct Route {
    std::string pattern;
    std::vector<std::string> names;
    http::Handler handler;
  };
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, PathHash, std::equal_to<>> literals;
    std::unique_ptr<Node> single;  // {name}
    std::unique_ptr<Node> multi;   // {name...}, always a leaf
    std::map<std::string, Route, std::less<>> routes;  // by method
  };

  // The route of a path without wildcards, by method.
  const Route* literal(std::string_view method, std::string_view escaped_path) const;
  static constexpr size_t kMaxWildcards = 16;
  // The wildcard values of a match as sent, in pattern order.
  struct Captures {
    std::array<std::string_view, kMaxWildcards> values;
    size_t size = 0;
  };
  // Walks the trie from the segment starting at pos (npos: past the last).
  static const Route* match(const Node& n, std::string_view escaped_path, size_t pos, std::string_view method,
                            Captures& captured);
  static void collect_methods(const Node& n, std::string_view escaped_path, size_t pos,
                              std::vector<std::string>& methods);

  Node root_;
  // Routes without wildcards by path, then method (a handful each).
  std::unordered_map<std::string, std::vector<std::pair<std::string, const Route*>>, PathHash, std::equal_to<>>
      literals_;
  size_t routes_ = 0;
};

}  // namespace halyx::httpapi
