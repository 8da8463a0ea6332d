// The route table on the path mux, the families' registrations filling its
// slots, and the routes the frame answers itself.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/httpapi/server.h"
#include "internal/version/version.h"

namespace halyx::httpapi {

void Server::registerTable() {
  const auto& specs = routeSpecs();
  routeSlots_ = std::make_unique<RouteSlot[]>(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const RouteSpec& route = specs[i];
    RouteSlot* slot = &routeSlots_[i];
    slot->spec = &route;
    std::string key = routeKey(route.Method, route.Path);
    routeSlotByKey_.emplace(key, i);
    // The mux lives inside the server, so the handler may refer to it plainly.
    Server* self = this;
    http::Handler h = [self, slot](http::ResponseWriter& w, http::Request& r) {
      const http::Handler* registered = slot->handler.load(std::memory_order_acquire);
      if (registered) {
        (*registered)(w, r);
      } else {
        self->notImplemented(w, r);
      }
    };
    if (route.HalyxTokenRequired) h = requireAuth(std::move(h), route.TokenAccess, routeAppAccess(route));
    if (auto st = mux_.handle(key, std::move(h)); !st) {
      // The table is constant data: a pattern the mux refuses is a defect of
      // the build, found by every test that builds a server.
      std::fprintf(stderr, "register route %s: %s\n", key.c_str(), st.error().message().c_str());
      std::abort();
    }
  }
}

errs::Status Server::registerRoutes(std::string_view family, std::vector<RouteRegistration> routes) {
  std::lock_guard lock(registrationMu_);
  // Checked in full before anything is served, so a refused list leaves no
  // route half taken over.
  std::map<std::string, size_t, std::less<>> seen;
  for (const auto& reg : routes) {
    std::string key = routeKey(reg.Method, reg.Path);
    auto slot = routeSlotByKey_.find(key);
    if (slot == routeSlotByKey_.end()) {
      return errs::fail(fmt::format("{} routes: {} is not in the route table", family, key));
    }
    const RouteSpec& spec = *routeSlots_[slot->second].spec;
    if (reg.Access != spec.TokenAccess) {
      return errs::fail(fmt::format("{} routes: {} has access class \"{}\", the table says \"{}\"", family, key,
                                    reg.Access, spec.TokenAccess));
    }
    if (!reg.Handler) return errs::fail(fmt::format("{} routes: {} has no handler", family, key));
    if (auto taken = registeredFamilies_.find(key); taken != registeredFamilies_.end()) {
      return errs::fail(fmt::format("{} routes: {} is already served by the {} routes", family, key, taken->second));
    }
    if (!seen.emplace(key, slot->second).second) {
      return errs::fail(fmt::format("{} routes: {} is registered twice", family, key));
    }
  }
  for (auto& reg : routes) {
    std::string key = routeKey(reg.Method, reg.Path);
    registeredHandlers_.push_back(std::make_unique<const http::Handler>(std::move(reg.Handler)));
    routeSlots_[seen.at(key)].handler.store(registeredHandlers_.back().get(), std::memory_order_release);
    registeredFamilies_.emplace(std::move(key), std::string(family));
  }
  return {};
}

std::map<std::string, std::string, std::less<>> Server::registeredRoutes() const {
  std::lock_guard lock(registrationMu_);
  return registeredFamilies_;
}

// ---- the frame's own routes

void Server::registerFrameRoutes() {
  // The handlers refer to the server plainly: they live inside it.
  auto frame = [self = this](void (Server::*method)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [self, method](http::ResponseWriter& w, http::Request& r) { (self->*method)(w, r); };
  };
  auto st = registerRoutes("frame", {
                                        {"GET", "/health", "", frame(&Server::health)},
                                        {"GET", "/version", "", frame(&Server::version)},
                                        // The tool gateway's session end; it answers alike without one.
                                        {"DELETE", "/mcp", "tools", frame(&Server::closeMCPSession)},
                                    });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::abort();
  }
}

void Server::health(http::ResponseWriter& w, http::Request&) { writeJSONText(w, 200, R"({"status":"ok"})"); }

void Server::version(http::ResponseWriter& w, http::Request&) { writeJSON(w, 200, version::Get()); }

void Server::notImplemented(http::ResponseWriter& w, http::Request& r) {
  writeAPIError(w, &r, 501, "NOT_IMPLEMENTED", "This Quav Halyx Runtime does not offer that operation yet.");
}

void Server::closeMCPSession(http::ResponseWriter& w, http::Request&) { w.write_header(204); }

}  // namespace halyx::httpapi
