#include "internal/providers/lost_route.h"

#include <algorithm>
#include <cstring>

#include "internal/providers/json_body.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::providers {

const std::string& clusterWorkerLostEvent() {
  static const std::string event = [] {
    JSON error = json_object({{"code", json_string("CLUSTER_WORKER_LOST")},
                              {"message", json_string("A Mac running this model stopped. Load the model again.")},
                              {"messageKey", json_string("error.cluster.worker.lost")},
                              {"type", json_string("api_error")}});
    return "data: " + encodeProviderJSON(json_object({{"error", std::move(error)}})) + "\n\n";
  }();
  return event;
}

std::pair<ctx::Context, ctx::CancelFunc> cancelOnLost(const ctx::Context& parent, const ctx::Context& lost) {
  auto [call, cancel] = ctx::with_cancel_cause(parent);
  // The watch: a loss cancels the call with its own cause; it ends with stop.
  auto watch = std::make_shared<ctx::Registration>(lost.on_done([cancel] { cancel(ErrClusterWorkerLost); }));
  ctx::CancelFunc stop = [cancel, watch]() mutable {
    watch->reset();
    cancel(ctx::ErrCanceled);
  };
  return {call, stop};
}

bool routeLost(const ctx::Context& c) { return c.done() && errs::is(c.cause(), ErrClusterWorkerLost); }

errs::Result<Response> invokeUntilLost(const ctx::Context& parent, const ctx::Context& lost, const InvokeFunc& invoke) {
  auto [call, stop] = cancelOnLost(parent, lost);
  auto response = invoke(call);
  if (!response) {
    bool lost_now = routeLost(call);
    stop();
    if (lost_now) return errs::fail(ErrClusterWorkerLost);
    return errs::fail(response.error());
  }
  Response out = std::move(*response);
  out.Body = newLostRouteBody(call, stop, out);
  return out;
}

namespace {

bool is_event_stream(const http::Header& headers) {
  std::string type = headers.get("Content-Type");
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  return textfmt::ascii_lower(textfmt::trim_space(type)) == "text/event-stream";
}

}  // namespace

lostRouteBody::lostRouteBody(ctx::Context c, ctx::CancelFunc stop, Response& response)
    : upstream_(response.Body), ctx_(std::move(c)), stop_(std::move(stop)), sse_(is_event_stream(response.Headers)) {}

lostRouteBody::~lostRouteBody() {
  if (!stopped_ && stop_) stop_();
}

size_t lostRouteBody::drain_tail(char* buf, size_t n) {
  size_t k = std::min(n, tail_.size() - tail_pos_);
  std::memcpy(buf, tail_.data() + tail_pos_, k);
  tail_pos_ += k;
  if (tail_pos_ == tail_.size()) {
    tail_pending_ = false;
    done_ = true;
  }
  return k;
}

errs::Result<size_t> lostRouteBody::read(char* buf, size_t n) {
  if (pending_err_) {
    done_ = true;
    return errs::fail(pending_err_);
  }
  if (tail_pending_) return drain_tail(buf, n);
  if (done_ || n == 0) return size_t{0};
  auto got = upstream_ ? upstream_->read(buf, n) : errs::Result<size_t>(size_t{0});
  size_t count = got ? *got : 0;
  if (count == 1) {
    last_[0] = last_[1];
    last_[1] = buf[0];
  } else if (count >= 2) {
    last_[0] = buf[count - 2];
    last_[1] = buf[count - 1];
  }
  if (got || !routeLost(ctx_)) {
    if (got && count == 0) done_ = true;
    return got;
  }
  if (!sse_) {
    if (count > 0) {
      pending_err_ = ErrClusterWorkerLost;
      return count;
    }
    done_ = true;
    return errs::fail(ErrClusterWorkerLost);
  }
  tail_.clear();
  if (!(last_[0] == '\n' && last_[1] == '\n')) tail_ = "\n\n";
  tail_ += clusterWorkerLostEvent();
  tail_pos_ = 0;
  tail_pending_ = true;
  if (count > 0) return count;
  return drain_tail(buf, n);
}

errs::Status lostRouteBody::close() {
  errs::Status st;
  if (upstream_) st = upstream_->close();
  if (!stopped_) {
    stopped_ = true;
    if (stop_) stop_();
  }
  return st;
}

std::shared_ptr<http::Body> newLostRouteBody(ctx::Context c, ctx::CancelFunc stop, Response& response) {
  return std::make_shared<lostRouteBody>(std::move(c), std::move(stop), response);
}

}  // namespace halyx::providers
