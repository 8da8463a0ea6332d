// The model syncs of the three runtimes that hold no model files of their
// own: the CLI proxy, the foundation-models sidecar and the cluster. Each
// asks the runtime which models it serves and turns the answer into the
// records of the runtime's local provider; the runner saves them and prunes
// the managed models the answer no longer lists.
#include <fmt/format.h>

#include "internal/cliproxy/cliproxy.h"
#include "internal/foundationmodels/foundationmodels.h"
#include "internal/http/body.h"
#include "internal/modelactions/mlx_replies.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

ClusterSyncTimings& clusterSyncTimings() {
  static ClusterSyncTimings timings;
  return timings;
}

namespace runtime_syncs_detail {

struct cliProxyModel {
  std::string ID;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("id", &cliProxyModel::ID)); }
};

// "data" missing or null stays nullopt, apart from an empty list.
struct cliProxyModelsResponse {
  std::optional<std::vector<cliProxyModel>> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &cliProxyModelsResponse::Data)); }
};

// The texts of one of the two authenticated runtimes.
struct KeyedRuntime {
  std::string_view Name;
  std::string_view Fetching;
  std::string_view Synced;
  std::function<errs::Result<credentials::Secret>(const ctx::Context&, credentials::Vault*)> ResolveAPIKey;
  // The record of one listed id; nullopt when the id cannot be a model id.
  std::function<std::optional<domain::Model>(const domain::Service&, std::string_view)> Build;
};

std::optional<domain::Model> keyedModel(const domain::Service& service, std::string_view upstream,
                                        std::vector<std::string> families) {
  const std::string id(textfmt::trim_space(upstream));
  if (id.empty()) return std::nullopt;
  domain::Model m;
  m.ID = service.ID + "/" + id;
  if (!domain::IsValidModelID(m.ID)) return std::nullopt;
  m.ProviderID = service.ID;
  m.Name = id;
  m.IsLocal = true;
  m.EndpointFamilies = std::move(families);
  m.Metadata = json::object{{"managedBy", "quav-halyx"},
                            {"serviceId", service.ID},
                            {"upstreamModelId", id},
                            {"modelRuntimeKind", service.Kind}};
  return m;
}

const KeyedRuntime& cliProxyRuntime() {
  static const KeyedRuntime r{
      "CLI Proxy API", "fetching CLI Proxy API models", "synced CLI Proxy API models",
      [](const ctx::Context& c, credentials::Vault* v) { return cliproxy::ResolveAPIKey(c, v); },
      [](const domain::Service& s, std::string_view upstream) {
        return keyedModel(s, upstream, {"openai.chat_completions", "openai.responses", "anthropic.messages"});
      }};
  return r;
}

const KeyedRuntime& foundationModelsRuntime() {
  static const KeyedRuntime r{
      "Apple Foundation Models", "checking Apple Foundation Models", "synced Apple Foundation Models models",
      [](const ctx::Context& c, credentials::Vault* v) { return foundationmodels::ResolveAPIKey(c, v); },
      [](const domain::Service& s, std::string_view upstream) {
        auto m = keyedModel(s, upstream, {"openai.chat_completions", "anthropic.messages"});
        if (!m) return m;
        if (textfmt::trim_space(upstream) == "apple-foundation-model") m->Name = "Apple Foundation Model";
        m->Metadata["inputModalities"] = json::array{"text"};
        return m;
      }};
  return r;
}

json::object counts(int64_t installed, int64_t skipped, const domain::Service& service) {
  return json::object{{"installedModelCount", installed}, {"skippedModelCount", skipped}, {"serviceId", service.ID}};
}

}  // namespace runtime_syncs_detail

namespace rsd = runtime_syncs_detail;

errs::Result<httpclient::Response> LocalActionExecutor::doKeyedRuntime(const ctx::Context& c,
                                                                       const domain::Service& service,
                                                                       std::string_view path, bool foundation) {
  const auto& rt = foundation ? rsd::foundationModelsRuntime() : rsd::cliProxyRuntime();
  // The key is made when the runtime is prepared for its start, never here.
  auto key = rt.ResolveAPIKey(c, vault_.get());
  if (!key) {
    return errs::fail(newActionError(
        CodeUnsupported,
        fmt::format("{} credentials are not available. Start the service before syncing models.", rt.Name),
        key.error()));
  }
  // The same address rule as the MLX server's API.
  auto url = mlxAPIURL(service, path);
  if (!url) {
    return errs::fail(
        newActionError(CodeUnsupported, fmt::format("{} service base URL is invalid.", rt.Name), url.error()));
  }
  auto req = newModelHTTPRequest()("GET", *url, "");
  if (!req) return errs::fail(req.error());
  req->header.set("Accept", "application/json");
  req->header.set("Authorization", "Bearer " + key->Value());
  auto response = client_->Do(c, std::move(*req));
  if (!response) {
    return errs::fail(
        newActionError(CodeRequestFailed, fmt::format("Unable to reach the {} model API.", rt.Name), response.error()));
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) return response;
  if (response->body) (void)response->body->close();
  return errs::fail(newActionError(CodeRequestFailed, fmt::format("{} rejected the model sync request.", rt.Name), {},
                                   json::object{{"statusCode", status}}));
}

errs::Result<ActionResult> LocalActionExecutor::syncKeyedRuntime(const ctx::Context& c, const domain::Service& service,
                                                                 const ActionOptions& options, bool foundation) {
  const auto& rt = foundation ? rsd::foundationModelsRuntime() : rsd::cliProxyRuntime();
  auto report = [&](int progress, json::object details) -> errs::Status {
    if (!options.ReportProgress) return {};
    if (auto st = options.ReportProgress(progress, details); !st) {
      return errs::fail(
          newActionError(CodeStoreFailed, fmt::format("Unable to save {} model sync progress.", rt.Name), st.error()));
    }
    return {};
  };
  if (auto st = report(20, json::object{{"runtimeStatus", rt.Fetching}, {"serviceId", service.ID}}); !st) {
    return errs::fail(st.error());
  }
  auto response = doKeyedRuntime(c, service, "/models", foundation);
  if (!response) return errs::fail(response.error());
  const std::string invalid = fmt::format("{} returned an invalid model list response.", rt.Name);
  std::string text;
  {
    BodyCloser closer(*response);
    if (response->body) {
      // A list past the bound is an invalid answer, never a partial one.
      auto read = http::read_all(*response->body, maxProviderModelListBytes);
      if (!read) return errs::fail(newActionError(CodeInvalidResponse, invalid, read.error()));
      text = std::move(*read);
    }
  }
  auto list = jsonx::decode<rsd::cliProxyModelsResponse>(text);
  if (!list) return errs::fail(newActionError(CodeInvalidResponse, invalid, list.error()));
  if (!list->Data) {
    return errs::fail(
        newActionError(CodeInvalidResponse, fmt::format("{} model list response did not include data.", rt.Name)));
  }
  ActionResult result;
  int64_t skipped = 0;
  for (const auto& entry : *list->Data) {
    if (auto m = rt.Build(service, entry.ID)) {
      result.Models.push_back(std::move(*m));
    } else {
      ++skipped;
    }
  }
  const auto installed = static_cast<int64_t>(result.Models.size());
  json::object done = rsd::counts(installed, skipped, service);
  done["runtimeStatus"] = rt.Synced;
  if (auto st = report(80, std::move(done)); !st) return errs::fail(st.error());
  result.Provider = localProviderForService(service);
  result.PruneMissingManagedModels = true;
  result.Details = rsd::counts(installed, skipped, service);
  return result;
}

// ---- cluster

std::string clusterSyncRequestedModelID(const domain::Service& service, std::string_view model) {
  std::string_view m = textfmt::trim_space(model);
  if (m.empty()) return {};
  const std::string prefix = service.ID + "/";
  if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
  return prefix + std::string(m);
}

ActionResult clusterSyncResult(const domain::Service& service, std::vector<domain::Model> models, int64_t skipped,
                               bool fallback) {
  ActionResult result;
  result.Provider = localProviderForService(service);
  result.Details = rsd::counts(static_cast<int64_t>(models.size()), skipped, service);
  if (fallback) result.Details["clusterModelDiscoveryFallback"] = true;
  result.Models = std::move(models);
  result.PruneMissingManagedModels = true;
  return result;
}

std::optional<ActionResult> clusterSyncFallbackResult(const domain::Service& service, std::string_view model,
                                                      int64_t skipped) {
  std::string_view m = textfmt::trim_space(model);
  if (m.empty()) return std::nullopt;
  const std::string prefix = service.ID + "/";
  if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
  auto record = mlxLocalModel(service, m, "model", 0, "");
  if (!record || textfmt::trim_space(m).empty()) return std::nullopt;
  return clusterSyncResult(service, {std::move(*record)}, skipped, true);
}

namespace runtime_syncs_detail {

// One record of a listed cluster model; an entry without id ends the sync.
errs::Result<std::optional<domain::Model>> clusterModel(const domain::Service& service,
                                                        const mlx_detail::mlxModel& entry) {
  if (textfmt::trim_space(entry.ID).empty()) {
    return errs::fail(newActionError(CodeInvalidResponse, "MLX returned a model entry without an id."));
  }
  return mlxLocalModel(service, entry.ID, entry.Object, entry.Created, "");
}

struct ClusterFetch {
  std::optional<mlx_detail::mlxModelsResponse> reply;
  bool retryable = false;
  errs::Error err;
};

}  // namespace runtime_syncs_detail

errs::Status waitClusterSyncRetry(const ctx::Context& c, timex::Duration delay) {
  if (delay <= timex::Duration::zero()) return c.done() ? errs::Status(errs::fail(c.err())) : errs::Status();
  if (c.wait_for(delay)) return errs::fail(c.err());
  return {};
}

errs::Result<ActionResult> LocalActionExecutor::syncCluster(const ctx::Context& c, const domain::Service& service,
                                                            const ActionOptions& options) {
  // The formations' own list, when the caller has it, is the whole answer.
  if (options.ServedModels) {
    std::vector<domain::Model> taken;
    int64_t skipped = 0;
    for (const auto& name : *options.ServedModels) {
      auto m = rsd::clusterModel(service, mlx_detail::mlxModel{name, "model", 0});
      if (!m) return errs::fail(m.error());
      if (*m) {
        taken.push_back(std::move(**m));
      } else {
        ++skipped;
      }
    }
    return clusterSyncResult(service, std::move(taken), skipped, false);
  }

  auto url = mlxAPIURL(service, "/models");
  if (!url) return errs::fail(newActionError(CodeUnsupported, "Cluster service base URL is invalid.", url.error()));

  auto once = [&]() -> rsd::ClusterFetch {
    auto req = newModelHTTPRequest()("GET", *url, "");
    if (!req) return {std::nullopt, false, req.error()};
    req->header.set("Accept", "application/json");
    auto response = client_->Do(c, std::move(*req));
    if (!response) {
      return {std::nullopt, true,
              newActionError(CodeRequestFailed, "Unable to reach the cluster model API.", response.error())};
    }
    BodyCloser closer(*response);
    if (response->status < 200 || response->status > 299) {
      return {std::nullopt, true,
              newActionError(CodeRequestFailed, "The cluster model API rejected the sync request.", {},
                             json::object{{"statusCode", response->status}})};
    }
    std::string text;
    if (response->body) {
      auto read = http::read_all(*response->body, maxProviderModelListBytes);
      if (!read) {
        return {
            std::nullopt, false,
            newActionError(CodeInvalidResponse, "The cluster returned an invalid model list response.", read.error())};
      }
      text = std::move(*read);
    }
    auto list = jsonx::decode<mlx_detail::mlxModelsResponse>(text);
    if (!list) {
      return {
          std::nullopt, false,
          newActionError(CodeInvalidResponse, "The cluster returned an invalid model list response.", list.error())};
    }
    return {std::move(*list), false, {}};
  };

  const int attempts = std::max(1, clusterSyncTimings().MaxAttempts);
  rsd::ClusterFetch fetched;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    fetched = once();
    if (fetched.reply || !fetched.retryable || attempt == attempts) break;
    if (auto st = waitClusterSyncRetry(c, clusterSyncTimings().RetryDelay); !st) {
      fetched = {std::nullopt, false, st.error()};
      break;
    }
  }
  if (!fetched.reply) {
    if (auto fallback = clusterSyncFallbackResult(service, options.Model, 0)) return *fallback;
    return errs::fail(fetched.err);
  }
  if (!fetched.reply->Data) {
    if (auto fallback = clusterSyncFallbackResult(service, options.Model, 0)) return *fallback;
    return errs::fail(newActionError(CodeInvalidResponse, "The cluster model list response did not include data."));
  }
  const std::string requested = clusterSyncRequestedModelID(service, options.Model);
  std::vector<domain::Model> taken;
  int64_t skipped = 0;
  for (const auto& entry : *fetched.reply->Data) {
    auto m = rsd::clusterModel(service, entry);
    if (!m) return errs::fail(m.error());
    if (*m && (requested.empty() || (*m)->ID == requested)) {
      taken.push_back(std::move(**m));
    } else {
      ++skipped;
    }
  }
  if (taken.empty()) {
    if (auto fallback = clusterSyncFallbackResult(service, options.Model, skipped)) return *fallback;
  }
  return clusterSyncResult(service, std::move(taken), skipped, false);
}

}  // namespace halyx::modelactions
