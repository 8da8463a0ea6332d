// The layers every request passes before the route table: the request id, the
// browser origin check and the JSON fallback for paths and methods that no
// route serves.
#include <string>

#include "internal/httpapi/server.h"
#include "internal/requestid/requestid.h"

namespace halyx::httpapi {

namespace {

constexpr std::string_view kCORSAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr std::string_view kCORSAllowHeaders =
    "Authorization, Content-Type, X-Quav-Halyx-Token, x-api-key, anthropic-version, anthropic-beta, "
    "OpenAI-Organization, OpenAI-Project, OpenAI-Beta, X-Client-Request-Id, HTTP-Referer, X-OpenRouter-Title, "
    "X-Title, X-OpenRouter-Categories, X-OpenRouter-Experimental-Metadata, X-Quav-Halyx-Session-Id, "
    "X-OpenCode-Session, X-OpenCode-Client, Mcp-Protocol-Version, Mcp-Method, Mcp-Name, Mcp-Session-Id, "
    "X-Quav-Halyx-Image-Gallery, X-Quav-Halyx-Image-Parent";
constexpr std::string_view kCORSExposeHeaders =
    "X-Quav-Halyx-Request-Id, X-Request-Id, request-id, X-Quav-Halyx-Data-Protection, "
    "X-Quav-Halyx-Data-Protection-Redactions, X-Quav-Halyx-Data-Protection-Categories, "
    "X-Quav-Halyx-Data-Protection-Processor, X-Quav-Halyx-Affinity, X-Quav-Halyx-Route-Affinity, "
    "X-Quav-Halyx-Route-Pack, X-Quav-Halyx-Route-Lane, X-Quav-Halyx-Resolved-Model, X-Quav-Halyx-Route-Fallback, "
    "X-Quav-Halyx-Route-Fallback-Reason, X-Quav-Halyx-Route-Reason, X-Quav-Halyx-Route-Rule, "
    "X-Quav-Halyx-Route-Guard, X-Quav-Halyx-Pool, X-Quav-Halyx-Pool-Target, X-Quav-Halyx-Pool-Strategy, "
    "X-Quav-Halyx-Selection-Reasons, Mcp-Session-Id, X-Quav-Halyx-Image-Ids";

// Captures what the router's built-in reply would send.
class fallbackRecorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void write_header(int status) override { code_ = status; }
  errs::Status write(std::string_view data) override {
    body_.append(data);
    return {};
  }
  errs::Status flush() override { return {}; }
  int status() const override { return code_; }
  int64_t written() const override { return static_cast<int64_t>(body_.size()); }

  const http::Header& recorded_header() const { return header_; }
  int code() const { return code_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  int code_ = 200;
  std::string body_;
};

}  // namespace

void writeCORSHeaders(http::ResponseWriter& w, std::string_view value) {
  http::Header& h = w.header();
  h.add("Vary", "Origin");
  h.set("Access-Control-Allow-Origin", value);
  h.set("Access-Control-Allow-Methods", kCORSAllowMethods);
  h.set("Access-Control-Allow-Headers", kCORSAllowHeaders);
  h.set("Access-Control-Expose-Headers", kCORSExposeHeaders);
  h.set("Access-Control-Max-Age", "600");
}

bool isCORSPreflight(const http::Request& r) {
  return r.method == "OPTIONS" && !r.header.get("Access-Control-Request-Method").empty();
}

http::Handler Server::Handler() {
  std::shared_ptr<Server> self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r) {
    // Request id: always a new one, whatever the caller sent.
    std::string id = requestid::New();
    requestid::SetResponseHeaders(&w.header(), id);
    r.context = requestid::WithContext(r.context, std::move(id));

    // Browser origins.
    std::string origin = r.header.get("Origin");
    if (!origin.empty()) {
      auto [value, allowed] = self->allowedCORSOrigin(origin);
      if (allowed) {
        writeCORSHeaders(w, value);
        if (isCORSPreflight(r)) {
          w.write_header(204);
          return;
        }
      } else if (!self->corsAllowedOrigins().empty()) {
        writeAPIError(w, &r, 403, "CORS_ORIGIN_NOT_ALLOWED", "CORS origin is not allowed.",
                      json::value(json::object{{"origin", origin}}));
        return;
      }
    }

    // The JSON fallback around the routes.
    Mux::Lookup l = self->mux_.lookup(r);
    if (!l.pattern.empty()) {
      if (l.kind == Mux::Lookup::Kind::Route) {
        for (auto& [name, value] : l.values) r.set_path_value(name, std::move(value));
        (*l.handler)(w, r);
      } else {
        Mux::serve_builtin(l, w, r);
      }
      return;
    }
    fallbackRecorder rec;
    Mux::serve_builtin(l, rec, r);
    if (rec.code() == 404) {
      writeAPIError(w, &r, 404, "ROUTE_NOT_FOUND", "This Quav Halyx Runtime does not serve that path.");
      return;
    }
    if (rec.code() == 405) {
      std::string allow = rec.recorded_header().get("Allow");
      if (!allow.empty()) w.header().set("Allow", allow);
      writeAPIError(w, &r, 405, "METHOD_NOT_ALLOWED", "This path does not accept that method.");
      return;
    }
    for (const auto& name : rec.recorded_header().keys()) {
      w.header().del(name);
      for (const auto& v : rec.recorded_header().values(name)) w.header().add(name, v);
    }
    w.write_header(rec.code());
    if (!rec.body().empty()) (void)w.write(rec.body());
  };
}

}  // namespace halyx::httpapi
