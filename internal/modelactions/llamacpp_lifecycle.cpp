// Loading and unloading models on a llama.cpp server in router mode: one
// server serves every model file of its folder, lists each model with its
// lifecycle state and loads or unloads a model on request.
#include <algorithm>
#include <map>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/ollama_api.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

LlamaCppTimings& llamaCppTimings() {
  static LlamaCppTimings timings;
  return timings;
}

namespace llamacpp_detail {

inline constexpr size_t maxLlamaCppModelListBodyBytes = size_t{4} << 20;
inline constexpr size_t maxLlamaCppActionBodyBytes = size_t{16} << 10;

std::string trimmed(std::string_view s) { return std::string(textfmt::trim_space(s)); }

errs::Error timeout_error(std::string_view target, const ctx::Context& c) {
  return newActionError(CodeRequestFailed,
                        fmt::format("The llama.cpp model did not become {} before the action timeout.", target),
                        c.err());
}

// One model of the server's list: its id and its reading.
struct Entry {
  std::string id, value;
  bool failed = false;
  bool nonzero_exit = false;
};

errs::Result<std::vector<Entry>> decode_models(std::string_view body) {
  auto invalid = [] {
    return newActionError(CodeInvalidResponse, "The llama.cpp model API returned an invalid model list response.");
  };
  auto parsed = jsonx::parse(body);
  if (!parsed || !parsed->is_object()) return errs::fail(invalid());
  const auto* data = parsed->get_object().if_contains("data");
  if (!data || !data->is_array()) return errs::fail(invalid());
  std::vector<Entry> out;
  for (const auto& item : data->get_array()) {
    if (!item.is_object()) return errs::fail(invalid());
    const auto& o = item.get_object();
    Entry e;
    if (const auto* id = o.if_contains("id"); id && id->is_string()) e.id = trimmed(id->get_string());
    if (const auto* st = o.if_contains("status"); st && st->is_object()) {
      const auto& s = st->get_object();
      if (const auto* v = s.if_contains("value"); v && v->is_string()) {
        e.value = textfmt::ascii_lower(textfmt::trim_space(v->get_string()));
      }
      if (const auto* f = s.if_contains("failed"); f && f->is_bool()) e.failed = f->get_bool();
      if (const auto* x = s.if_contains("exit_code"); x && x->is_int64()) e.nonzero_exit = x->get_int64() != 0;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool known_state(std::string_view v) {
  return v == "loaded" || v == "loading" || v == "sleeping" || v == "unloaded" || v == "downloading";
}

}  // namespace llamacpp_detail

namespace lcd = llamacpp_detail;

errs::Result<httpclient::Response> LocalActionExecutor::doLlamaCpp(const ctx::Context& c, std::string_view method,
                                                                   std::string_view path,
                                                                   const std::optional<json::value>& body,
                                                                   const domain::Service& service) {
  auto url = ollamaAPIURL(service, path);
  if (!url) return errs::fail(newActionError(CodeUnsupported, "llama.cpp service base URL is invalid.", url.error()));
  auto req = newModelHTTPRequest()(std::string(method), *url, body ? json::serialize(*body) : std::string());
  if (!req) return errs::fail(req.error());
  req->header.set("Accept", "application/json");
  if (body) req->header.set("Content-Type", "application/json");
  auto response = client_->Do(c, std::move(*req));
  if (!response) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to reach the llama.cpp model API.", response.error()));
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) return response;
  if (response->body) {
    (void)http::read_all(*response->body, lcd::maxLlamaCppActionBodyBytes);
    (void)response->body->close();
  }
  return errs::fail(newActionError(CodeRequestFailed, "The llama.cpp model API rejected the action.", {},
                                   json::object{{"statusCode", status}}));
}

errs::Result<std::vector<std::pair<std::string, std::string>>> LocalActionExecutor::llamaCppModelList(
    const ctx::Context& c, const domain::Service& service, bool checked) {
  auto response = doLlamaCpp(c, "GET", "/models", std::nullopt, service);
  if (!response) return errs::fail(response.error());
  std::string text;
  if (response->body) {
    auto read = http::read_all(*response->body, lcd::maxLlamaCppModelListBodyBytes);
    (void)response->body->close();
    if (!read) {
      return errs::fail(
          newActionError(CodeInvalidResponse, "The llama.cpp model API returned an invalid model list response."));
    }
    text = std::move(*read);
  }
  auto entries = lcd::decode_models(text);
  if (!entries) return errs::fail(entries.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : *entries) {
    if (checked) {
      if (e.failed || e.nonzero_exit) {
        out.emplace_back(e.id, "failed");
      } else {
        out.emplace_back(e.id, e.value);
      }
    } else if (!e.id.empty()) {
      out.emplace_back(e.id, e.failed ? "failed" : e.value);
    }
  }
  return out;
}

errs::Result<std::optional<std::string>> LocalActionExecutor::llamaCppModelState(const ctx::Context& c,
                                                                                const domain::Service& service,
                                                                                std::string_view runtime_id) {
  auto list = llamaCppModelList(c, service, true);
  if (!list) return errs::fail(list.error());
  for (const auto& [id, state] : *list) {
    if (id != runtime_id) continue;
    if (state != "failed" && !lcd::known_state(state)) {
      return errs::fail(
          newActionError(CodeInvalidResponse, "The llama.cpp model API returned an unknown model lifecycle state."));
    }
    return std::optional<std::string>(state);
  }
  return std::optional<std::string>();
}

errs::Result<std::map<std::string, std::string>> LocalActionExecutor::llamaCppRouterStates(
    const ctx::Context& c, const domain::Service& service) {
  auto list = llamaCppModelList(c, service, false);
  if (!list) return errs::fail(list.error());
  std::map<std::string, std::string> out;
  // A later entry of the same id wins.
  for (auto& [id, state] : *list) out[id] = std::move(state);
  return out;
}

errs::Status LocalActionExecutor::requestLlamaCppModelState(const ctx::Context& c, const domain::Service& service,
                                                            std::string_view path, std::string_view runtime_id) {
  auto response = doLlamaCpp(c, "POST", path, json::value(json::object{{"model", runtime_id}}), service);
  if (!response) return errs::fail(response.error());
  const int status = response->status;
  std::string text;
  if (response->body) {
    auto read = http::read_all(*response->body, lcd::maxLlamaCppActionBodyBytes);
    (void)response->body->close();
    if (read) text = std::move(*read);
  }
  auto parsed = jsonx::parse(text);
  if (parsed && parsed->is_object()) {
    const auto* ok = parsed->get_object().if_contains("success");
    if (ok && ok->is_bool() && ok->get_bool()) return {};
  }
  return errs::fail(newActionError(CodeRequestFailed, "The llama.cpp model API returned an invalid action response.",
                                   {}, json::object{{"statusCode", status}}));
}

errs::Result<std::string> llamaCppRuntimeModelID(std::string_view text) {
  std::string id = lcd::trimmed(text);
  if (!modelstorage::ValidLlamaCppRuntimeModelID(id)) {
    return errs::fail(unsupportedAction("llama.cpp model actions require a managed relative GGUF model path."));
  }
  return id;
}

errs::Result<std::string> llamaCppLifecycleActionModel(const domain::Service& service, const ActionOptions& options) {
  const std::string expected = modelIDForService(service, options);
  const auto& record = options.ModelRecord;
  if (!record || record->ID != expected || !record->IsLocal || record->ProviderID != service.ID) {
    return errs::fail(unsupportedAction("llama.cpp model lifecycle requires a local model record for this service."));
  }
  if (const auto* sid = record->Metadata.if_contains("serviceId"); sid && sid->is_string()) {
    std::string owner = lcd::trimmed(sid->get_string());
    if (!owner.empty() && owner != service.ID) {
      return errs::fail(unsupportedAction("llama.cpp model lifecycle record belongs to a different service."));
    }
  }
  const auto* upstream = record->Metadata.if_contains("upstreamModelId");
  if (!upstream || !upstream->is_string() || lcd::trimmed(upstream->get_string()).empty()) {
    return errs::fail(unsupportedAction("llama.cpp model lifecycle requires model metadata.upstreamModelId."));
  }
  auto id = llamaCppRuntimeModelID(upstream->get_string());
  if (!id) return errs::fail(id.error());
  if (*id != options.Model) {
    return errs::fail(unsupportedAction("llama.cpp model and modelId do not identify the same cataloged model."));
  }
  return id;
}

errs::Status LocalActionExecutor::waitForLlamaCppModelLoaded(const ctx::Context& c, const domain::Service& service,
                                                             std::string_view runtime_id, timex::Duration timeout) {
  auto [wait, cancel] = ctx::with_timeout(c, timeout);
  ctx::CancelGuard guard(cancel);
  for (;;) {
    auto state = llamaCppModelState(wait, service, runtime_id);
    if (!state) {
      if (wait.done()) return errs::fail(lcd::timeout_error("loaded", wait));
      return errs::fail(state.error());
    }
    if (*state == "loaded") return {};
    if (*state == "failed") return errs::fail(newActionError(CodeLoadFailed, "llama.cpp failed to load the model."));
    if (wait.wait_for(llamaCppTimings().PollInterval)) return errs::fail(lcd::timeout_error("loaded", wait));
  }
}

errs::Status LocalActionExecutor::waitForLlamaCppRouterUnloaded(const ctx::Context& c, const domain::Service& service,
                                                                std::string_view runtime_id, timex::Duration timeout) {
  auto [wait, cancel] = ctx::with_timeout(c, timeout);
  ctx::CancelGuard guard(cancel);
  for (;;) {
    auto states = llamaCppRouterStates(wait, service);
    if (!states) {
      if (wait.done()) return errs::fail(lcd::timeout_error("unloaded", wait));
      return errs::fail(states.error());
    }
    auto it = states->find(std::string(runtime_id));
    if (it == states->end() || it->second.empty() || it->second == "unloaded") return {};
    if (wait.wait_for(llamaCppTimings().PollInterval)) return errs::fail(lcd::timeout_error("unloaded", wait));
  }
}

errs::Result<ActionResult> LocalActionExecutor::loadLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                                             const ActionOptions& options) {
  auto runtime_id = llamaCppLifecycleActionModel(service, options);
  if (!runtime_id) return errs::fail(runtime_id.error());
  if (auto st = requestLlamaCppModelState(c, service, "/models/load", *runtime_id); !st) return errs::fail(st.error());
  if (auto st = waitForLlamaCppModelLoaded(c, service, *runtime_id, llamaCppTimings().LoadTimeout); !st) {
    return errs::fail(st.error());
  }
  ActionResult result;
  result.Details = json::object{{"modelId", options.ModelRecord->ID}, {"runtimeStatus", "loaded model"}};
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::unloadLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                                               const ActionOptions& options) {
  auto runtime_id = llamaCppLifecycleActionModel(service, options);
  if (!runtime_id) return errs::fail(runtime_id.error());
  // The router may hold the model under its preset aliases too.
  std::vector<std::string> candidates;
  auto add = [&](std::string_view s) {
    std::string t = lcd::trimmed(s);
    if (!t.empty() && std::find(candidates.begin(), candidates.end(), t) == candidates.end()) candidates.push_back(t);
  };
  add(*runtime_id);
  for (const auto& alias : options.PresetAliases) add(alias);
  auto states = llamaCppRouterStates(c, service);
  if (!states) return errs::fail(states.error());
  std::vector<std::string> unload, wait_only;
  for (const auto& cand : candidates) {
    auto it = states->find(cand);
    const std::string state = it == states->end() ? "" : it->second;
    if (state.empty() || state == "unloaded" || state == "failed") continue;
    (state == "unloading" || state == "stopping" ? wait_only : unload).push_back(cand);
  }
  const auto timeout = llamaCppTimings().UnloadTimeout;
  for (const auto& cand : unload) {
    auto st = requestLlamaCppModelState(c, service, "/models/unload", cand);
    if (!st) {
      auto one = llamaCppModelState(c, service, cand);
      if (one && (!*one || **one == "unloaded")) continue;
      auto again = llamaCppRouterStates(c, service);
      if (!again) return errs::fail(st.error());
      auto it = again->find(cand);
      if (it != again->end() && !it->second.empty() && it->second != "unloaded") return errs::fail(st.error());
      continue;
    }
    if (auto w = waitForLlamaCppRouterUnloaded(c, service, cand, timeout); !w) return errs::fail(w.error());
  }
  for (const auto& cand : wait_only) {
    if (auto w = waitForLlamaCppRouterUnloaded(c, service, cand, timeout); !w) return errs::fail(w.error());
  }
  ActionResult result;
  result.Details = json::object{{"modelId", options.ModelRecord->ID}, {"runtimeStatus", "unloaded model"}};
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::executeLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                                                std::string_view action, const ActionOptions& options) {
  if (action == ActionLoad) return loadLlamaCpp(c, service, options);
  if (action == ActionUnload) return unloadLlamaCpp(c, service, options);
  if (action == ActionSync) return syncLlamaCpp(c, service, options);
  if (action == ActionDelete) return deleteLlamaCpp(c, service, options);
  if (action == ActionPull || action == ActionImport) {
    // The dispatch refused any other source; an empty one is the action's own.
    ActionOptions opts = options;
    if (opts.Source.empty()) opts.Source = action == ActionPull ? SourceHuggingFace : SourceLocalFile;
    return pullLlamaCpp(c, service, opts);
  }
  return errs::fail(unsupportedAction(fmt::format("Model action {} is not supported.", textfmt::quote(action))));
}

}  // namespace halyx::modelactions
