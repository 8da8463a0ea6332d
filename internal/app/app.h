// The assembled runtime service: every component is built here and handed to
// the others through narrow interfaces.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/response.h"

namespace halyx::app {

class App {
 public:
  // Builds the service from its start-up configuration. The context is the
  // program's signal context: loops started with it stop at the first signal.
  static errs::Result<std::unique_ptr<App>> New(const ctx::Context& c, const config::Config& cfg);

  // The HTTP handler of the API.
  http::Handler Handler() const { return handler_; }
  // The configuration the HTTP server is built from.
  config::Config ServerConfig() const { return cfg_; }
  // Tells the API that shut-down has begun.
  void BeginShutdown();
  // Closes the components in their shut-down order.
  errs::Status Close();

 private:
  App() = default;
  http::Handler handler_;
  config::Config cfg_;
};

}  // namespace halyx::app
