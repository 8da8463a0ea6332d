#include "internal/app/app.h"

#include "internal/version/version.h"

namespace halyx::app {

namespace {

void write_json(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  (void)w.write(body);
}

}  // namespace

errs::Result<std::unique_ptr<App>> App::New(const ctx::Context&, const config::Config& cfg) {
  std::unique_ptr<App> a(new App());
  a->cfg_ = cfg;
  a->handler_ = [](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET" && r.path == "/health") {
      write_json(w, 200, "{\"status\":\"ok\"}\n");
      return;
    }
    if (r.method == "GET" && r.path == "/version") {
      write_json(w, 200, version::json_line(version::Get()));
      return;
    }
    write_json(w, 404, "{\"error\":\"not found\"}\n");
  };
  return a;
}

void App::BeginShutdown() {}

errs::Status App::Close() { return {}; }

}  // namespace halyx::app
