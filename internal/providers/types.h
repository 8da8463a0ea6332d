// The provider call contract's records: the gateway's request to an adapter
// and the upstream answer handed back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/http/header.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::providers {

// Immutable bytes shared by the copies of a request, so passing a request by
// value never copies a large body.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}
  Bytes(const char* s) : Bytes(std::string(s)) {}
  // Shares bytes already held (a null pointer is the empty body).
  explicit Bytes(std::shared_ptr<const std::string> p) : p_(std::move(p)) {}
  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }
  // Whether both hold the very same buffer (then also the same bytes).
  bool same_buffer(const Bytes& o) const { return p_ == o.p_; }
  // The shared bytes themselves (never null), for bodies sent without copying.
  std::shared_ptr<const std::string> shared() const {
    static const auto empty = std::make_shared<const std::string>();
    return p_ ? p_ : empty;
  }

 private:
  std::shared_ptr<const std::string> p_;
};

// A body split once at its top level: key → the member's raw JSON text.
using BodyObject = rawjson::TopLevelMembers;

// One call to a provider, prepared by the gateway. Adapters never change the
// caller's copy; they work on copies.
struct Request {
  // Decision settings of the preset that resolved the request, if any.
  std::shared_ptr<const domain::DecisionPreset> Decision;
  // Model name reported in answers the adapter composes; empty means Model.ID.
  std::string ResponseModel;
  domain::EndpointFamily Endpoint;
  domain::Provider Provider;
  domain::Model Model;
  // The JSON body as the gateway prepared it.
  Bytes Body;
  // The same body split at its top level; absent when the gateway did not split it.
  std::shared_ptr<const providers::BodyObject> BodyObject;
  // A body that is not JSON (multipart) held in memory.
  Bytes RawBody;
  // A body that is not JSON as a one-shot stream.
  std::shared_ptr<http::Body> RawBodyReader;
  // Content type of the raw body; non-empty sends the raw body instead of Body.
  std::string ContentType;
  // The caller's inbound headers; read only.
  http::Header Headers;
  std::string UpstreamPath;
  // Empty means POST; "GET", "POST" and "DELETE" are accepted.
  std::string Method;
  std::string RawQuery;
  std::string RequestID;
  std::optional<domain::PresetPromptCache> PromptCache;
  std::string CacheKey;
  std::string OpenCodeSessionID;
  std::string HalyxSessionID;
  bool SuppressReasoning = false;
  int64_t HopCount = 0;

  const domain::PresetPromptCache* prompt_cache() const { return PromptCache ? &*PromptCache : nullptr; }
};

// The upstream answer: status, headers and a live body the caller reads and
// closes (also after an error status). Body may be null when there is none.
struct Response {
  int StatusCode = 0;
  http::Header Headers;
  std::shared_ptr<http::Body> Body;
};

// A request field that cannot be sent to a provider; its text is Message.
struct RequestParameterError {
  std::string Field;
  std::string Allowed;
  std::string Message;
  std::string Error() const { return Message; }
};

}  // namespace halyx::providers
