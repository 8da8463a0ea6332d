#include "internal/inferenceapi/reply_writing.h"

#include "internal/inferenceapi/road_state.h"
#include "internal/security/security.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::inferenceapi {

std::unique_ptr<char[]> gatewayBufferPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  allocated_.fetch_add(1);
  return std::make_unique<char[]>(gatewayResponseBufferSize);
}

void gatewayBufferPool::put(std::unique_ptr<char[]> buf) {
  if (!buf) return;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(buf));
}

gatewayBufferPool& gatewayResponseBufferPool() {
  static gatewayBufferPool pool;
  return pool;
}

bool isHalyxOwnedResponseHeader(std::string_view name) {
  static constexpr std::string_view owned[] = {
      "X-OpenCode-Session",
      "X-OpenCode-Client",
      "X-Quav-Halyx-Pool",
      "X-Quav-Halyx-Pool-Target",
      "X-Quav-Halyx-Pool-Strategy",
      "X-Quav-Halyx-Selection-Reasons",
      "X-Quav-Halyx-Affinity",
      "X-Quav-Halyx-Resolved-Model",
      "X-Quav-Preset-Slug",
      "X-Quav-Preset-Dropped",
      "X-Quav-Halyx-Route-Pack",
      "X-Quav-Halyx-Route-Lane",
      "X-Quav-Halyx-Route-Rule",
      "X-Quav-Halyx-Route-Guard",
      "X-Quav-Halyx-Route-Reason",
      "X-Quav-Halyx-Route-Affinity",
      "X-Quav-Halyx-Route-Fallback",
      "X-Quav-Halyx-Route-Fallback-Reason",
      "X-Quav-Halyx-Data-Protection",
      "X-Quav-Halyx-Data-Protection-Redactions",
      "X-Quav-Halyx-Data-Protection-Categories",
      "X-Quav-Halyx-Data-Protection-Processor",
      "X-Quav-Halyx-Data-Protection-Restored",
  };
  for (auto o : owned) {
    if (textfmt::equal_fold(o, name)) return true;
  }
  return false;
}

bool isCORSResponseHeader(std::string_view name) {
  static constexpr std::string_view prefix = "Access-Control-";
  return name.size() >= prefix.size() && textfmt::equal_fold(name.substr(0, prefix.size()), prefix);
}

bool isHopByHopHeader(std::string_view name) {
  static constexpr std::string_view hop[] = {"Connection",          "Keep-Alive", "Proxy-Authenticate",
                                             "Proxy-Authorization", "TE",         "Trailer",
                                             "Transfer-Encoding",   "Upgrade"};
  for (auto h : hop) {
    if (textfmt::equal_fold(h, name)) return true;
  }
  return false;
}

bool shouldDropProviderResponseHeader(std::string_view name) {
  return textfmt::equal_fold(name, "Location") || isHopByHopHeader(name) || isCORSResponseHeader(name) ||
         isHalyxOwnedResponseHeader(name) || security::IsCredentialHeaderName(name);
}

std::string compatibleRequestIDHeader(std::string_view name) {
  if (textfmt::equal_fold(name, "X-Request-Id")) return "X-Request-Id";
  if (textfmt::equal_fold(name, "Request-Id")) return "Request-Id";
  return "";
}

bool setProviderRequestIDHeader(http::Header& out, std::string_view name, const std::vector<std::string>& values) {
  std::string target = compatibleRequestIDHeader(name);
  if (target.empty()) return false;
  std::vector<const std::string*> kept;
  for (const auto& v : values) {
    if (!textfmt::trim_space(v).empty()) kept.push_back(&v);
  }
  if (kept.empty()) return true;
  out.del(target);
  for (const auto* v : kept) out.add(target, *v);
  return true;
}

// A JSON document is of no use to a client until it is whole, so its pieces
// may wait in the writer: a short answer then leaves in one write with its
// length instead of a chunk and a separate end-of-chunks write. Anything else
// (event streams, line-delimited JSON, unknown types) goes out as it arrives.
namespace {
bool isWholeJSONDocument(std::string_view content_type) {
  auto semi = content_type.find(';');
  return textfmt::equal_fold(textfmt::trim_space(content_type.substr(0, semi)), "application/json");
}
}  // namespace

void copyResponseBody(http::ResponseWriter& w, http::Body& body, bool flush_each_piece) {
  auto& pool = gatewayResponseBufferPool();
  auto buf = pool.get();
  while (true) {
    auto n = body.read(buf.get(), gatewayResponseBufferSize);
    if (!n || *n == 0) break;
    if (!w.write(std::string_view(buf.get(), *n))) break;
    if (flush_each_piece) (void)w.flush();
  }
  pool.put(std::move(buf));
}

void writeProviderResponse(http::ResponseWriter& w, providers::Response response) {
  http::Header& out = w.header();
  for (const auto& name : response.Headers.keys()) {
    if (textfmt::equal_fold(name, "X-Quav-Halyx-Request-Id")) continue;
    if (shouldDropProviderResponseHeader(name)) continue;
    auto values = response.Headers.values(name);
    if (setProviderRequestIDHeader(out, name, values)) continue;
    for (const auto& v : values) out.add(name, v);
  }
  if (out.get("Content-Type").empty()) out.set("Content-Type", "application/json");
  const bool flush_each_piece = !isWholeJSONDocument(out.get("Content-Type"));
  w.write_header(response.StatusCode);
  if (!response.Body) return;
  copyResponseBody(w, *response.Body, flush_each_piece);
  (void)response.Body->close();
}

// ---- the road's reply

// The answer, in this order: reasoning filter, pseudonym restore, usage
// observation, writing. (Target observation joins here when pools are part
// of the build.)
void gatewayPipeline::answer(requestState& st, http::Request& r, providers::Response response,
                             const domain::Provider& provider) {
  st.logEntry.UpstreamStatus = response.StatusCode;
  observeFinalRouteDecision(st);
  response = filterReasoning(st, std::move(response));
  if (st.protection.restore && st.upstreamPath.empty()) {
    response = st.protection.restore(st.endpoint, std::move(response), st.cur->header());
  }
  providers::Response out = st.usage->observe(std::move(response), st.logEntry.ProviderID);
  writeAnswer(st, r, std::move(out), provider);
}

// Only a preset that asks for it, and only on a family's main operation.
providers::Response gatewayPipeline::filterReasoning(requestState& st, providers::Response response) {
  if (!st.resolution.PresetFilterReasoning || !st.upstreamPath.empty() || !cfg_.Hooks.ReasoningFilter) {
    return response;
  }
  return cfg_.Hooks.ReasoningFilter(st.endpoint, std::move(response));
}

// A created response is written by the stored-responses writer, which
// remembers where its follow-ups go; everything else as the provider sent it.
void gatewayPipeline::writeAnswer(requestState& st, http::Request& r, providers::Response response,
                                  const domain::Provider& provider) {
  http::ResponseWriter& w = *st.cur;
  if (st.endpoint == "openai.responses" && st.upstreamPath.empty() && cfg_.Hooks.ResponsesWriter) {
    cfg_.Hooks.ResponsesWriter(w, r, std::move(response), st.resolution, provider, st.profile.Streaming,
                               st.openCodeSessionID);
    return;
  }
  writeProviderResponse(w, std::move(response));
}

}  // namespace halyx::inferenceapi
