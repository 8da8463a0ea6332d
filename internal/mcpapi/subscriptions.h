// The open "subscriptions/listen" streams of /mcp. Any change that can alter
// a client's tool list wakes every stream (a pending wake absorbs the next,
// so bursts become one frame); deleting or rotating a client API key ends
// that key's streams, and shut-down ends them all, each with its completion
// frame exactly once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace halyx::mcpapi {

inline constexpr size_t maxConcurrentMCPSubscriptions = 256;
inline constexpr size_t maxMCPSubscriptionsPerActor = 16;
inline constexpr int64_t mcpSubscriptionLimitErrorCode = -32000;

// One open stream. The registry sets its signals; the stream's own request
// task waits on them.
struct mcpToolsSubscriber {
  std::string id;  // the listen request's JSON-RPC id, raw JSON
  std::string actorID;
  std::string credentialHash;

  std::mutex mu;
  std::condition_variable cv;
  bool wake = false;
  bool shutdown = false;
  bool gone = false;  // the request's context ended
};

enum class mcpSubscriptionRegistration {
  Registered = 0,
  ServerClosed = 1,
  LimitExceeded = 2,
  CredentialExpired = 3,
};

class ToolListSubscribers {
 public:
  // The id of the client API key whose credential hash this is; none when no
  // key has it. Errors are store errors.
  using CredentialLookup =
      std::function<errs::Result<std::optional<std::string>>(const ctx::Context&, std::string_view hash)>;
  explicit ToolListSubscribers(CredentialLookup lookup) : lookup_(std::move(lookup)) {}

  // The credential is checked under the registry's lock, so a key rotated or
  // deleted meanwhile either fails here or has its stream closed afterwards.
  errs::Result<mcpSubscriptionRegistration> registerAuthenticatedToolListSubscriber(
      const ctx::Context& c, const std::shared_ptr<mcpToolsSubscriber>& s);
  void unregisterToolListSubscriber(const std::shared_ptr<mcpToolsSubscriber>& s);
  // Never waits on a subscriber.
  void notifyToolListChanged();
  void closeToolListSubscribersForActor(std::string_view actor_id);
  // Shut-down has begun: every stream completes, later ones complete at once.
  void close();
  size_t size();

 private:
  static void signalShutdown(mcpToolsSubscriber& s);

  CredentialLookup lookup_;
  std::mutex mcpToolsSubMu;
  std::set<std::shared_ptr<mcpToolsSubscriber>> subscribers_;
  bool closed_ = false;
};

}  // namespace halyx::mcpapi
