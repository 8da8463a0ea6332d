#include <charconv>

#include <boost/json.hpp>

#include "internal/base64/base64.h"
#include "internal/httpapi/envelope.h"
#include "internal/rawjson/rawjson.h"
#include "internal/toolintegrationapi/toolintegration_api.h"

namespace halyx::toolintegrationapi {

namespace {

struct toolExecutionPage {
  std::vector<domain::ToolExecution> Data;
  bool HasMore = false;
  std::string NextCursor;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = toolExecutionPage;
    return std::make_tuple(field("data", &T::Data), field("hasMore", &T::HasMore),
                           field("nextCursor", &T::NextCursor, jsonx::omitempty));
  }
};

bool valid_policy(std::string_view p) {
  return p == domain::ToolPolicyAllow || p == domain::ToolPolicyAsk || p == domain::ToolPolicyAdminApproves ||
         p == domain::ToolPolicyBlock;
}

struct cursor {
  timex::Time createdAt;
  std::string id;
};

std::optional<cursor> decode_cursor(std::string_view text) {
  if (text.size() > 1024) return std::nullopt;
  auto bytes = base64::decode(text, base64::Form::RawURL);
  if (!bytes) return std::nullopt;
  auto v = rawjson::parse(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* at = v->find("createdAt");
  const auto* id = v->find("id");
  if (at == nullptr || !at->is_string() || id == nullptr || !id->is_string()) return std::nullopt;
  auto t = timex::parse_rfc3339(at->text());
  if (!t || t->is_zero()) return std::nullopt;
  const std::string& s = id->text();
  if (s.empty() || s.size() > 128 || s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return cursor{*t, s};
}

}  // namespace

std::string encodeToolExecutionCursor(const domain::ToolExecution& execution) {
  rawjson::Value v = rawjson::Value::object();
  v.set("createdAt", rawjson::Value::string(timex::format_rfc3339nano(execution.CreatedAt)));
  v.set("id", rawjson::Value::string(execution.ID));
  return base64::encode(rawjson::write(v), base64::Form::RawURL);
}

errs::Status ToolIntegrationAPI::expireToolApprovals(const ctx::Context& c) {
  auto now = timex::now();
  auto changed = deps_.Store->ExpireToolApprovals(c, now - toolApprovalTTL, now);
  if (!changed) return errs::fail(changed.error());
  return {};
}

bool ToolIntegrationAPI::toolExecutionFilterFromRequest(http::ResponseWriter& w, const http::Request& r,
                                                        domain::ToolExecutionFilter& f, bool with_cursor) {
  auto bad = [&](std::string_view message) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message);
    return false;
  };
  f.Policy = r.query_value("policy");
  if (!f.Policy.empty() && !valid_policy(f.Policy)) return bad("Tool execution policy is invalid.");
  f.IntegrationID = r.query_value("integrationId");
  f.ToolID = r.query_value("toolId");
  f.TokenID = r.query_value("tokenId");
  f.Status = r.query_value("status");
  if (!f.Status.empty() && !domain::ValidToolExecutionStatus(f.Status)) return bad("Tool execution status is invalid.");
  f.Limit = defaultToolExecutionLimit;
  if (auto limit = r.query_value("limit"); !limit.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    if (ec != std::errc() || end != limit.data() + limit.size() || n < 1 || n > maxToolExecutionLimit) {
      return bad("Tool execution limit must be between 1 and 500.");
    }
    f.Limit = n;
  }
  if (auto after = r.query_value("createdAfter"); !after.empty()) {
    auto t = timex::parse_rfc3339(after);
    if (!t) return bad("createdAfter must be an RFC 3339 timestamp.");
    f.CreatedAfter = *t;
  }
  if (auto before = r.query_value("createdBefore"); !before.empty()) {
    auto t = timex::parse_rfc3339(before);
    if (!t) return bad("createdBefore must be an RFC 3339 timestamp.");
    f.CreatedBefore = *t;
  }
  if (!f.CreatedAfter.is_zero() && !f.CreatedBefore.is_zero() && !f.CreatedAfter.before(f.CreatedBefore)) {
    return bad("createdAfter must be before createdBefore.");
  }
  if (with_cursor) {
    if (auto text = r.query_value("cursor"); !text.empty()) {
      auto c = decode_cursor(text);
      if (!c) return bad("Tool execution cursor is invalid.");
      f.CursorCreatedAt = c->createdAt;
      f.CursorID = c->id;
    }
  }
  return true;
}

void ToolIntegrationAPI::listToolExecutions(http::ResponseWriter& w, http::Request& r) {
  if (!requireGateway(w, r)) return;
  domain::ToolExecutionFilter f;
  if (!toolExecutionFilterFromRequest(w, r, f, true)) return;
  if (auto st = expireToolApprovals(r.context); !st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to expire old tool approvals.");
    return;
  }
  int64_t page_size = f.Limit;
  f.Limit = page_size + 1;
  auto list = deps_.Store->ListToolExecutions(r.context, f);
  if (!list) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list tool executions.");
    return;
  }
  toolExecutionPage page;
  page.HasMore = static_cast<int64_t>(list->size()) > page_size;
  if (page.HasMore) list->resize(static_cast<size_t>(page_size));
  page.Data = std::move(*list);
  if (page.HasMore) page.NextCursor = encodeToolExecutionCursor(page.Data.back());
  httpapi::writeJSON(w, 200, page);
}

void ToolIntegrationAPI::getToolExecutionSummary(http::ResponseWriter& w, http::Request& r) {
  if (!requireGateway(w, r)) return;
  domain::ToolExecutionFilter f;
  if (!toolExecutionFilterFromRequest(w, r, f, false)) return;
  if (auto st = expireToolApprovals(r.context); !st) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to expire old tool approvals.");
    return;
  }
  f.Limit = 0;
  auto summary = deps_.Store->ToolExecutionSummary(r.context, f);
  if (!summary) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to summarize tool executions.");
    return;
  }
  httpapi::writeJSON(w, 200, *summary);
}

}  // namespace halyx::toolintegrationapi
