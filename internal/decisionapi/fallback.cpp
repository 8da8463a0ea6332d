// The decision fallback: a request to a decision preset that names fallback
// models is tried on the preset's model, then on each fallback model while
// the previous one could not serve it. Every attempt but the last is kept in
// memory and judged; the caller sees one reply.
#include "internal/decisionapi/decision_api.h"
#include "internal/http/shared_body.h"
#include "internal/inferenceext/decision_markers.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::decisionapi {

namespace json = boost::json;

void decisionAttemptWriter::relay(http::ResponseWriter& dst) const {
  for (const auto& key : header_.keys()) {
    dst.header().del(key);
    for (const auto& v : header_.values(key)) dst.header().add(key, v);
  }
  dst.write_header(status_ == 0 ? 200 : status_);
  (void)dst.write(body_);
}

bool decisionAttemptUnavailable(int status, std::string_view body) {
  if (status >= 500 || status == 404 || status == 408 || status == 429) return true;
  if (status != 400) return false;
  // A decision beyond the model's capability (questions, options, score
  // levels, context or images) may fit the next model.
  auto doc = jsonx::parse(body);
  if (!doc || !doc->is_object()) return false;
  const json::value* err = doc->as_object().if_contains("error");
  if (!err || !err->is_object()) return false;
  const json::value* code = err->as_object().if_contains("code");
  return code && code->is_string() && code->get_string() == "DECISION_MODEL_LIMIT";
}

bool DecisionAPI::serveDecisionFallback(http::ResponseWriter& w, http::Request& r, std::string_view endpoint,
                                        std::string_view upstreamPath, std::string_view model,
                                        const providers::Bytes& raw) {
  // An attempt of a fallback, and a preview, are served as they are.
  if (const auto* target = r.context.value(inferenceext::decisionTargetKey); target && !target->empty()) return false;
  if (r.context.value(inferenceext::decisionPreviewKey)) return false;
  if (!deps_.Gateway || !deps_.DecisionCandidates) return false;
  auto candidates = deps_.DecisionCandidates(r.context, model);
  if (!candidates || candidates->size() < 2) return false;
  auto bytes = raw.shared();
  for (size_t i = 0; i < candidates->size(); i++) {
    http::Request attempt = r;
    attempt.context = ctx::with_value(r.context, inferenceext::decisionTargetKey, (*candidates)[i]);
    attempt.body = http::shared_string_body(bytes);
    attempt.content_length = static_cast<int64_t>(bytes->size());
    if (i + 1 == candidates->size()) {
      deps_.Gateway(w, attempt, endpoint, upstreamPath);
      break;
    }
    decisionAttemptWriter buffered;
    deps_.Gateway(buffered, attempt, endpoint, upstreamPath);
    if (!r.context.done() && decisionAttemptUnavailable(buffered.status(), buffered.body())) continue;
    buffered.relay(w);
    break;
  }
  return true;
}

}  // namespace halyx::decisionapi
