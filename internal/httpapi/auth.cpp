// Authentication of token routes: where the secret comes from, how it is
// matched, which roles may use which access class, the throttled last-used
// writes and the de-duplicated audit trail of refused requests.

#include <openssl/crypto.h>

#include "internal/hashing/hashing.h"
#include "internal/httpapi/server.h"
#include "internal/logging/logging.h"
#include "internal/netutil/netutil.h"
#include "internal/textfmt/textfmt.h"
#include "internal/tokens/restrictions.h"
#include "internal/tokens/tokens.h"

namespace halyx::httpapi {

namespace {

const ctx::Key<auditActor> kAuditActorKey{"audit-actor"};

constexpr int64_t kNoLastUse = INT64_MIN;

int64_t last_use_ns(const std::optional<timex::Time>& t) { return t ? t->unix_nano() : kNoLastUse; }

bool valid_role(std::string_view role) {
  return role == domain::TokenRoleAdmin || role == domain::TokenRoleInternal || role == domain::TokenRoleNode ||
         role == domain::TokenRoleApp || role == domain::TokenRoleInference || role == domain::TokenRoleReporter;
}

std::string effective_role(std::string_view role) {
  return role.empty() ? std::string(domain::TokenRoleAdmin) : std::string(role);
}

}  // namespace

// ---- the caller in the context

ctx::Context contextWithAuditActor(const ctx::Context& c, const auditActor& actor) {
  if (actor.Type.empty()) return c;
  return ctx::with_value(c, kAuditActorKey, actor);
}

auditActor auditActorFromContext(const ctx::Context& c) {
  const auditActor* a = c.value(kAuditActorKey);
  return a ? *a : auditActor{};
}

errs::Error newAppRevokedError(std::string revokedBy) {
  return errs::typed(appRevokedError{std::move(revokedBy)}, {errAppRevoked});
}

// ---- the secret

std::string bearerToken(std::string_view value) {
  auto parts = textfmt::fields(value);
  if (parts.size() != 2) return {};
  if (textfmt::ascii_lower(parts[0]) != "bearer") return {};
  return std::string(parts[1]);
}

std::string requestHalyxToken(const http::Request& r) {
  if (std::string t = bearerToken(r.header.get("Authorization")); !t.empty()) return t;
  if (std::string t = r.header.get("X-Quav-Halyx-Token"); !t.empty()) return t;
  return r.header.get("X-Api-Key");
}

bool isChatSession(std::string_view token) { return token.size() > 9 && token.starts_with("quav_chat_"); }

std::string tokenHash(std::string_view secret) { return tokens::Hash(secret); }

// ---- roles and classes

bool tokenRoleAllowed(std::string_view role_in, std::string_view access) {
  std::string role = effective_role(role_in);
  bool admin = role == domain::TokenRoleAdmin || role == domain::TokenRoleInternal;
  if (access.empty() || access == "admin") return admin;
  if (access == "app") return role == domain::TokenRoleApp;
  if (access == "node") return admin || role == domain::TokenRoleNode;
  if (access == "gateway" || access == "tools" || access == "capabilities") {
    return valid_role(role) && role != domain::TokenRoleReporter;
  }
  if (access == "reporter") return role == domain::TokenRoleReporter;
  return false;
}

std::string effectiveRouteAccess(std::string_view access) {
  return access.empty() ? std::string("admin") : std::string(access);
}

bool appAccessAllowed(std::string_view kind, const auditActor& caller) {
  if (caller.Role != domain::TokenRoleApp || kind.empty()) return true;
  for (const auto& granted : caller.AppAccess) {
    if (granted == kind) return true;
  }
  return false;
}

std::string accessRejectedSourceHost(const http::Request& r) {
  if (r.remote_addr.empty()) return {};
  auto split = netutil::split_host_port(r.remote_addr);
  if (split) return split->first;
  std::string_view a = r.remote_addr;
  while (!a.empty() && (a.front() == '[' || a.front() == ']')) a.remove_prefix(1);
  while (!a.empty() && (a.back() == '[' || a.back() == ']')) a.remove_suffix(1);
  return std::string(a);
}

// ---- authentication

// A stored token's authentication record, kept in memory.
struct Server::CachedTokenAuth {
  explicit CachedTokenAuth(store::TokenAuthRecord r) : Record(std::move(r)), LastUsedNs(last_use_ns(Record.LastUsedAt)) {}
  const store::TokenAuthRecord Record;
  std::atomic<int64_t> LastUsedNs;
};

errs::Result<auditActor> Server::authorize(http::Request& r) {
  std::string secret = requestHalyxToken(r);
  if (secret.empty()) return errs::fail(errUnauthorized);

  const std::string& service_token = cfg_.AuthToken;
  if (!service_token.empty() && secret.size() == service_token.size() &&
      CRYPTO_memcmp(secret.data(), service_token.data(), secret.size()) == 0) {
    auditActor a;
    a.Type = std::string(domain::AuditActorLocalToken);
    a.ID = "bootstrap";
    a.Name = "Environment token";
    a.Role = std::string(domain::TokenRoleAdmin);
    return a;
  }

  std::string hash = tokenHash(secret);
  std::shared_ptr<CachedTokenAuth> cached;
  if (isChatSession(secret)) {
    // A session secret is never stored: it stands for its parent token.
    auto found = chatSessionToken(r, hash);
    if (!found) return errs::fail(found.error());
    if (!*found) return errs::fail(errUnauthorized);
    cached = std::move(*found);
  } else {
    auto found = lookupTokenAuth(r.context, hash);
    if (!found) return errs::fail(found.error());
    if (!*found) return errs::fail(unknownCredentialError(r.context, hash));
    cached = std::move(*found);
  }
  const store::TokenAuthRecord& record = cached->Record;

  timex::Time now = this->now();
  if (record.ExpiresAt && !record.ExpiresAt->after(now)) return errs::fail(errTokenExpired);
  std::string role = effective_role(record.Role);
  if (!valid_role(role)) return errs::fail("stored Halyx token has invalid role");

  int64_t last_used = cached->LastUsedNs.load(std::memory_order_acquire);
  if (last_used == kNoLastUse || last_used > now.unix_nano() ||
      last_used <= (now - tokenLastUsedWriteInterval).unix_nano()) {
    scheduleTokenLastUsedTouch(record.ID, now, cached);
  }

  auditActor a;
  a.Type = std::string(domain::AuditActorLocalToken);
  a.ID = record.ID;
  a.Name = record.Name;
  a.Role = role;
  a.Limits = record.Limits;
  a.CredentialHash = hash;
  a.AllowedModels = record.AllowedModels;
  a.ToolAccess = record.ToolAccess;
  a.ToolProfileID = record.ToolProfileID;
  a.Labels = record.Labels;
  a.AppID = record.AppID;
  a.AppAccess = record.AppAccess;
  return a;
}

// ---- stored tokens in memory

errs::Result<std::shared_ptr<Server::CachedTokenAuth>> Server::lookupTokenAuth(const ctx::Context& c,
                                                                               const std::string& hash) {
  if (!store_) return std::shared_ptr<CachedTokenAuth>();
  // The version is read before the row: a change committed after it moves
  // the version, so a record read here is never kept past its change.
  uint64_t version = tokenVersioner_ ? tokenVersioner_->TokenCredentialVersion() : 0;
  AuthBookkeeping& b = *auth_;
  if (tokenVersioner_) {
    std::shared_lock lock(b.tokenAuthMu);
    if (b.tokenAuthValid && b.tokenAuthVersion == version) {
      auto it = b.tokenAuthByHash.find(hash);
      if (it != b.tokenAuthByHash.end()) return it->second;
    }
  }

  std::optional<store::TokenAuthRecord> record;
  if (tokenAuthReader_) {
    auto found = tokenAuthReader_->FindTokenAuth(c, hash);
    if (!found) return errs::fail(found.error());
    record = std::move(*found);
  } else {
    auto found = store_->FindTokenByHash(c, hash);
    if (!found) return errs::fail(found.error());
    if (*found) {
      const domain::Token& t = **found;
      record = store::TokenAuthRecord{t.ID,         t.Name,          t.Role,   t.Limits,     t.AllowedModels,
                                      t.ToolAccess, t.ToolProfileID, t.Labels, t.LastUsedAt, t.AppID,
                                      t.AppAccess,  t.ExpiresAt};
    }
  }
  if (!record) return std::shared_ptr<CachedTokenAuth>();
  auto entry = std::make_shared<CachedTokenAuth>(std::move(*record));
  if (tokenVersioner_) {
    std::unique_lock lock(b.tokenAuthMu);
    if (!b.tokenAuthValid || b.tokenAuthVersion < version) {
      b.tokenAuthByHash.clear();
      b.tokenAuthVersion = version;
      b.tokenAuthValid = true;
    }
    // A cache already at a newer version keeps only records read at it.
    if (b.tokenAuthVersion == version) {
      if (b.tokenAuthByHash.size() >= tokenAuthCacheLimit) b.tokenAuthByHash.clear();
      b.tokenAuthByHash.insert_or_assign(hash, entry);
    }
  }
  return entry;
}

// ---- chat and image sessions

void Server::setChatSessionResolver(ChatSessionResolver resolver) {
  chatSessions_.store(resolver ? std::make_shared<const ChatSessionResolver>(std::move(resolver)) : nullptr);
}

errs::Result<std::shared_ptr<Server::CachedTokenAuth>> Server::chatSessionToken(const http::Request& r,
                                                                                std::string_view secret_hash) {
  std::shared_ptr<const ChatSessionResolver> resolve = chatSessions_.load();
  if (!resolve) return std::shared_ptr<CachedTokenAuth>();
  std::optional<chatSessionParent> parent = (*resolve)(r, secret_hash);
  if (!parent) return std::shared_ptr<CachedTokenAuth>();
  // The parent as it is stored now: after a rotation or a delete no token
  // has the hash the session remembers.
  auto found = lookupTokenAuth(r.context, parent->TokenHash);
  if (!found || !*found) return found;
  const store::TokenAuthRecord& record = (*found)->Record;
  if (!tokens::isClientTokenRole(record.Role) || record.ID.size() != parent->TokenID.size() ||
      CRYPTO_memcmp(record.ID.data(), parent->TokenID.data(), record.ID.size()) != 0) {
    return std::shared_ptr<CachedTokenAuth>();
  }
  return found;
}

void Server::setUnknownCredentialExplainer(UnknownCredentialExplainer explain) {
  unknownCredentials_.store(explain ? std::make_shared<const UnknownCredentialExplainer>(std::move(explain)) : nullptr);
}

errs::Error Server::unknownCredentialError(const ctx::Context& c, std::string_view hash) {
  std::shared_ptr<const UnknownCredentialExplainer> explain = unknownCredentials_.load();
  if (!explain) return errUnauthorized;
  errs::Error err = (*explain)(c, hash);
  return err ? err : errUnauthorized;
}

void Server::writeEndedCredential(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (const auto* revoked = errs::as<appRevokedError>(err)) {
    recordAccessRejected(r, "app_revoked", 401);
    writeAPIError(w, &r, 401, "APP_REVOKED", "This app was disconnected from Halyx.",
                  json::value(json::object{{"reason", "app_revoked"}, {"revokedBy", revoked->revokedBy}}));
    return;
  }
  recordAccessRejected(r, "token_expired", 401);
  writeAPIError(w, &r, 401, "TOKEN_EXPIRED", "This Halyx credential has expired.",
                json::value(json::object{{"reason", "token_expired"}}));
}

http::Handler Server::requireAuth(http::Handler next, RouteTokenAccess access, domain::AppAccess kind) {
  Server* self = this;
  return [self, next = std::move(next), access = std::move(access), kind = std::move(kind)](http::ResponseWriter& w,
                                                                                           http::Request& r) {
    std::string secret = requestHalyxToken(r);
    if (isChatSession(secret)) w.header().set("Cache-Control", "no-store");
    auto actor = self->authorize(r);
    if (!actor) {
      const errs::Error& err = actor.error();
      if (errs::is(err, errTokenExpired) || errs::is(err, errAppRevoked)) {
        self->writeEndedCredential(w, r, err);
      } else if (errs::is(err, errUnauthorized)) {
        std::string reason = secret.empty() ? "missing_key" : "invalid_key";
        self->recordAccessRejected(r, reason, 401);
        writeAPIError(w, &r, 401, "UNAUTHORIZED", "A valid local Halyx token is required.",
                      json::value(json::object{{"reason", reason}}));
      } else {
        self->recordAccessRejected(r, "authentication_error", 500);
        writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to authenticate request.");
      }
      return;
    }
    r.context = contextWithAuditActor(r.context, *actor);
    if (!tokenRoleAllowed(actor->Role, access)) {
      self->recordAccessRejected(r, "insufficient_role", 403);
      writeAPIError(w, &r, 403, "FORBIDDEN", "This Halyx token cannot access this operation.",
                    json::value(json::object{{"reason", "insufficient_role"},
                                             {"requiredAccess", effectiveRouteAccess(access)}}));
      return;
    }
    if (!appAccessAllowed(kind, *actor)) {
      self->recordAccessRejected(r, "app_access_not_granted", 403);
      writeAPIError(w, &r, 403, "APP_ACCESS_NOT_GRANTED", "This app was not granted access to this operation.",
                    json::value(json::object{{"reason", "app_access_not_granted"}, {"requiredAccess", kind}}));
      return;
    }
    next(w, r);
  };
}

// ---- last-used writes

void Server::scheduleTokenLastUsedTouch(const std::string& token_id, timex::Time now,
                                        std::shared_ptr<CachedTokenAuth> cached) {
  std::shared_ptr<AuthBookkeeping> b = auth_;
  {
    std::lock_guard lock(b->tokenTouchMu);
    if (b->tokenTouchClosed) return;
    auto it = b->tokenTouches.find(token_id);
    if (it != b->tokenTouches.end()) {
      const TokenTouchState& st = it->second;
      if (st.inFlight) return;
      if (!st.err && !st.completedAt.is_zero() && clock_->now() - st.completedAt < tokenTouchSettle) return;
    }
    b->tokenTouches[token_id] = TokenTouchState{.inFlight = true};
    b->tokenTouchWait.add();
  }
  bool started = background_.go([b, st = store_, clock = clock_, token_id, now,
                                 cached = std::move(cached)](const ctx::Context& owner) {
    // The write's context ends before the touch is marked done, so a
    // shut-down that waited for the touches finds no work of it still running.
    errs::Status res = [&] {
      auto [c, cancel] = ctx::with_timeout(owner, tokenLastUsedWriteTimeout);
      ctx::CancelGuard guard(cancel);
      return st->TouchTokenLastUsedAt(c, token_id, now);
    }();
    if (res && cached) {
      int64_t seen = cached->LastUsedNs.load(std::memory_order_acquire);
      while ((seen == kNoLastUse || seen < now.unix_nano()) &&
             !cached->LastUsedNs.compare_exchange_weak(seen, now.unix_nano(), std::memory_order_acq_rel)) {
      }
    }
    {
      std::lock_guard lock(b->tokenTouchMu);
      timex::Time done_at = clock->now();
      TokenTouchState& state = b->tokenTouches[token_id];
      state.inFlight = false;
      state.err = res ? errs::Error() : res.error();
      state.completedAt = done_at;
      if (b->tokenTouches.size() > tokenTouchSweepThreshold) {
        for (auto e = b->tokenTouches.begin(); e != b->tokenTouches.end();) {
          if (!e->second.inFlight && done_at - e->second.completedAt >= tokenTouchSettle) {
            e = b->tokenTouches.erase(e);
          } else {
            ++e;
          }
        }
      }
    }
    b->tokenTouchWait.done();
  });
  if (!started) {
    std::lock_guard lock(b->tokenTouchMu);
    b->tokenTouches.erase(token_id);
    b->tokenTouchWait.done();
  }
}

errs::Status Server::awaitTokenLastUsedTouches(const ctx::Context& c) {
  {
    std::lock_guard lock(auth_->tokenTouchMu);
    auth_->tokenTouchClosed = true;
  }
  if (auth_->tokenTouchWait.wait(c)) return {};
  return errs::fail(c.err());
}

// ---- refusal records

std::pair<int64_t, bool> Server::accessRejectedShouldWrite(const std::string& key, timex::Time now) {
  std::lock_guard lock(auth_->accessRejectedMu);
  auto& windows = auth_->accessRejectedWindows;
  auto it = windows.find(key);
  if (it == windows.end() || now - it->second.windowStart >= accessRejectedAggregateWindow) {
    int64_t previous = it == windows.end() ? 0 : it->second.suppressed;
    windows[key] = AccessRejectedWindow{now, 0};
    if (windows.size() > accessRejectedTrackedSources) {
      for (auto e = windows.begin(); e != windows.end();) {
        if (now - e->second.windowStart >= accessRejectedAggregateWindow) {
          e = windows.erase(e);
        } else {
          ++e;
        }
      }
    }
    return {previous, true};
  }
  it->second.suppressed++;
  return {0, false};
}

void Server::recordAccessRejected(const http::Request& r, std::string_view reason, int status) {
  std::string key = accessRejectedSourceHost(r);
  key += '|';
  key += reason;
  auto [suppressed, write] = accessRejectedShouldWrite(key, now());
  if (!write) return;
  json::object metadata;
  metadata["method"] = r.method;
  metadata["reason"] = reason;
  metadata["statusCode"] = status;
  if (suppressed > 0) metadata["repeatedRejections"] = suppressed;
  recordAuditEvent(r, domain::AuditActionAccessRejected, domain::AuditResourceAccess, r.method, std::move(metadata));
  pruneAccessRejectedIfDue();
}

void Server::pruneAccessRejectedIfDue() {
  if (!auditPruner_) return;
  std::shared_ptr<AuthBookkeeping> b = auth_;
  timex::Time now = this->now();
  {
    std::lock_guard lock(b->accessRejectedMu);
    if (b->accessRejectedPruneClosed) return;
    if (!b->accessRejectedLastPruneAt.is_zero() && now - b->accessRejectedLastPruneAt < accessRejectedPruneInterval) {
      return;
    }
    b->accessRejectedLastPruneAt = now;
    b->accessRejectedPruneWait.add();
  }
  bool started = background_.go([b, st = store_, pruner = auditPruner_,
                                 before = now - accessRejectedAuditRetention](const ctx::Context& owner) {
    auto [c, cancel] = ctx::with_timeout(owner, accessRejectedPruneTimeout);
    ctx::CancelGuard guard(cancel);
    auto res = pruner->PruneAuditEventsByAction(c, domain::AuditActionAccessRejected, before);
    if (!res) logging::warn("access rejected audit prune failed", {{"error", res.error()}});
    b->accessRejectedPruneWait.done();
  });
  if (!started) b->accessRejectedPruneWait.done();
}

errs::Status Server::awaitAccessRejectedPrune(const ctx::Context& c) {
  {
    std::lock_guard lock(auth_->accessRejectedMu);
    auth_->accessRejectedPruneClosed = true;
  }
  if (auth_->accessRejectedPruneWait.wait(c)) return {};
  return errs::fail(c.err());
}

}  // namespace halyx::httpapi
