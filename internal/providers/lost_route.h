// The loss of a cluster worker during a call: the call is cancelled with a
// cause as soon as the loss is signalled, the failure becomes
// ErrClusterWorkerLost, and an event stream ends with one final error event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/providers/types.h"

namespace halyx::providers {

inline const errs::Error& ErrClusterWorkerLost = errs::sentinel("a Mac running this cluster model stopped");

// The event that ends a stream cut by a lost worker (with its two line feeds).
const std::string& clusterWorkerLostEvent();

// Where a cluster model is served now. Lost, when present, is a context that
// ends once when a worker of that formation stops.
struct ModelRoute {
  std::string BaseURL;
  std::optional<ctx::Context> Lost;
};

// A context cancelled with ErrClusterWorkerLost when lost fires, and the stop
// function that ends the watch (cancelling the context without that cause).
std::pair<ctx::Context, ctx::CancelFunc> cancelOnLost(const ctx::Context& parent, const ctx::Context& lost);

// True when the context was cancelled because the route was lost.
bool routeLost(const ctx::Context& c);

using InvokeFunc = std::function<errs::Result<Response>(const ctx::Context&)>;

// Runs invoke under the loss watch; the returned body keeps the watch armed
// until it is closed.
errs::Result<Response> invokeUntilLost(const ctx::Context& parent, const ctx::Context& lost, const InvokeFunc& invoke);

class lostRouteBody : public http::Body {
 public:
  lostRouteBody(ctx::Context c, ctx::CancelFunc stop, Response& response);
  ~lostRouteBody() override;
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override;

 private:
  size_t drain_tail(char* buf, size_t n);

  std::shared_ptr<http::Body> upstream_;
  ctx::Context ctx_;
  ctx::CancelFunc stop_;
  bool sse_ = false;
  std::string tail_;
  size_t tail_pos_ = 0;
  bool tail_pending_ = false;
  bool done_ = false;
  char last_[2] = {'\n', '\n'};
  errs::Error pending_err_;
  bool stopped_ = false;
};

std::shared_ptr<http::Body> newLostRouteBody(ctx::Context c, ctx::CancelFunc stop, Response& response);

}  // namespace halyx::providers
