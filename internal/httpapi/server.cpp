#include "internal/httpapi/server.h"

#include <algorithm>

#include "internal/inferencenode/installation_id.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::httpapi {

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

nanoseconds or_default(nanoseconds v, nanoseconds def) { return v.count() < 1 ? def : v; }

}  // namespace

std::shared_ptr<Server> Server::NewServer(ServerConfig cfg, std::shared_ptr<store::Store> st,
                                          std::shared_ptr<credentials::Vault> vault) {
  std::shared_ptr<Server> s(new Server());
  s->cfg_ = cfg;
  s->clock_ = cfg.Clock ? cfg.Clock : timex::system_clock();
  s->store_ = std::move(st);
  if (s->store_) {
    s->tokenAuthReader_ = store::as<store::TokenAuthReader>(s->store_.get());
    s->tokenVersioner_ = store::as<store::TokenVersioner>(s->store_.get());
    s->auditWriter_ = store::as<store::AuditWriter>(s->store_.get());
    s->auditPruner_ = store::as<store::AuditPruner>(s->store_.get());
  }

  // Without a vault, secrets live in memory for the life of the process.
  s->vault_ = vault ? std::move(vault) : credentials::NewMemoryVault();

  s->startedAt_ = cfg.StartedAt.is_zero() ? s->now() : cfg.StartedAt;
  s->inferenceNodeInstallationID_ = std::string(textfmt::trim_space(cfg.InferenceNodeInstallationID));
  s->jobs_ = cfg.JobCanceller;
  s->actionQueue_ = cfg.ActionQueue;
  if (!s->actionQueue_ && s->store_) s->actionQueue_ = actionjobs::NewQueue(s->store_);

  s->clusterAssetBase_ = std::string(textfmt::trim_right(cfg.ClusterAssetBaseURL, '/'));
  s->pairing_.lifetime = or_default(cfg.PairingRequestTTL, 5min);
  s->pairing_.limit = cfg.PairingRequestLimit < 1 ? 32 : cfg.PairingRequestLimit;
  s->pairing_.clock = s->clock_;
  s->corsOrigins_ = cfg.CORSAllowedOrigins;

  s->queueKeepAliveDelay_ = 10s;
  s->queueKeepAliveInterval_ = 10s;
  s->inferenceNodeJoinProbeWindow_ = 5s;
  s->inferenceNodeJoinProbeInitialDelay_ = 250ms;
  s->inferenceNodeJoinProbeMaxDelay_ = 2s;
  s->jobEventInterval_ = or_default(cfg.JobEventInterval, 500ms);
  s->bindHost_ = cfg.BindHost.empty() ? std::string("127.0.0.1") : cfg.BindHost;
  s->bindPort_ = cfg.BindPort < 1 ? 3939 : cfg.BindPort;
  s->runtimeDir_ = cfg.RuntimeDir;
  s->modelCacheDir_ = std::string(textfmt::trim_space(cfg.ModelCacheDir));
  s->runtimePolicy_ = cfg.RuntimeInstallPolicy;

  // The trace retention: 7 days, or the settings row's value clamped to 0..30.
  s->inferenceTraceRetentionDays_ = domain::DefaultInferenceTraceRetentionDays;
  if (s->store_) {
    auto snap = s->loadGatewaySettingsSnapshot(ctx::background());
    if (!snap->err && snap->found && snap->settings && snap->settings->InferenceTraceRetentionDaysSet) {
      s->inferenceTraceRetentionDays_ = std::clamp<int64_t>(snap->settings->InferenceTraceRetentionDays, 0,
                                                            domain::MaxInferenceTraceRetentionDays);
    }
  }

  s->buildTelemetryWriters();

  s->inferenceDeploymentInterval_ = or_default(cfg.InferenceDeploymentInterval, 750ms);
  s->inferenceDeploymentUnreachableGrace_ = or_default(cfg.InferenceDeploymentUnreachableGrace, 120s);
  s->inferenceNodeJoinTTL_ = or_default(cfg.InferenceNodeJoinTTL, 10min);

  s->registerTable();
  s->registerFrameRoutes();
  return s;
}

Server::~Server() = default;

std::shared_ptr<const GatewaySettingsSnapshot> Server::loadGatewaySettingsSnapshot(const ctx::Context& c) {
  if (auto cached = gatewaySettings_.load()) return cached;
  auto snap = std::make_shared<GatewaySettingsSnapshot>();
  if (!store_) {
    snap->err = errs::New("settings store is unavailable");
    return snap;
  }
  auto row = store_->GetSettingsOverride(c);
  if (!row) {
    snap->err = row.error();
    return snap;
  }
  snap->found = row->has_value();
  snap->settings = std::move(*row);
  gatewaySettings_.store(snap);
  return snap;
}

errs::Status Server::refreshGatewaySettingsSnapshot(const ctx::Context& c) {
  if (!store_) return errs::fail(errs::New("settings store is unavailable"));
  auto row = store_->GetSettingsOverride(c);
  if (!row) return errs::fail(row.error());
  auto snap = std::make_shared<GatewaySettingsSnapshot>();
  snap->found = row->has_value();
  snap->settings = std::move(*row);
  gatewaySettings_.store(std::move(snap));
  return {};
}

errs::Result<std::string> Server::localInferenceNodeInstallationID(const ctx::Context& c) {
  std::call_once(inferenceNodeIdentityOnce_, [&] {
    if (!inferenceNodeInstallationID_.empty()) return;
    auto id = inferencenode::InstallationID(c, *vault_);
    if (id) {
      inferenceNodeInstallationID_ = std::move(*id);
    } else {
      inferenceNodeIdentityErr_ = id.error();
    }
  });
  if (inferenceNodeIdentityErr_) return errs::fail(inferenceNodeIdentityErr_);
  return inferenceNodeInstallationID_;
}

void Server::storeGatewaySettingsSnapshot(GatewaySettingsSnapshot snapshot) {
  gatewaySettings_.store(std::make_shared<const GatewaySettingsSnapshot>(std::move(snapshot)));
}

std::string Server::currentModelCacheDir() const {
  std::shared_lock lock(modelCacheDirMu_);
  return modelCacheDir_;
}

void Server::setModelCacheDir(std::string_view dir) {
  std::string trimmed(textfmt::trim_space(dir));
  std::unique_lock lock(modelCacheDirMu_);
  modelCacheDir_ = std::move(trimmed);
}

std::vector<std::string> Server::corsAllowedOrigins() const {
  std::shared_lock lock(corsMu_);
  return corsOrigins_;
}

void Server::setCORSAllowedOrigins(std::vector<std::string> origins) {
  std::unique_lock lock(corsMu_);
  corsOrigins_ = std::move(origins);
}

std::pair<std::string, bool> Server::allowedCORSOrigin(std::string_view origin) const {
  std::vector<std::string> list = corsAllowedOrigins();
  for (const auto& entry : list) {
    if (entry == "*") return {"*", true};
  }
  for (const auto& entry : list) {
    if (entry == origin) return {std::string(origin), true};
  }
  return {"", false};
}

void Server::BeginShutdown() {
  // The tool activity service, the tool gateway and the MCP tool-list
  // subscriptions join here when the tool gateway is part of the build.
}

errs::Status Server::Close(const ctx::Context& c) {
  BeginShutdown();
  std::vector<errs::Error> errs_;
  // Queued usage events and traces are written first; a writer that has not
  // stopped within c may still write.
  if (!closeTelemetryWriters(c, errs_)) errs_.push_back(ErrTelemetryShutdownIncomplete);
  // A last-used write or a refusal prune still running would write to a
  // store that the caller is about to close.
  if (auto st = awaitTokenLastUsedTouches(c); !st) {
    errs_.push_back(st.error());
    errs_.push_back(ErrTelemetryShutdownIncomplete);
  }
  if (auto st = awaitAccessRejectedPrune(c); !st) {
    errs_.push_back(st.error());
    errs_.push_back(ErrTelemetryShutdownIncomplete);
  }
  errs::Error joined = errs::join(std::move(errs_));
  if (joined) return errs::fail(joined);
  return {};
}

}  // namespace halyx::httpapi
