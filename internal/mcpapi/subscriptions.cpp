// "subscriptions/listen": an event stream that tells the client its tool
// list changed, and the registry of such streams.
#include "internal/mcpapi/subscriptions.h"

#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/mcpapi/replies.h"

namespace halyx::mcpapi {

errs::Result<mcpSubscriptionRegistration> ToolListSubscribers::registerAuthenticatedToolListSubscriber(
    const ctx::Context& c, const std::shared_ptr<mcpToolsSubscriber>& s) {
  std::lock_guard lock(mcpToolsSubMu);
  if (s->actorID != "bootstrap") {
    if (s->credentialHash.empty() || !lookup_) return mcpSubscriptionRegistration::CredentialExpired;
    auto id = lookup_(c, s->credentialHash);
    if (!id) return errs::fail(id.error());
    if (!*id || **id != s->actorID) return mcpSubscriptionRegistration::CredentialExpired;
  }
  if (closed_) return mcpSubscriptionRegistration::ServerClosed;
  if (subscribers_.size() >= maxConcurrentMCPSubscriptions) return mcpSubscriptionRegistration::LimitExceeded;
  size_t same = 0;
  for (const auto& other : subscribers_) same += other->actorID == s->actorID ? 1 : 0;
  if (same >= maxMCPSubscriptionsPerActor) return mcpSubscriptionRegistration::LimitExceeded;
  subscribers_.insert(s);
  return mcpSubscriptionRegistration::Registered;
}

void ToolListSubscribers::unregisterToolListSubscriber(const std::shared_ptr<mcpToolsSubscriber>& s) {
  std::lock_guard lock(mcpToolsSubMu);
  subscribers_.erase(s);
}

void ToolListSubscribers::notifyToolListChanged() {
  std::lock_guard lock(mcpToolsSubMu);
  for (const auto& s : subscribers_) {
    {
      std::lock_guard sl(s->mu);
      s->wake = true;
    }
    s->cv.notify_all();
  }
}

void ToolListSubscribers::signalShutdown(mcpToolsSubscriber& s) {
  {
    std::lock_guard sl(s.mu);
    s.shutdown = true;
  }
  s.cv.notify_all();
}

void ToolListSubscribers::closeToolListSubscribersForActor(std::string_view actor_id) {
  std::lock_guard lock(mcpToolsSubMu);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if ((*it)->actorID == actor_id) {
      signalShutdown(**it);
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ToolListSubscribers::close() {
  std::lock_guard lock(mcpToolsSubMu);
  closed_ = true;
  for (const auto& s : subscribers_) signalShutdown(*s);
  subscribers_.clear();
}

size_t ToolListSubscribers::size() {
  std::lock_guard lock(mcpToolsSubMu);
  return subscribers_.size();
}

namespace {

rawjson::Value subscriptionMeta(const rawjson::Value& id) {
  rawjson::Value meta = rawjson::Value::object();
  meta.set("io.modelcontextprotocol/subscriptionId", id);
  return meta;
}

// A frame that cannot be written is dropped: only keep-alives end a stream.
void writeMCPSubscriptionFrame(http::ResponseWriter& w, const rawjson::Value& message) {
  std::string frame = "event: message\ndata: ";
  frame += rawjson::write(message, {.escape_html = true, .sort_keys = true});
  frame += "\n\n";
  if (w.write(frame)) (void)w.flush();
}

rawjson::Value mcpSubscriptionCompletion(const http::Request& r, const rawjson::Value& id) {
  rawjson::Value result = rawjson::Value::object();
  result.set("_meta", subscriptionMeta(id));
  return mcpResultEnvelope(&r, id, result);
}

}  // namespace

void MCPAPI::handleMCPSubscriptionsListen(http::ResponseWriter& w, http::Request& r, const RPC& rpc) {
  bool asked = false;
  if (rpc.params) {
    if (auto p = rawjson::parse(*rpc.params); p && p->is_object()) {
      if (const auto* n = p->find("notifications"); n != nullptr && n->is_object()) {
        const auto* t = n->find("toolsListChanged");
        asked = t != nullptr && t->is_bool() && t->get_bool();
      }
    }
  }
  rawjson::Value id = rawMCPID(rpc.id);
  if (!rpc.id || id.is_null()) {
    writeMCPError(w, rawjson::Value::null(), 400, -32600, "Invalid Request");
    return;
  }
  std::shared_ptr<mcpToolsSubscriber> sub;
  if (asked) {
    auto actor = httpapi::auditActorFromContext(r.context);
    auto s = std::make_shared<mcpToolsSubscriber>();
    s->id = *rpc.id;
    s->actorID = actor.ID;
    s->credentialHash = actor.CredentialHash;
    auto outcome = deps_.Subscribers ? deps_.Subscribers->registerAuthenticatedToolListSubscriber(r.context, s)
                                     : errs::Result<mcpSubscriptionRegistration>(
                                           mcpSubscriptionRegistration::ServerClosed);
    if (!outcome) {
      writeMCPError(w, id, 500, -32603, "Unable to validate subscription credentials");
      return;
    }
    switch (*outcome) {
      case mcpSubscriptionRegistration::Registered:
        sub = std::move(s);
        break;
      case mcpSubscriptionRegistration::ServerClosed:
        break;
      case mcpSubscriptionRegistration::CredentialExpired:
        httpapi::writeAPIError(w, &r, 401, "UNAUTHORIZED", "A valid local Halyx token is required.");
        return;
      case mcpSubscriptionRegistration::LimitExceeded: {
        rawjson::Value data = rawjson::Value::object();
        data.set("reason", text("subscription_limit"));
        data.set("maxPerToken", rawjson::Value::number(static_cast<int64_t>(maxMCPSubscriptionsPerActor)));
        w.header().set("Retry-After", "1");
        writeMCPError(w, id, 429, mcpSubscriptionLimitErrorCode, "Too many active subscriptions", std::move(data));
        return;
      }
    }
  }
  // However the stream ends, the subscription leaves the registry.
  struct Unregister {
    ToolListSubscribers* registry;
    std::shared_ptr<mcpToolsSubscriber> sub;
    ~Unregister() {
      if (registry != nullptr && sub) registry->unregisterToolListSubscriber(sub);
    }
  } unregister{deps_.Subscribers.get(), sub};

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-store");
  w.write_header(200);
  rawjson::Value notifications = rawjson::Value::object();
  if (asked) notifications.set("toolsListChanged", rawjson::Value::boolean(true));
  rawjson::Value params = rawjson::Value::object();
  params.set("_meta", subscriptionMeta(id));
  params.set("notifications", std::move(notifications));
  rawjson::Value ack = rawjson::Value::object();
  ack.set("jsonrpc", text("2.0"));
  ack.set("method", text("notifications/subscriptions/acknowledged"));
  ack.set("params", std::move(params));
  writeMCPSubscriptionFrame(w, ack);
  if (!sub) {
    writeMCPSubscriptionFrame(w, mcpSubscriptionCompletion(r, id));
    return;
  }

  rawjson::Value changed = rawjson::Value::object();
  changed.set("jsonrpc", text("2.0"));
  changed.set("method", text("notifications/tools/list_changed"));
  rawjson::Value changed_params = rawjson::Value::object();
  changed_params.set("_meta", subscriptionMeta(id));
  changed.set("params", std::move(changed_params));

  auto gone = r.context.on_done([s = sub] {
    {
      std::lock_guard sl(s->mu);
      s->gone = true;
    }
    s->cv.notify_all();
  });
  auto next_keepalive = std::chrono::steady_clock::now() + deps_.Timers.SubscriptionKeepalive;
  std::unique_lock lock(sub->mu);
  for (;;) {
    sub->cv.wait_until(lock, next_keepalive, [&] { return sub->wake || sub->shutdown || sub->gone; });
    if (sub->gone) return;
    if (sub->shutdown) {
      lock.unlock();
      writeMCPSubscriptionFrame(w, mcpSubscriptionCompletion(r, id));
      return;
    }
    if (sub->wake) {
      sub->wake = false;
      lock.unlock();
      writeMCPSubscriptionFrame(w, changed);
      lock.lock();
      continue;
    }
    lock.unlock();
    if (!w.write(": keepalive\n\n") || !w.flush()) return;
    next_keepalive = std::chrono::steady_clock::now() + deps_.Timers.SubscriptionKeepalive;
    lock.lock();
  }
}

}  // namespace halyx::mcpapi
