// Remote MCP servers over streamable HTTP. The modern protocol (revision
// "2026-07-28") sends every request as one stateless POST with the method,
// the tool name and annotated arguments mirrored in headers; servers that do
// not speak it are reached with a session: initialize, then requests that
// carry the session id. Every request carries the integration's secret
// headers, no redirect is followed and every response body is bounded.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "internal/httpclient/client.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::toolgateway {

inline constexpr std::string_view modernRemoteVersion = "2026-07-28";
inline constexpr size_t maxRemoteResponseSize = 8388608;

inline const errs::Error& errMCPRedirect = errs::sentinel("mcp server redirects are not supported");
inline const errs::Error& errMCPResponseTooLarge = errs::sentinel("mcp response is too large");

// The answer of a status outside 200-299.
struct remoteHTTPStatus {
  int status = 0;
  std::string Error() const;
};

// One decoded JSON-RPC response: its result object (null when absent) or
// its error code.
struct remoteEnvelope {
  std::optional<rawjson::Value> result;
  std::optional<int64_t> error_code;
  std::string error_message;
};

// The header text of a value: unchanged when it is plain printable ASCII
// without spaces at its ends, else "=?base64?…?=".
std::string encodeMCPHeaderValue(std::string_view value);
// The "Mcp-Param-*" headers of a call, from the schema's "x-mcp-header"
// annotations; fails for bad annotations or argument types.
errs::Result<http::Header> toolParameterHeaders(const rawjson::Value& input_schema, std::string_view arguments);
// The last JSON-RPC response of an event stream.
errs::Result<remoteEnvelope> envelopeFromSSE(std::string_view body);

// One remote server reached through an HTTP client with its secret headers.
class RemoteServer {
 public:
  RemoteServer(std::shared_ptr<httpclient::Doer> http, std::string url, std::map<std::string, std::string> headers)
      : http_(std::move(http)), url_(std::move(url)), headers_(std::move(headers)) {}

  // Whether the server answers server/discover for the modern revision.
  errs::Result<bool> modernSupported(const ctx::Context& c);
  errs::Result<std::vector<rawjson::Value>> modernTools(const ctx::Context& c);
  errs::Result<rawjson::Value> modernCall(const ctx::Context& c, std::string_view name, std::string_view arguments,
                                          const http::Header& params);

  // The session protocol: every page of tools/list, or one call.
  errs::Result<std::vector<rawjson::Value>> sessionTools(const ctx::Context& c);
  errs::Result<rawjson::Value> sessionCall(const ctx::Context& c, std::string_view name, std::string_view arguments,
                                           const http::Header& params);

 private:
  struct Exchange {
    int status = 0;
    remoteEnvelope envelope;
    std::string session_id;
  };
  errs::Result<Exchange> post(const ctx::Context& c, const rawjson::Value& body, const http::Header& extra,
                              bool expect_reply);
  errs::Result<Exchange> modernRPC(const ctx::Context& c, std::string_view method, std::string_view name,
                                   rawjson::Value params, const http::Header& extra);
  errs::Status sessionOpen(const ctx::Context& c);
  errs::Result<remoteEnvelope> sessionRPC(const ctx::Context& c, std::string_view method, rawjson::Value params,
                                          const http::Header& extra);
  void sessionClose(const ctx::Context& c);

  std::shared_ptr<httpclient::Doer> http_;
  std::string url_;
  std::map<std::string, std::string> headers_;
  std::string session_id_;
  std::string session_version_;
  int64_t next_id_ = 1;
};

}  // namespace halyx::toolgateway
