// Writing a provider's reply to the caller: the headers a gateway must not
// pass on, the provider's request ids kept under the caller's names, and the
// body copied chunk by chunk through pooled buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/body.h"
#include "internal/http/header.h"
#include "internal/http/response.h"
#include "internal/providers/types.h"

namespace halyx::inferenceapi {

inline constexpr size_t gatewayResponseBufferSize = 32768;

// Reusable copy buffers of gatewayResponseBufferSize bytes.
class gatewayBufferPool {
 public:
  std::unique_ptr<char[]> get();
  void put(std::unique_ptr<char[]> buf);
  // Buffers made so far (for tests and benchmarks).
  int64_t allocated() const { return allocated_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::atomic<int64_t> allocated_{0};
};
gatewayBufferPool& gatewayResponseBufferPool();

bool isHalyxOwnedResponseHeader(std::string_view name);
bool isCORSResponseHeader(std::string_view name);
bool isHopByHopHeader(std::string_view name);
bool shouldDropProviderResponseHeader(std::string_view name);
// "X-Request-Id", "Request-Id" or "".
std::string compatibleRequestIDHeader(std::string_view name);
bool setProviderRequestIDHeader(http::Header& out, std::string_view name, const std::vector<std::string>& values);
// Copies the body to w, flushing after every piece when asked; closes nothing.
void copyResponseBody(http::ResponseWriter& w, http::Body& body, bool flush_each_piece);
// Headers (less those a gateway must not pass), status, then the body,
// which it closes.
void writeProviderResponse(http::ResponseWriter& w, providers::Response response);

}  // namespace halyx::inferenceapi
