// The Manager's discovery cache, listings and calls.
#include <algorithm>

#include <fmt/format.h>

#include "internal/domain/tool_access.h"
#include "internal/mcpwire/mcpwire.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolgateway/remote.h"
#include "internal/toolgateway/toolgateway.h"

namespace halyx::toolgateway {

using steady = std::chrono::steady_clock;

struct Manager::DiscoveryEntry {
  std::string fingerprint;
  std::vector<domain::GatewayTool> tools;
  // What a remote call needs: each upstream tool's input schema as the
  // server sent it (the first of a name), and the protocol it speaks.
  std::map<std::string, rawjson::Value> call_schemas;
  bool modern = false;
  // The length of the tools' JSON list, for the listing's byte limit.
  size_t tools_bytes = 0;
  steady::time_point missing_refresh_at{};
  int64_t skipped = 0;
  errs::Error err;
  std::optional<steady::time_point> probed_at;
  bool refreshing = false;
  ctx::OneShot done;
  ctx::CancelFunc cancel;
};

struct Manager::ProbeOutcome {
  std::vector<domain::GatewayTool> tools;
  int64_t skipped = 0;
  errs::Error err;
  std::map<std::string, rawjson::Value> call_schemas;
  bool modern = false;
};

struct Manager::CallCatalog {
  std::vector<domain::GatewayTool> tools;
  std::map<std::string, rawjson::Value> schemas;
  bool modern = false;
};

Manager::Manager(std::shared_ptr<toolstore::ToolGatewayStore> store, std::shared_ptr<credentials::Vault> vault,
                 ManagerOptions options)
    : store_(std::move(store)), vault_(std::move(vault)), options_(std::move(options)), http_(options_.HTTPClient) {
  if (!http_) {
    httpclient::Options o;
    o.redirects = httpclient::Redirects::DontFollow;
    o.user_agent = "quav-halyx";
    http_ = std::make_shared<httpclient::Client>(o);
  }
  std::tie(lifecycle_, lifecycle_cancel_) = ctx::with_cancel(ctx::background());
  tasks_.go([this](const ctx::Context& c) { idleSweep(c); });
}

Manager::~Manager() {
  BeginShutdown();
  tasks_.close();
}

errs::Status Manager::checkLocal(const domain::ToolIntegration& integration) {
  if (integration.Transport != domain::ToolTransportStdio || !options_.CheckLocalCommand) return {};
  return options_.CheckLocalCommand(integration);
}

std::vector<Manager::Plan> Manager::planDiscovery(const std::vector<domain::ToolIntegration>& integrations,
                                                  steady::time_point now, std::string_view tool_name, bool force) {
  std::vector<Plan> plans;
  std::vector<Probe> probes;
  {
    std::lock_guard lock(discovery_mu_);
    for (const auto& integration : integrations) {
      std::string fp = integrationFingerprint(integration);
      std::string key = integrationCacheKey(integration);
      auto it = discovery_.find(key);
      std::shared_ptr<DiscoveryEntry> entry = it == discovery_.end() ? nullptr : it->second;
      if (closed_) {
        if (!entry || entry->fingerprint != fp) {
          entry = std::make_shared<DiscoveryEntry>();
          entry->fingerprint = fp;
          entry->err = ctx::ErrCanceled;
          entry->probed_at = now;
          discovery_[key] = entry;
        }
        plans.push_back({entry, false});
        continue;
      }
      bool probe = false;
      if (!entry || entry->fingerprint != fp) {
        if (entry && entry->cancel) entry->cancel();
        entry = std::make_shared<DiscoveryEntry>();
        entry->fingerprint = fp;
        discovery_[key] = entry;
        probe = true;
      } else if (entry->refreshing) {
        probe = false;
      } else if (entry->err) {
        probe = now - *entry->probed_at >= discoveryErrorTTL;
      } else if (now - *entry->probed_at < discoveryFreshTTL) {
        // A fresh entry is refreshed early only for a call that needs a tool
        // it lacks (or forces it), at most once per error interval.
        bool wanted = force || (!tool_name.empty() && !entry->call_schemas.contains(std::string(tool_name)));
        probe = wanted && now - entry->missing_refresh_at >= discoveryErrorTTL;
      } else {
        probe = true;
      }
      if (probe) {
        if (entry->probed_at && now - *entry->probed_at < discoveryFreshTTL) entry->missing_refresh_at = now;
        entry->refreshing = true;
        entry->done = ctx::OneShot();
        auto [pc, cancel] = ctx::with_timeout(lifecycle_, discoveryProbeBudget);
        entry->cancel = cancel;
        probes.push_back({key, entry, integration, pc, cancel});
      }
      plans.push_back({entry, !entry->probed_at.has_value()});
    }
  }
  for (auto& p : probes) {
    auto cancel = p.cancel;
    auto entry = p.entry;
    auto key = p.key;
    bool started = tasks_.go([this, probe = std::move(p)](const ctx::Context&) mutable { runProbe(std::move(probe)); });
    if (!started) {
      cancel();
      finishProbe(key, entry, ProbeOutcome{{}, 0, ctx::ErrCanceled});
    }
  }
  return plans;
}

void Manager::runProbe(Probe probe) {
  ctx::CancelGuard guard(probe.cancel);
  // A slot among the probes allowed at once, or the probe's end.
  {
    auto reg = probe.ctx.on_done([this] {
      std::lock_guard lock(slots_mu_);
      slots_cv_.notify_all();
    });
    std::unique_lock lock(slots_mu_);
    slots_cv_.wait(lock, [&] { return slots_used_ < maxConcurrentDiscovery || probe.ctx.done(); });
    if (slots_used_ >= maxConcurrentDiscovery || probe.ctx.done()) {
      lock.unlock();
      finishProbe(probe.key, probe.entry, ProbeOutcome{{}, 0, probe.ctx.err()});
      return;
    }
    ++slots_used_;
  }
  ProbeOutcome outcome = probeIntegration(probe.ctx, probe.integration);
  finishProbe(probe.key, probe.entry, std::move(outcome));
  {
    std::lock_guard lock(slots_mu_);
    --slots_used_;
  }
  slots_cv_.notify_all();
}

Manager::ProbeOutcome Manager::probeIntegration(const ctx::Context& c, const domain::ToolIntegration& integration) {
  ProbeOutcome out;
  std::vector<rawjson::Value> upstream;
  if (integration.Transport == domain::ToolTransportStdio) {
    auto client = connectLocal(c, c, integration);
    if (!client) {
      out.err = client.error();
      return out;
    }
    auto listed = (*client)->listTools(c);
    (void)(*client)->close();
    if (!listed) {
      out.err = listed.error();
      return out;
    }
    upstream = std::move(*listed);
  } else if (integration.Transport == domain::ToolTransportStreamableHTTP) {
    auto headers = remoteHeaders(c, integration);
    if (!headers) {
      out.err = headers.error();
      return out;
    }
    RemoteServer server(http_, integration.URL, std::move(*headers));
    auto modern = server.modernSupported(c);
    if (!modern) {
      out.err = modern.error();
      return out;
    }
    out.modern = *modern;
    auto listed = *modern ? server.modernTools(c) : server.sessionTools(c);
    if (!listed) {
      out.err = listed.error();
      return out;
    }
    upstream = std::move(*listed);
  } else {
    out.err = errs::errorf("unsupported tool transport {}", textfmt::quote(integration.Transport));
    return out;
  }
  size_t bytes = 0;
  size_t schema_bytes = 0;
  for (const auto& u : upstream) {
    auto tool = gatewayTool(integration.ID, u);
    if (!tool) {
      ++out.skipped;
      continue;
    }
    if (out.tools.size() >= maxIntegrationCatalogTools) {
      out.err = errCatalogTooLarge;
      out.tools.clear();
      return out;
    }
    bytes += gatewayToolsJSONSize({*tool});
    if (bytes > maxIntegrationCatalogBytes) {
      out.err = errCatalogTooLarge;
      out.tools.clear();
      return out;
    }
    if (integration.Transport == domain::ToolTransportStreamableHTTP) {
      const rawjson::Value* schema = u.find("inputSchema");
      schema_bytes += rawjson::write(*schema, {.escape_html = false}).size();
      if (schema_bytes > maxIntegrationCatalogBytes) {
        out.err = errCatalogTooLarge;
        out.tools.clear();
        return out;
      }
      out.call_schemas.emplace(tool->Name, *schema);
    }
    out.tools.push_back(std::move(*tool));
  }
  std::stable_sort(out.tools.begin(), out.tools.end(),
                   [](const domain::GatewayTool& a, const domain::GatewayTool& b) { return a.ID < b.ID; });
  return out;
}

void Manager::finishProbe(const std::string& key, const std::shared_ptr<DiscoveryEntry>& entry, ProbeOutcome outcome) {
  bool changed = false;
  ctx::OneShot done;
  {
    std::lock_guard lock(discovery_mu_);
    auto it = discovery_.find(key);
    bool current = !closed_ && it != discovery_.end() && it->second == entry;
    changed = current && !outcome.err && outcome.tools != entry->tools;
    entry->err = outcome.err;
    if (!outcome.err) {
      entry->tools_bytes = gatewayToolsJSONSize(outcome.tools);
      entry->call_schemas = std::move(outcome.call_schemas);
      entry->modern = outcome.modern;
      entry->tools = std::move(outcome.tools);
      entry->skipped = outcome.skipped;
    }
    entry->probed_at = steady::now();
    entry->refreshing = false;
    entry->cancel = nullptr;
    done = entry->done;
  }
  // Listeners hear of a changed catalogue before a listing that waited for
  // this probe returns, so whoever reads the new tools was told of them too.
  if (changed && options_.OnCatalogChanged) options_.OnCatalogChanged();
  done.fire();
}

errs::Result<ToolListing> Manager::ListToolsDetailed(const ctx::Context& c) {
  auto integrations = store_->ListToolIntegrations(c);
  if (!integrations) return errs::fail(integrations.error());
  return ListConfiguredTools(c, *integrations);
}

ToolListing Manager::ListConfiguredTools(const ctx::Context& c,
                                         const std::vector<domain::ToolIntegration>& integrations) {
  ToolListing out;
  std::vector<domain::ToolIntegration> kept;
  for (const auto& i : integrations) {
    if (i.Enabled && checkLocal(i)) kept.push_back(i);
  }
  if (kept.empty()) return out;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const domain::ToolIntegration& a, const domain::ToolIntegration& b) { return a.ID < b.ID; });
  auto plans = planDiscovery(kept, steady::now());
  auto limit = steady::now() + discoverySyncWait;
  for (const auto& p : plans) {
    if (!p.awaitable) continue;
    auto left = limit - steady::now();
    if (left <= steady::duration::zero()) break;
    ctx::OneShot done;
    {
      std::lock_guard lock(discovery_mu_);
      done = p.entry->done;
    }
    if (!done.wait(c, left)) break;
  }
  struct Snapshot {
    bool completed;
    bool failed;
    std::vector<domain::GatewayTool> tools;
    size_t bytes;
    int64_t skipped;
  };
  std::vector<Snapshot> snaps;
  {
    std::lock_guard lock(discovery_mu_);
    for (const auto& p : plans) {
      snaps.push_back({p.entry->probed_at.has_value(), static_cast<bool>(p.entry->err), p.entry->tools,
                       p.entry->tools_bytes, p.entry->skipped});
    }
  }
  size_t bytes = 0;
  for (size_t n = 0; n < kept.size(); ++n) {
    if (!checkLocal(kept[n])) continue;
    const auto& s = snaps[n];
    if (!s.completed || s.failed) out.Unavailable.push_back(kept[n].ID);
    if (s.completed && s.skipped > 0) out.Skipped[kept[n].ID] = s.skipped;
    if (s.tools.empty()) continue;
    size_t size = s.bytes;
    if (out.Tools.size() + s.tools.size() <= maxGatewayCatalogTools && bytes + size <= maxGatewayCatalogBytes) {
      out.Tools.insert(out.Tools.end(), s.tools.begin(), s.tools.end());
      bytes += size;
    } else {
      out.Unavailable.push_back(kept[n].ID);
    }
  }
  std::stable_sort(out.Tools.begin(), out.Tools.end(),
                   [](const domain::GatewayTool& a, const domain::GatewayTool& b) { return a.ID < b.ID; });
  std::sort(out.Unavailable.begin(), out.Unavailable.end());
  out.Unavailable.erase(std::unique(out.Unavailable.begin(), out.Unavailable.end()), out.Unavailable.end());
  if (out.Unavailable.size() > maxUnavailableIntegrations) out.Unavailable.resize(maxUnavailableIntegrations);
  return out;
}

errs::Result<std::vector<domain::GatewayTool>> Manager::ListIntegrationTools(
    const ctx::Context& c, const domain::ToolIntegration& integration) {
  if (auto st = checkLocal(integration); !st) return errs::fail(st.error());
  auto plans = planDiscovery({integration}, steady::now());
  if (plans.front().awaitable) {
    ctx::OneShot done;
    {
      std::lock_guard lock(discovery_mu_);
      done = plans.front().entry->done;
    }
    (void)done.wait(c, discoverySyncWait);
  }
  bool completed;
  errs::Error err;
  std::vector<domain::GatewayTool> tools;
  {
    std::lock_guard lock(discovery_mu_);
    completed = plans.front().entry->probed_at.has_value();
    err = plans.front().entry->err;
    tools = plans.front().entry->tools;
  }
  if (!completed) {
    return errs::fail(errs::errorf("tool discovery for {} has not completed yet", textfmt::quote(integration.ID)));
  }
  if (err && tools.empty()) return errs::fail(err);
  if (auto st = checkLocal(integration); !st) return errs::fail(st.error());
  return tools;
}

errs::Result<std::vector<domain::GatewayTool>> Manager::ListIntegrationToolsForCall(
    const ctx::Context& c, const domain::ToolIntegration& integration, std::string_view tool_name) {
  if (integration.Transport != domain::ToolTransportStreamableHTTP) return ListIntegrationTools(c, integration);
  auto catalog = remoteCatalogForCall(c, integration, tool_name, false);
  if (!catalog) return errs::fail(catalog.error());
  return std::move(catalog->tools);
}

std::optional<std::string> Manager::ResolveCachedToolName(const domain::ToolIntegration& integration,
                                                          std::string_view mcp_name) {
  std::lock_guard lock(discovery_mu_);
  auto it = discovery_.find(integrationCacheKey(integration));
  if (it == discovery_.end() || it->second->fingerprint != integrationFingerprint(integration)) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& t : it->second->tools) {
    if (domain::MCPToolName(t.ID) != mcp_name) continue;
    if (found && *found != t.ID) return std::nullopt;
    found = t.ID;
  }
  return found;
}

std::vector<std::string> Manager::AuthenticationRequiredIntegrationsForToken(const ctx::Context& c,
                                                                             std::string_view token_id) {
  std::vector<std::string> out;
  auto integrations = store_->ListToolIntegrations(c);
  if (!integrations) return out;
  std::lock_guard lock(discovery_mu_);
  for (auto i : *integrations) {
    if (!i.Enabled) continue;
    i.CallerTokenID = std::string(token_id);
    auto it = discovery_.find(integrationCacheKey(i));
    if (it != discovery_.end() && errs::is(it->second->err, ErrAuthenticationRequired)) out.push_back(i.ID);
  }
  std::sort(out.begin(), out.end());
  return out;
}

errs::Result<ToolResult> Manager::Call(const ctx::Context& c, const domain::ToolIntegration& integration,
                                       std::string_view tool_name, std::string_view arguments) {
  auto [cc, cancel] = ctx::with_timeout(c, defaultCallTimeout);
  ctx::CancelGuard guard(cancel);
  if (integration.Transport == domain::ToolTransportStdio) return callLocal(cc, integration, tool_name, arguments);
  if (integration.Transport == domain::ToolTransportStreamableHTTP) {
    return callRemote(cc, integration, tool_name, arguments);
  }
  return errs::fail(errs::errorf("unsupported tool transport {}", textfmt::quote(integration.Transport)));
}

errs::Result<Manager::CallCatalog> Manager::remoteCatalogForCall(const ctx::Context& c,
                                                                 const domain::ToolIntegration& integration,
                                                                 std::string_view tool_name, bool force) {
  if (c.done()) return errs::fail(c.err());
  auto plans = planDiscovery({integration}, steady::now(), tool_name, force);
  auto entry = plans.front().entry;
  ctx::OneShot done;
  bool refreshing = false;
  {
    std::lock_guard lock(discovery_mu_);
    refreshing = entry->refreshing;
    done = entry->done;
  }
  if (refreshing && !done.wait(c)) return errs::fail(c.err());
  std::lock_guard lock(discovery_mu_);
  if (c.done()) return errs::fail(c.err());
  auto it = discovery_.find(integrationCacheKey(integration));
  if (closed_ || it == discovery_.end() || it->second != entry) return errs::fail(ctx::ErrCanceled);
  if (entry->err) return errs::fail(entry->err);
  return CallCatalog{entry->tools, entry->call_schemas, entry->modern};
}

errs::Result<ToolResult> Manager::callRemote(const ctx::Context& c, const domain::ToolIntegration& integration,
                                             std::string_view tool_name, std::string_view arguments) {
  auto catalog = remoteCatalogForCall(c, integration, tool_name, false);
  if (!catalog) return errs::fail(catalog.error());
  auto it = catalog->schemas.find(std::string(tool_name));
  if (it == catalog->schemas.end()) return errs::fail(ErrToolNotFound);
  auto headers = toolParameterHeaders(it->second, arguments);
  if (!headers) return errs::fail(headers.error());
  auto auth = remoteHeaders(c, integration);
  if (!auth) return errs::fail(auth.error());
  RemoteServer server(http_, integration.URL, std::move(*auth));
  auto result = catalog->modern ? server.modernCall(c, tool_name, arguments, *headers)
                                : server.sessionCall(c, tool_name, arguments, *headers);
  if (result) return result;
  // A server that refuses the name may no longer list the tool: one forced
  // refresh tells.
  if (const auto* rpc = mcpwire::rpcError(result.error()); rpc != nullptr && rpc->Code == -32602) {
    auto refreshed = remoteCatalogForCall(c, integration, tool_name, true);
    if (refreshed && !refreshed->schemas.contains(std::string(tool_name))) return errs::fail(ErrToolNotFound);
  }
  return result;
}

void Manager::ForgetIntegration(std::string_view integration_id) {
  {
    std::lock_guard lock(discovery_mu_);
    std::string prefix = std::string(integration_id) + std::string(1, '\0');
    for (auto it = discovery_.begin(); it != discovery_.end();) {
      if (it->first == integration_id || it->first.starts_with(prefix)) {
        if (it->second->cancel) it->second->cancel();
        it->second->cancel = nullptr;
        it = discovery_.erase(it);
      } else {
        ++it;
      }
    }
  }
  retireSessions(std::string(integration_id), std::nullopt);
}

void Manager::BeginShutdown() {
  std::lock_guard lock(discovery_mu_);
  if (closed_) return;
  closed_ = true;
  lifecycle_cancel_();
  retireSessions(std::nullopt, std::nullopt);
}

errs::Status Manager::Close(const ctx::Context& c) {
  BeginShutdown();
  if (!tasks_.wait(c)) return errs::fail(c.err());
  return {};
}

}  // namespace halyx::toolgateway
