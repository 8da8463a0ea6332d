#include "testing/fakemodellist/fakemodellist.h"

#include "internal/jsontext/jsontext.h"

namespace halyx::testing {

namespace {

std::string models(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += "{\"id\":\"model-" + std::to_string(i) + "\",\"object\":\"model\"}";
  }
  return out + "]";
}

// The credential as providers see it: the bearer token, "x-api-key" or "api-key".
std::string presented_key(const http::Header& h) {
  std::string auth = h.get("Authorization");
  if (auth.starts_with("Bearer ")) return auth.substr(7);
  if (h.has("X-Api-Key")) return h.get("X-Api-Key");
  return h.get("Api-Key");
}

}  // namespace

void FakeModelList::route(std::string path, ModelListRoute r) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(r);
}

std::vector<ModelListRequest> FakeModelList::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeModelList::handle(http::ResponseWriter& w, http::Request& r) {
  ModelListRoute route;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({r.method, r.path, r.raw_query, r.header});
    auto it = r.raw_query.empty() ? routes_.end() : routes_.find(r.path + "?" + r.raw_query);
    if (it == routes_.end()) it = routes_.find(r.path);
    if (it != routes_.end()) {
      route = it->second;
      known = true;
    }
  }
  if (!known) {
    w.header().set("Content-Type", "application/json");
    w.write_header(404);
    (void)w.write(R"({"error":{"message":"Not found"}})");
    return;
  }
  using K = ModelListRoute::Kind;
  switch (route.kind) {
    case K::OpenAIList:
      w.header().set("Content-Type", "application/json");
      w.write_header(route.status);
      (void)w.write("{\"object\":\"list\",\"data\":" + models(route.count) + "}");
      return;
    case K::TypeSafeList:
      w.header().set("Content-Type", "application/json");
      w.write_header(route.status);
      (void)w.write("{\"models\":" + models(route.count) + "}");
      return;
    case K::RejectEchoingKey: {
      std::string message = "Incorrect API key provided: " + presented_key(r.header) +
                            ". You can find your API key in your account settings.";
      std::string body = "{\"error\":{\"message\":";
      jsontext::append_string(body, message);
      body += ",\"type\":\"invalid_request_error\"}}";
      w.header().set("Content-Type", "application/json");
      w.write_header(route.status);
      (void)w.write(body);
      return;
    }
    case K::Redirect:
      w.header().set("Location", route.body.empty() ? "/elsewhere" : route.body);
      w.write_header(route.status);
      (void)w.write("<a href=\"/elsewhere\">Found</a>");
      return;
    case K::HTML:
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.write_header(route.status);
      (void)w.write("<!DOCTYPE html><html><body><h1>Welcome</h1></body></html>");
      return;
    case K::Raw:
      w.write_header(route.status);
      if (!route.body.empty()) (void)w.write(route.body);
      return;
    case K::Silent:
      r.context.wait();
      return;
    case K::Handler:
      route.handler(w, r);
      return;
  }
}

}  // namespace halyx::testing
