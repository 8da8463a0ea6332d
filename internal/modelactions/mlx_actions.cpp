// The MLX server's models: a sync joins what the server serves with what lies
// in the MLX model cache, and a load or unload asks the server and then polls
// its status list until the model reaches the state asked for.
#include <algorithm>
#include <map>
#include <set>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/logging/logging.h"
#include "internal/endpointfamilies/families.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/mlx_replies.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/providers/kinds.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

MLXTimings& mlxTimings() {
  static MLXTimings timings;
  return timings;
}

MLXCacheScans& mlxCacheScans() {
  static MLXCacheScans scans;
  return scans;
}

MLXDownloads& mlxDownloads() {
  static MLXDownloads downloads;
  return downloads;
}

namespace mlx_detail {

struct mlxModelStatus {
  std::string ID;
  bool Loaded = false;
  bool IsLoading = false;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("id", &mlxModelStatus::ID), jsonx::field("loaded", &mlxModelStatus::Loaded),
                           jsonx::field("is_loading", &mlxModelStatus::IsLoading));
  }
};

struct mlxModelStatusResponse {
  std::optional<std::vector<mlxModelStatus>> Models;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("models", &mlxModelStatusResponse::Models));
  }
};

std::string trimmed(std::string_view s) { return std::string(textfmt::trim_space(s)); }

// The gateway base of the service, parsed, with its path without a trailing "/".
errs::Result<boost::urls::url> base_url(const domain::Service& service) {
  const std::string base = gatewayBaseURL(service);
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return errs::fail(parsed.error().message());
  if (!parsed->has_scheme() || parsed->host().empty()) return errs::fail("base URL must include scheme and host");
  boost::urls::url u(*parsed);
  u.remove_query();
  u.remove_fragment();
  u.set_encoded_path(textfmt::trim_right(u.encoded_path(), '/'));
  return u;
}

std::string_view without_leading_slash(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool is_cancellation(const errs::Error& err) {
  return errs::is(err, ctx::ErrCanceled) || errs::is(err, ctx::ErrDeadlineExceeded);
}

errs::Error timeout_error(bool loaded, const ctx::Context& wait) {
  return newActionError(CodeRequestFailed,
                        fmt::format("The MLX model did not become {} before the action timeout.",
                                    loaded ? "loaded" : "unloaded"),
                        wait.err());
}

}  // namespace mlx_detail

namespace mxd = mlx_detail;

errs::Result<std::string> mlxAPIURL(const domain::Service& service, std::string_view path) {
  auto u = mxd::base_url(service);
  if (!u) return errs::fail(u.error());
  u->set_encoded_path(std::string(u->encoded_path()) + "/" + std::string(mxd::without_leading_slash(path)));
  return std::string(u->buffer());
}

errs::Result<std::string> mlxModelActionAPIURL(const domain::Service& service, std::string_view model_id,
                                               std::string_view action) {
  auto u = mxd::base_url(service);
  if (!u) return errs::fail(u.error());
  // The id is one path segment: a "/" inside it travels as "%2F".
  std::string segment = boost::urls::encode(model_id, boost::urls::pchars - boost::urls::grammar::lut_chars(':'));
  u->set_encoded_path(fmt::format("{}/models/{}/{}", std::string(u->encoded_path()), segment, action));
  return std::string(u->buffer());
}

errs::Result<std::string> mlxAdminAPIURL(const domain::Service& service, std::string_view path) {
  auto u = mxd::base_url(service);
  if (!u) return errs::fail(u.error());
  std::string root(u->encoded_path());
  if (root.ends_with("/v1")) root.resize(root.size() - 3);
  u->set_encoded_path(root + "/" + std::string(mxd::without_leading_slash(path)));
  return std::string(u->buffer());
}

std::optional<domain::Model> mlxLocalModel(const domain::Service& service, std::string_view entry_id,
                                           std::string_view object, int64_t created, std::string_view type) {
  const std::string id = mxd::trimmed(entry_id);
  if (id.empty() || looksLikeLocalPath(id)) return std::nullopt;
  domain::Model m;
  m.ID = service.ID + "/" + id;
  if (!domain::IsValidModelID(m.ID)) return std::nullopt;
  m.ProviderID = service.ID;
  m.IsLocal = true;
  m.Name = modelDisplayName(id);
  if (m.Name.empty()) m.Name = id;
  m.Metadata = json::object{{"managedBy", "quav-halyx"},
                            {"serviceId", service.ID},
                            {"upstreamModelId", id},
                            {"modelRuntimeKind", service.Kind},
                            {"runtimeName", id}};
  if (textfmt::equal_fold(textfmt::trim_space(type), "decision")) {
    endpointfamilies::markDecisionModel(m, domain::DecisionCapability{.Vision = true, .ContextTokens = mlxDecisionContextTokens});
    return m;
  }
  m.EndpointFamilies = providers::EndpointFamiliesForModel(service.Kind, id);
  if (created > 0) m.Metadata["providerCreatedUnix"] = created;
  if (!object.empty()) m.Metadata["providerObject"] = std::string(object);
  return m;
}

std::vector<domain::Model> mergeMLXDiscoveredAndCachedModels(const std::vector<domain::Model>& discovered,
                                                             const std::vector<domain::Model>& cached) {
  if (cached.empty()) return discovered;
  auto upstream = [](const domain::Model& m) {
    const auto* v = m.Metadata.if_contains("upstreamModelId");
    return v && v->is_string() ? mxd::trimmed(v->get_string()) : std::string();
  };
  std::map<std::string, const domain::Model*> by_upstream;
  for (const auto& m : cached) {
    if (auto name = upstream(m); !name.empty()) by_upstream[name] = &m;
  }
  std::set<std::string> matched;
  std::vector<domain::Model> merged;
  for (const auto& m : discovered) {
    auto it = by_upstream.find(upstream(m));
    if (it != by_upstream.end() && it->second->ProviderID == m.ProviderID) {
      domain::Model take = *it->second;
      json::object md = m.Metadata;
      for (const auto& [k, v] : it->second->Metadata) md[k] = v;
      take.Metadata = std::move(md);
      matched.insert(it->second->ID);
      merged.push_back(std::move(take));
    } else {
      merged.push_back(m);
    }
  }
  for (const auto& m : cached) {
    if (!matched.contains(m.ID)) merged.push_back(m);
  }
  std::vector<domain::Model> out;
  std::set<std::string> seen;
  for (auto& m : merged) {
    if (seen.insert(m.ID).second) out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const domain::Model& a, const domain::Model& b) { return a.ID < b.ID; });
  return out;
}

std::vector<std::string> mlxModelsMissingFromRuntime(const std::vector<std::string>& served,
                                                     const std::vector<domain::Model>& cached) {
  std::set<std::string> ids;
  for (const auto& s : served) ids.insert(mxd::trimmed(s));
  std::vector<std::string> out;
  for (const auto& m : cached) {
    const auto* v = m.Metadata.if_contains("upstreamModelId");
    if (!v || !v->is_string()) continue;
    std::string name = mxd::trimmed(v->get_string());
    if (!name.empty() && !ids.contains(name)) out.push_back(std::move(name));
  }
  return out;
}

errs::Result<std::string> mlxLifecycleActionModel(const domain::Service& service, const ActionOptions& options) {
  const auto& record = options.ModelRecord;
  if (!record || record->ID != modelIDForService(service, options) || !record->IsLocal ||
      record->ProviderID != service.ID) {
    return errs::fail(unsupportedAction("MLX model lifecycle requires a local model record for this service."));
  }
  const auto* upstream = record->Metadata.if_contains("upstreamModelId");
  std::string name = upstream && upstream->is_string() ? mxd::trimmed(upstream->get_string()) : "";
  if (name.empty()) return errs::fail(unsupportedAction("MLX model lifecycle requires model metadata.upstreamModelId."));
  if (name != options.Model) {
    return errs::fail(unsupportedAction("MLX model and modelId do not identify the same cataloged model."));
  }
  return name;
}

errs::Result<httpclient::Response> LocalActionExecutor::doMLXRequest(const ctx::Context& c, std::string_view method,
                                                                        const std::string& url,
                                                                        std::string_view operation) {
  auto req = newModelHTTPRequest()(std::string(method), url, "");
  if (!req) return errs::fail(req.error());
  req->header.set("Accept", "application/json");
  if (method == "POST" || method == "PUT" || method == "PATCH") req->header.set("Content-Type", "application/json");
  auto response = client_->Do(c, std::move(*req));
  if (!response) return errs::fail(newActionError(CodeRequestFailed, "Unable to reach MLX model API.", response.error()));
  const int status = response->status;
  if (status >= 200 && status <= 299) return response;
  if (response->body) (void)response->body->close();
  return errs::fail(newActionError(CodeRequestFailed, fmt::format("MLX model API rejected the {} request.", operation),
                                   {}, json::object{{"statusCode", status}}));
}

errs::Result<httpclient::Response> LocalActionExecutor::doMLX(const ctx::Context& c, const domain::Service& service,
                                                                 std::string_view path) {
  auto url = mlxAPIURL(service, path);
  if (!url) return errs::fail(newActionError(CodeUnsupported, "MLX service base URL is invalid.", url.error()));
  return doMLXRequest(c, "GET", *url, "sync");
}

errs::Status LocalActionExecutor::doMLXAdmin(const ctx::Context& c, const domain::Service& service,
                                             std::string_view method, std::string_view path) {
  auto url = mlxAdminAPIURL(service, path);
  if (!url) return errs::fail(newActionError(CodeUnsupported, "MLX service base URL is invalid.", url.error()));
  auto response = doMLXRequest(c, method, *url, "reload");
  if (!response) return errs::fail(response.error());
  if (response->body) (void)response->body->close();
  return {};
}

errs::Result<bool> LocalActionExecutor::reloadRunningMLX(const ctx::Context& c, const domain::Service& service) {
  if (service.State != domain::ServiceStateRunning) return false;
  if (auto st = doMLXAdmin(c, service, "POST", "/admin/api/reload"); !st) {
    if (!mxd::is_cancellation(st.error())) {
      logging::warn("MLX runtime did not reload its models",
                    {{"serviceId", service.ID}, {"error", st.error().message()}});
    }
    return errs::fail(st.error());
  }
  return true;
}

errs::Result<std::map<std::string, std::string>> LocalActionExecutor::mlxModelTypes(const ctx::Context& c,
                                                                                   const domain::Service& service) {
  auto response = doMLX(c, service, "/models/status");
  if (!response) return errs::fail(response.error());
  BodyCloser closer(*response);
  if (!response->body) return errs::fail("MLX model status response is empty");
  auto text = http::read_all(*response->body, maxMLXStatusBytes);
  if (!text) return errs::fail(text.error());
  return decodeMLXModelTypes(*text);
}

errs::Result<LocalActionExecutor::MLXModelState> LocalActionExecutor::mlxModelState(const ctx::Context& c,
                                                                                  const domain::Service& service,
                                                                                  std::string_view runtime_model) {
  auto response = doMLX(c, service, "/models/status");
  if (!response) return errs::fail(response.error());
  BodyCloser closer(*response);
  auto invalid = [](errs::Error cause) {
    return newActionError(CodeInvalidResponse, "MLX returned an invalid model status response.", std::move(cause));
  };
  std::string text;
  if (response->body) {
    auto read = http::read_all(*response->body, maxMLXStatusBytes);
    if (!read) return errs::fail(invalid(read.error()));
    text = std::move(*read);
  }
  auto decoded = jsonx::decode<mxd::mlxModelStatusResponse>(text);
  if (!decoded) return errs::fail(invalid(decoded.error()));
  if (!decoded->Models) return errs::fail(invalid(errs::New("status response did not include models")));
  for (const auto& m : *decoded->Models) {
    if (mxd::trimmed(m.ID) == runtime_model) return MLXModelState{m.Loaded, m.IsLoading, true};
  }
  return MLXModelState{};
}

errs::Status LocalActionExecutor::waitForMLXModelState(const ctx::Context& c, const domain::Service& service,
                                                       std::string_view runtime_model, bool loaded,
                                                       timex::Duration timeout) {
  auto [wait, cancel] = ctx::with_timeout(c, timeout);
  ctx::CancelGuard guard(cancel);
  for (;;) {
    auto state = mlxModelState(wait, service, runtime_model);
    if (!state) {
      if (wait.done()) return errs::fail(mxd::timeout_error(loaded, wait));
      return errs::fail(state.error());
    }
    if (loaded && state->found && state->loaded) return {};
    if (!loaded && (!state->found || (!state->loaded && !state->loading))) return {};
    if (wait.wait_for(mlxTimings().PollInterval)) return errs::fail(mxd::timeout_error(loaded, wait));
  }
}

errs::Result<ActionResult> LocalActionExecutor::changeMLXModelState(const ctx::Context& c,
                                                                    const domain::Service& service,
                                                                    const ActionOptions& options,
                                                                    std::string_view action, bool loaded,
                                                                    timex::Duration timeout) {
  auto runtime_model = mlxLifecycleActionModel(service, options);
  if (!runtime_model) return errs::fail(runtime_model.error());
  auto url = mlxModelActionAPIURL(service, *runtime_model, action);
  if (!url) return errs::fail(unsupportedAction("MLX service base URL is invalid."));
  auto response = doMLXRequest(c, "POST", *url, action);
  if (!response) return errs::fail(response.error());
  if (response->body) (void)response->body->close();
  if (auto st = waitForMLXModelState(c, service, *runtime_model, loaded, timeout); !st) return errs::fail(st.error());
  ActionResult result;
  result.Details = json::object{{"modelId", options.ModelRecord->ID},
                                {"runtimeStatus", std::string(loaded ? "loaded" : "unloaded") + " model"}};
  return result;
}

errs::Result<std::vector<mxd::mlxModel>> LocalActionExecutor::mlxRuntimeModels(const ctx::Context& c,
                                                                                const domain::Service& service) {
  auto response = doMLX(c, service, "/models");
  if (!response) return errs::fail(response.error());
  std::string text;
  {
    BodyCloser closer(*response);
    if (response->body) {
      auto read = http::read_all(*response->body, maxProviderModelListBytes);
      if (!read) {
        return errs::fail(
            newActionError(CodeInvalidResponse, "MLX returned an invalid model list response.", read.error()));
      }
      text = std::move(*read);
    }
  }
  auto list = jsonx::decode<mxd::mlxModelsResponse>(text);
  if (!list) {
    return errs::fail(newActionError(CodeInvalidResponse, "MLX returned an invalid model list response.", list.error()));
  }
  if (!list->Data) {
    return errs::fail(newActionError(CodeInvalidResponse, "MLX model list response did not include data."));
  }
  return std::move(*list->Data);
}

errs::Result<ActionResult> LocalActionExecutor::syncMLX(const ctx::Context& c, const domain::Service& service,
                                                        const ActionOptions& options) {
  auto report = [&](int progress, json::object details) -> errs::Status {
    if (!options.ReportProgress) return {};
    details["serviceId"] = service.ID;
    if (auto st = options.ReportProgress(progress, details); !st) {
      return errs::fail(newActionError(CodeStoreFailed, "Unable to save MLX model sync progress.", st.error()));
    }
    return {};
  };
  if (auto st = report(20, json::object{{"runtimeStatus", "fetching MLX models"}}); !st) return errs::fail(st.error());

  // A refused reload leaves the server serving what it had; the sync goes on.
  errs::Error reload_failure;
  if (auto reloaded = reloadRunningMLX(c, service); !reloaded) {
    if (mxd::is_cancellation(reloaded.error())) return errs::fail(reloaded.error());
    reload_failure = reloaded.error();
  }

  auto listed = mlxRuntimeModels(c, service);
  if (!listed) return errs::fail(listed.error());
  auto types = mlxModelTypes(c, service);
  std::vector<domain::Model> discovered;
  std::vector<std::string> served;
  int64_t skipped = 0;
  for (const auto& entry : *listed) {
    const std::string id = mxd::trimmed(entry.ID);
    if (id.empty()) {
      return errs::fail(newActionError(CodeInvalidResponse, "MLX returned a model entry without an id."));
    }
    served.push_back(id);
    std::string type;
    if (types) {
      if (auto it = types->find(id); it != types->end()) type = it->second;
    }
    if (auto m = mlxLocalModel(service, id, entry.Object, entry.Created, type)) {
      discovered.push_back(std::move(*m));
    } else {
      ++skipped;
    }
  }

  const std::string cache_root = modelCacheRoot();
  const auto& scans = mlxCacheScans();
  auto managed = scans.Managed ? scans.Managed(c, service) : scanMLXCachedModels(c, cache_root, service);
  if (!managed) return errs::fail(managed.error());
  auto existing = scans.Existing ? scans.Existing(c, service) : scanMLXExistingCacheModels(c, cache_root, service);
  if (!existing) return errs::fail(existing.error());
  skipped += managed->Skipped + existing->Skipped;
  std::vector<domain::Model> cached = mergeModelListsByID(managed->Models, existing->Models);
  std::vector<domain::Model> models = mergeMLXDiscoveredAndCachedModels(discovered, cached);
  const auto installed = static_cast<int64_t>(models.size());
  if (auto st = report(80, json::object{{"runtimeStatus", "synced MLX models"},
                                        {"installedModelCount", installed},
                                        {"skippedModelCount", skipped}});
      !st) {
    return errs::fail(st.error());
  }

  ActionResult result;
  result.Details =
      json::object{{"installedModelCount", installed}, {"skippedModelCount", skipped}, {"serviceId", service.ID}};
  if (reload_failure) {
    result.Details["runtimeReload"] = "failed";
    if (const auto* ae = errs::as<ActionError>(reload_failure)) {
      if (const auto* status = ae->Metadata.if_contains("statusCode")) {
        result.Details["runtimeReloadStatusCode"] = *status;
      }
    }
  }
  if (!mlxModelsMissingFromRuntime(served, cached).empty()) {
    result.Details["warningCode"] = "MODEL_RUNTIME_RESTART_NEEDED";
    result.Details["warningMessage"] = "Restart MLX to use models it has not loaded yet.";
  }
  result.Provider = localProviderForService(service);
  result.Models = std::move(models);
  result.PruneMissingManagedModels = true;
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::executeMLX(const ctx::Context& c, const domain::Service& service,
                                                           std::string_view action, const ActionOptions& options) {
  if (action == ActionLoad) {
    return changeMLXModelState(c, service, options, "load", true, mlxTimings().LoadTimeout);
  }
  if (action == ActionUnload) {
    return changeMLXModelState(c, service, options, "unload", false, mlxTimings().UnloadTimeout);
  }
  if (action == ActionSync) return syncMLX(c, service, options);
  if (action == ActionPull) {
    if (!options.Source.empty() && options.Source != SourceHuggingFace) {
      return errs::fail(unsupportedAction("MLX pull requires source huggingface."));
    }
    if (const auto& replaced = mlxDownloads().Pull) return replaced(c, service, options);
    return pullMLX(c, service, options);
  }
  if (action == ActionDelete) return deleteMLX(c, service, options);
  if (action == ActionImport) return errs::fail(unsupportedAction("MLX import is not supported."));
  return errs::fail(unsupportedAction(fmt::format("Model action {} is not supported.", textfmt::quote(action))));
}

}  // namespace halyx::modelactions
