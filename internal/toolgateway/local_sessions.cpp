// The pool of local MCP server sessions, one per integration and calling
// token, and the start of a local server.
#include <algorithm>

#include "internal/mcpwire/mcpwire.h"
#include "internal/toolgateway/local_process.h"
#include "internal/toolgateway/toolgateway.h"

namespace halyx::toolgateway {

using steady = std::chrono::steady_clock;

struct Manager::LocalRun {
  domain::ToolIntegration integration;
  ctx::CancelFunc cancel;
};

struct Manager::LocalSession {
  std::pair<std::string, std::string> key;
  domain::ToolIntegration integration;
  std::string fingerprint;
  ctx::Context ctx;
  ctx::CancelFunc cancel;
  ctx::OneShot ready;
  ctx::OneShot done;
  std::shared_ptr<mcpwire::Client> client;
  errs::Error err;
  int users = 0;
  std::optional<steady::time_point> idle_since;
  bool retired = false;
};

errs::Result<std::shared_ptr<mcpwire::Client>> Manager::connectLocal(const ctx::Context& connect_ctx,
                                                                     const ctx::Context& process_ctx,
                                                                     const domain::ToolIntegration& integration) {
  // Register the process so that a policy change can kill it.
  auto run = std::make_shared<LocalRun>();
  ctx::Context run_ctx;
  {
    std::lock_guard lock(local_mu_);
    if (auto st = checkLocal(integration); !st) return errs::fail(st.error());
    auto [rc, cancel] = ctx::with_cancel(process_ctx);
    run_ctx = rc;
    run->integration = integration;
    run->cancel = cancel;
    local_runs_.insert(run);
  }
  auto unregister = [this, run] {
    run->cancel();
    std::lock_guard lock(local_mu_);
    local_runs_.erase(run);
  };
  auto secret = resolveSecret(connect_ctx, integration.CredentialRef);
  if (!secret) {
    unregister();
    return errs::fail(secret.error());
  }
  // Only the safe variables of the service and the integration's own
  // secrets reach the server; a secret replaces a safe one of its name.
  std::vector<std::string> env = safeProcessEnvironment();
  for (auto& entry : environmentEntries(secret->Environment)) {
    std::string name = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    env.push_back(std::move(entry));
  }
  auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(options_.TerminateGrace);
  auto args = integration.Args.value_or(std::vector<std::string>{});
  auto started = LocalProcess::start(run_ctx, integration.Command, args, env, grace);
  if (!started) {
    unregister();
    return errs::fail(started.error());
  }
  auto process = started->process;
  auto client = std::make_shared<mcpwire::Client>(started->output_fd, started->input_fd, [process, unregister] {
    auto st = process->closeInput();
    unregister();
    return st;
  });
  if (auto st = client->initialize(connect_ctx); !st) {
    run->cancel();
    (void)client->close();
    return errs::fail(st.error());
  }
  return client;
}

errs::Result<ToolResult> Manager::callLocal(const ctx::Context& c, const domain::ToolIntegration& integration,
                                            std::string_view tool_name, std::string_view arguments) {
  if (!arguments.empty() && !rawjson::valid(arguments)) return errs::fail("decode tool arguments: invalid JSON");
  auto session = acquireLocalSession(c, integration);
  if (!session) return errs::fail(session.error());
  auto [cc, cancel] = ctx::with_cancel(c);
  errs::Result<ToolResult> result = errs::fail(ctx::ErrCanceled);
  {
    auto hook = (*session)->ctx.on_done(cancel);
    if ((*session)->ctx.done()) {
      result = errs::fail((*session)->ctx.err());
    } else {
      result = (*session)->client->callTool(cc, tool_name, arguments);
      if (!result && errs::is(result.error(), mcpwire::ErrConnectionClosed)) {
        std::lock_guard lock(local_mu_);
        retireLocked(*session);
      }
    }
  }
  cancel();
  releaseLocalSession(*session);
  return result;
}

errs::Result<std::shared_ptr<Manager::LocalSession>> Manager::acquireLocalSession(
    const ctx::Context& c, const domain::ToolIntegration& integration) {
  auto key = std::make_pair(integration.ID, integration.CallerTokenID);
  std::string fp = integrationFingerprint(integration);
  while (true) {
    std::shared_ptr<LocalSession> session;
    {
      std::unique_lock lock(local_mu_);
      if (c.done()) return errs::fail(c.err());
      if (lifecycle_.done()) return errs::fail(lifecycle_.err());
      if (auto st = checkLocal(integration); !st) return errs::fail(st.error());
      auto it = local_sessions_.find(key);
      if (it != local_sessions_.end()) {
        auto& s = it->second;
        if (s->retired || s->fingerprint != fp || s->ctx.done()) {
          retireLocked(s);
          ctx::OneShot done = s->done;
          lock.unlock();
          // Wait until the stale session has ended, then start over.
          if (!done.wait(c)) return errs::fail(c.err());
          continue;
        }
        session = s;
      } else {
        auto stored = store_->FindToolIntegration(c, integration.ID);
        if (!stored) return errs::fail(stored.error());
        if (!*stored || !(*stored)->Enabled) return errs::fail(ErrIntegrationNotFound);
        domain::ToolIntegration copy = **stored;
        copy.CallerTokenID = integration.CallerTokenID;
        if (integrationFingerprint(copy) != fp) {
          return errs::fail("local tool integration changed before the session started");
        }
        if (local_session_count_ >= maxLocalSessions) return errs::fail(ErrLocalSessionLimit);
        session = std::make_shared<LocalSession>();
        session->key = key;
        session->integration = integration;
        session->fingerprint = fp;
        std::tie(session->ctx, session->cancel) = ctx::with_cancel(lifecycle_);
        local_sessions_[key] = session;
        ++local_session_count_;
        if (!tasks_.go([this, session](const ctx::Context& tc) { runLocalSession(tc, session); })) {
          session->err = ctx::ErrCanceled;
          session->ready.fire();
          retireLocked(session);
          local_sessions_.erase(key);
          --local_session_count_;
          session->done.fire();
          return errs::fail(ctx::ErrCanceled);
        }
      }
      session->idle_since.reset();
      ++session->users;
    }
    if (!session->ready.wait(c)) {
      releaseLocalSession(session);
      return errs::fail(c.err());
    }
    errs::Error outcome;
    {
      std::lock_guard lock(local_mu_);
      if (session->err) {
        outcome = session->err;
      } else if (session->ctx.done()) {
        outcome = session->ctx.err();
      } else if (c.done()) {
        outcome = c.err();
      }
    }
    if (outcome) {
      releaseLocalSession(session);
      return errs::fail(outcome);
    }
    return session;
  }
}

void Manager::releaseLocalSession(const std::shared_ptr<LocalSession>& session) {
  std::lock_guard lock(local_mu_);
  --session->users;
  if (session->users > 0) return;
  auto it = local_sessions_.find(session->key);
  if (it == local_sessions_.end() || it->second != session) return;
  if (!session->client || session->err || session->ctx.done()) {
    retireLocked(session);
    return;
  }
  session->idle_since = steady::now();
  local_cv_.notify_all();
}

void Manager::retireLocked(const std::shared_ptr<LocalSession>& session) {
  session->retired = true;
  session->idle_since.reset();
  session->cancel();
}

void Manager::retireSessions(const std::optional<std::string>& integration_id,
                             const std::optional<std::string>& token_id) {
  std::lock_guard lock(local_mu_);
  for (auto& [key, s] : local_sessions_) {
    if (integration_id && key.first != *integration_id) continue;
    if (token_id && key.second != *token_id) continue;
    retireLocked(s);
  }
}

void Manager::ForgetToken(std::string_view token_id) { retireSessions(std::nullopt, std::string(token_id)); }

void Manager::EnforceLocalCommandPolicy() {
  std::lock_guard lock(local_mu_);
  for (const auto& run : local_runs_) {
    if (run->integration.Transport == domain::ToolTransportStdio && !checkLocal(run->integration)) run->cancel();
  }
  for (auto& [key, s] : local_sessions_) {
    if (!checkLocal(s->integration)) retireLocked(s);
  }
}

int Manager::localSessionCount() {
  std::lock_guard lock(local_mu_);
  return local_session_count_;
}

void Manager::runLocalSession(const ctx::Context&, std::shared_ptr<LocalSession> session) {
  // The process outlives the start-up's deadline but not a retirement during
  // the start-up; once started, retirement closes the session instead.
  auto [process_ctx, process_cancel] = ctx::with_cancel(ctx::without_cancel(session->ctx));
  auto startup_hook = session->ctx.on_done(process_cancel);
  auto [startup_ctx, startup_cancel] = ctx::with_timeout(session->ctx, discoveryProbeBudget);
  auto client = connectLocal(startup_ctx, process_ctx, session->integration);
  startup_hook.reset();
  startup_cancel();
  {
    std::lock_guard lock(local_mu_);
    if (client) {
      session->client = *client;
    } else {
      session->err = client.error();
    }
  }
  session->ready.fire();
  if (client) {
    // Runs until the server goes away or the session is retired.
    auto ended = (*client)->ended();
    (void)ended.wait(session->ctx);
    (void)(*client)->close();
  }
  {
    std::lock_guard lock(local_mu_);
    retireLocked(session);
    auto it = local_sessions_.find(session->key);
    if (it != local_sessions_.end() && it->second == session) local_sessions_.erase(it);
    --local_session_count_;
  }
  session->done.fire();
  process_cancel();
}

void Manager::idleSweep(const ctx::Context&) {
  auto wake = lifecycle_.on_done([this] {
    std::lock_guard lock(local_mu_);
    local_cv_.notify_all();
  });
  std::unique_lock lock(local_mu_);
  while (!lifecycle_.done()) {
    auto now = steady::now();
    std::optional<steady::time_point> next;
    for (auto& [key, s] : local_sessions_) {
      if (!s->idle_since || s->users > 0 || s->retired) continue;
      auto expires = *s->idle_since + localSessionIdleTimeout;
      if (expires <= now) {
        retireLocked(s);
      } else if (!next || expires < *next) {
        next = expires;
      }
    }
    if (next) {
      local_cv_.wait_until(lock, *next);
    } else {
      local_cv_.wait(lock);
    }
  }
}

}  // namespace halyx::toolgateway
