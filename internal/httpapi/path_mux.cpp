#include "internal/httpapi/path_mux.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/http/url.h"

namespace halyx::httpapi {

std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string cleaned = "/";
  for (size_t k = 0; k < out.size(); k++) {
    if (k) cleaned += '/';
    cleaned += out[k];
  }
  if (p.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

bool isCleanURLPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // An empty segment is a repeated slash, unless it ends the path.
    if (seg.empty() && j != p.size()) return false;
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

namespace {

// The path of the request target as sent (escapes kept).
std::string_view escaped_path(const http::Request& r) {
  std::string_view t = r.target;
  if (t.starts_with('/')) return t.substr(0, t.find('?'));
  // The absolute form a proxy sends ("http://host/path?query").
  auto u = boost::urls::parse_uri(t);
  if (!u) return r.path;
  std::string_view path = u->encoded_path();
  return path.empty() ? std::string_view("/") : path;
}

std::string unescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto u = http::path_unescape(s);
  return u ? std::move(*u) : std::string(s);
}

// The path with each segment escaped, slashes kept.
std::string escape_path(std::string_view path) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = path.find('/', i);
    out += http::path_escape(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    out += '/';
    i = j + 1;
  }
  return out;
}

struct Split {
  std::vector<std::string_view> segs;
  std::vector<size_t> offsets;  // where each segment starts in the path
};

// "/a/b/" → ["a", "b", ""]; "/" → [""].
Split split_path(std::string_view path) {
  Split s;
  size_t i = path.starts_with('/') ? 1 : 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      s.segs.push_back(path.substr(i));
      s.offsets.push_back(i);
      break;
    }
    s.segs.push_back(path.substr(i, j - i));
    s.offsets.push_back(i);
    i = j + 1;
  }
  return s;
}

}  // namespace

errs::Status Mux::handle(std::string_view pattern, http::Handler handler) {
  size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos || sp == 0) return errs::fail(fmt::format("invalid route pattern {:?}", pattern));
  std::string method(pattern.substr(0, sp));
  std::string_view path = pattern.substr(sp + 1);
  if (!path.starts_with('/')) return errs::fail(fmt::format("invalid route pattern {:?}", pattern));
  Split split = split_path(path);
  Node* n = &root_;
  std::vector<std::string> names;
  for (size_t i = 0; i < split.segs.size(); i++) {
    std::string_view seg = split.segs[i];
    if (seg.starts_with('{') && seg.ends_with('}')) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.ends_with("...")) {
        if (i + 1 != split.segs.size()) return errs::fail(fmt::format("invalid route pattern {:?}", pattern));
        name.remove_suffix(3);
        if (!n->multi) n->multi = std::make_unique<Node>();
        n = n->multi.get();
      } else {
        if (!n->single) n->single = std::make_unique<Node>();
        n = n->single.get();
      }
      if (name.empty()) return errs::fail(fmt::format("invalid route pattern {:?}", pattern));
      if (names.size() == kMaxWildcards) {
        return errs::fail(fmt::format("route pattern {:?} has more than {} wildcards", pattern, kMaxWildcards));
      }
      names.emplace_back(name);
      continue;
    }
    auto it = n->literals.find(seg);
    if (it == n->literals.end()) it = n->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    n = it->second.get();
  }
  if (n->routes.contains(method)) return errs::fail(fmt::format("route pattern {:?} is registered twice", pattern));
  bool plain = names.empty();
  auto route = n->routes.emplace(method, Route{std::string(pattern), std::move(names), std::move(handler)}).first;
  // Map nodes never move, so the route can be found by its path directly.
  if (plain) literals_[std::string(path)].emplace_back(method, &route->second);
  routes_++;
  return {};
}

const Mux::Route* Mux::literal(std::string_view method, std::string_view escaped) const {
  auto it = literals_.find(escaped);
  if (it == literals_.end()) return nullptr;
  for (const auto& [m, route] : it->second) {
    if (m == method) return route;
  }
  return nullptr;
}

namespace {

// The segment that starts at pos and where the next one starts (npos after
// the last).
std::pair<std::string_view, size_t> segment_at(std::string_view path, size_t pos) {
  size_t j = path.find('/', pos);
  if (j == std::string_view::npos) return {path.substr(pos), std::string_view::npos};
  return {path.substr(pos, j - pos), j + 1};
}

size_t first_segment(std::string_view path) { return path.starts_with('/') ? 1 : 0; }

}  // namespace

const Mux::Route* Mux::match(const Node& n, std::string_view escaped, size_t pos, std::string_view method,
                             Captures& captured) {
  if (pos == std::string_view::npos) {
    auto it = n.routes.find(method);
    return it == n.routes.end() ? nullptr : &it->second;
  }
  auto [seg, next] = segment_at(escaped, pos);
  if (!n.literals.empty()) {
    auto it = n.literals.find(seg);
    if (it == n.literals.end() && seg.find('%') != std::string_view::npos) it = n.literals.find(unescape(seg));
    if (it != n.literals.end()) {
      if (const Route* r = match(*it->second, escaped, next, method, captured)) return r;
    }
  }
  if (n.single && !seg.empty()) {
    captured.values[captured.size++] = seg;
    if (const Route* r = match(*n.single, escaped, next, method, captured)) return r;
    captured.size--;
  }
  if (n.multi) {
    auto it = n.multi->routes.find(method);
    if (it != n.multi->routes.end()) {
      captured.values[captured.size++] = escaped.substr(pos);
      return &it->second;
    }
  }
  return nullptr;
}

void Mux::collect_methods(const Node& n, std::string_view escaped, size_t pos, std::vector<std::string>& methods) {
  if (pos == std::string_view::npos) {
    for (const auto& [m, _] : n.routes) methods.push_back(m);
    return;
  }
  auto [seg, next] = segment_at(escaped, pos);
  auto it = n.literals.find(seg);
  if (it == n.literals.end() && seg.find('%') != std::string_view::npos) it = n.literals.find(unescape(seg));
  if (it != n.literals.end()) collect_methods(*it->second, escaped, next, methods);
  if (n.single && !seg.empty()) collect_methods(*n.single, escaped, next, methods);
  if (n.multi) {
    for (const auto& [m, _] : n.multi->routes) methods.push_back(m);
  }
}

Mux::Lookup Mux::lookup(const http::Request& r) const {
  Lookup out;
  std::string_view escaped = escaped_path(r);
  // A clean path without escapes that a route without wildcards serves: the
  // most specific match there is.
  if (escaped.find('%') == std::string_view::npos && isCleanURLPath(r.path)) {
    // HEAD falls back to GET only after every HEAD route, so the trie decides it.
    if (const Route* route = literal(r.method, escaped)) {
      out.kind = Lookup::Kind::Route;
      out.handler = &route->handler;
      out.pattern = route->pattern;
      return out;
    }
  }
  size_t start = first_segment(escaped);
  Captures captured;
  const Route* route = match(root_, escaped, start, r.method, captured);
  if (!route && r.method == "HEAD") {
    captured.size = 0;
    route = match(root_, escaped, start, "GET", captured);
  }

  if (!isCleanURLPath(r.path) && r.method != "CONNECT") {
    std::string cleaned = cleanURLPath(r.path);
    out.kind = Lookup::Kind::Redirect;
    if (route) {
      out.pattern = route->pattern;
    } else {
      // The cleaned path may still be served.
      http::Request probe;
      probe.method = r.method;
      probe.path = cleaned;
      probe.target = cleaned;
      Lookup again = lookup(probe);
      if (again.kind == Lookup::Kind::Route) out.pattern = again.pattern;
    }
    out.location = escape_path(cleaned);
    if (!r.raw_query.empty()) out.location += "?" + r.raw_query;
    return out;
  }

  if (route) {
    out.kind = Lookup::Kind::Route;
    out.handler = &route->handler;
    out.pattern = route->pattern;
    out.values.reserve(route->names.size());
    for (size_t k = 0; k < route->names.size() && k < captured.size; k++) {
      out.values.emplace_back(route->names[k], unescape(captured.values[k]));
    }
    return out;
  }

  std::vector<std::string> methods;
  collect_methods(root_, escaped, start, methods);
  if (methods.empty()) {
    out.kind = Lookup::Kind::NotFound;
    return out;
  }
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.emplace_back("HEAD");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  out.kind = Lookup::Kind::MethodNotAllowed;
  for (size_t k = 0; k < methods.size(); k++) {
    if (k) out.allow += ", ";
    out.allow += methods[k];
  }
  return out;
}

void Mux::serve_builtin(const Lookup& l, http::ResponseWriter& w, const http::Request& r) {
  switch (l.kind) {
    case Lookup::Kind::Redirect: {
      w.header().set("Location", l.location);
      if (r.method == "GET" || r.method == "HEAD") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
        w.write_header(301);
        if (r.method == "GET") (void)w.write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", l.location));
      } else {
        w.write_header(301);
      }
      return;
    }
    case Lookup::Kind::MethodNotAllowed:
      w.header().set("Allow", l.allow);
      http::write_error(w, "Method Not Allowed", 405);
      return;
    case Lookup::Kind::NotFound:
    case Lookup::Kind::Route:
      http::write_error(w, "404 page not found", 404);
      return;
  }
}

void Mux::serve(http::ResponseWriter& w, http::Request& r) const {
  Lookup l = lookup(r);
  if (l.kind != Lookup::Kind::Route) {
    serve_builtin(l, w, r);
    return;
  }
  for (auto& [name, value] : l.values) r.set_path_value(name, std::move(value));
  (*l.handler)(w, r);
}

}  // namespace halyx::httpapi
