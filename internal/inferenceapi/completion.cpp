// The road's completion: what every way out of a request leaves behind, the
// trace, the request log line, the usage event and the debug body log.
#include "internal/inferenceapi/road_state.h"
#include "internal/logging/logging.h"

namespace halyx::inferenceapi {

void gatewayPipeline::complete(requestState& st, http::Request& r) {
  int status = st.logW->statusCode();
  auto duration = std::chrono::steady_clock::now() - st.started;
  ctx::Context bg = ctx::without_cancel(r.context);
  if (st.span) st.span.CompleteHTTP(bg, status, duration);
  if (st.requestLoggingEnabled) {
    auto attrs = inferenceext::gatewayRequestLogAttrs(st.logEntry, status, duration);
    inferenceext::appendGatewayRequestLogParams(attrs, st.logEntry.Params);
    logging::info("gateway request", std::move(attrs));
  }
  inferenceext::recordGatewayUsage(cfg_.Usage, st.usage, st.logEntry, status, duration);
  st.debugLog.log(st.logEntry, status, duration, st.debugW.get());
}

}  // namespace halyx::inferenceapi
