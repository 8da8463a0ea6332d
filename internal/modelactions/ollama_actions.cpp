// The model actions of a local Ollama runtime: pull, sync, load, unload and
// delete, each a call to the Ollama server's own API.
#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/http/body.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/file_sampling.h"
#include "internal/modelactions/runner.h"
#include "internal/endpointfamilies/families.h"
#include "internal/modelactions/ollama_api.h"
#include "internal/modelidentity/modelidentity.h"
#include "internal/modellinks/modellinks.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

OllamaLinkManagerFactory& ollamaLinkManager() {
  static OllamaLinkManagerFactory make = [](std::string_view root) {
    // A manager of the cache alone: no sources, only its link records.
    return std::make_shared<modellinks::Manager>(modellinks::ManagerOptions{.CacheRoot = std::string(root)});
  };
  return make;
}

OllamaTimings& ollamaTimings() {
  static OllamaTimings timings;
  return timings;
}

namespace ollama_actions_detail {

const credentials::Secret kNoSecret;

int64_t int_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<int64_t> status_code_of(const errs::Error& err) {
  const auto* ae = errs::as<ActionError>(err);
  if (!ae) return std::nullopt;
  const auto* v = ae->Metadata.if_contains("statusCode");
  if (!v || !v->is_int64()) return std::nullopt;
  return v->get_int64();
}

bool code_is(const errs::Error& err, std::string_view code) {
  const auto* ae = errs::as<ActionError>(err);
  return ae && ae->Code == code;
}

// Reads a reply of a known bound; the texts name the reply kind.
struct BoundedReply {
  std::string unreadable, too_large;
};

errs::Result<std::string> read_bounded(httpclient::Response& response, size_t limit, const BoundedReply& texts) {
  auto body = response.body;
  if (!body) return std::string();
  auto text = http::read_all(*body, limit);
  (void)body->close();
  if (!text) {
    if (errs::is(text.error(), http::ErrBodyTooLarge)) {
      return errs::fail(newActionError(CodeInvalidResponse, texts.too_large));
    }
    return errs::fail(newActionError(CodeInvalidResponse, texts.unreadable, text.error()));
  }
  return text;
}

// Closes a reply body that is not read.
void discard(httpclient::Response& response) {
  if (response.body) (void)response.body->close();
}

bool has_name(const std::vector<std::string>& names, std::string_view want) {
  return std::find(names.begin(), names.end(), want) != names.end();
}

}  // namespace ollama_actions_detail

namespace oad = ollama_actions_detail;

int ollamaPullProgress(std::string_view status, int64_t total, int64_t completed) {
  if (textfmt::equal_fold(status, "success")) return 95;
  if (total <= 0 || completed <= 0) return 10;
  const double share = static_cast<double>(completed) / static_cast<double>(total) * 80.0;
  return static_cast<int>(std::min<double>(95.0, static_cast<double>(static_cast<int64_t>(share)) + 10.0));
}

bool ollamaModelNameMatches(std::string_view a, std::string_view b) {
  a = textfmt::trim_space(a);
  b = textfmt::trim_space(b);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  auto strip = [](std::string_view s) {
    if (s.ends_with(":latest")) s.remove_suffix(7);
    return s;
  };
  return strip(a) == strip(b);
}

bool ollamaModelIsBroken(const errs::Error& err) {
  if (oad::code_is(err, CodeInvalidResponse)) return true;
  auto status = oad::status_code_of(err);
  return status && *status >= 400 && *status <= 500;
}

bool retryableOllamaSyncError(const errs::Error& err) {
  if (!oad::code_is(err, CodeRequestFailed)) return false;
  auto status = oad::status_code_of(err);
  return !status || (*status >= 500 && *status <= 599);
}

bool ollamaDeleteAlreadyMissing(const errs::Error& err) {
  auto status = oad::status_code_of(err);
  return oad::code_is(err, CodeRequestFailed) && status && *status == 404;
}

std::string canonicalOllamaPullModelID(const domain::Service& service, std::string_view requested_id,
                                       std::string_view requested_ref, std::string_view runtime_model) {
  const std::string canonical = service.ID + "/" + std::string(runtime_model);
  std::string_view id = textfmt::trim_space(requested_id);
  if (id.empty()) return canonical;
  const std::string prefix = service.ID + "/";
  if (!id.starts_with(prefix)) return std::string(id);
  if (modelidentity::SameOllamaReference(id.substr(prefix.size()), requested_ref)) return canonical;
  return std::string(id);
}

domain::Model localModelForOllama(const domain::Service& service, std::string_view model_id,
                                  std::string_view upstream) {
  domain::Model m;
  m.ID = std::string(model_id);
  m.ProviderID = service.ID;
  m.Name = std::string(upstream);
  m.IsLocal = true;
  m.EndpointFamilies = endpointfamilies::defaultGenerativeEndpointFamilies(domain::ProviderKindOllama);
  m.Metadata = json::object{{"managedBy", "quav-halyx"},
                            {"serviceId", service.ID},
                            {"upstreamModelId", upstream},
                            {"modelRuntimeKind", service.Kind}};
  return m;
}

void applyOllamaCapabilities(domain::Model& model, std::string_view runtime_model,
                             const std::vector<std::string>& capabilities) {
  auto embedding_name_rule = [&] {
    if (auto embed = endpointfamilies::localEmbeddingIdentityFallback(domain::ProviderKindOllama, runtime_model); !embed.empty()) {
      model.EndpointFamilies = std::move(embed);
    }
  };
  std::vector<std::string> names;
  for (const auto& c : capabilities) {
    std::string n = textfmt::ascii_lower(textfmt::trim_space(c));
    if (!n.empty() && !oad::has_name(names, n)) names.push_back(std::move(n));
  }
  if (names.empty()) {
    embedding_name_rule();
    return;
  }
  json::array stored;
  for (const auto& n : names) stored.emplace_back(n);
  model.Metadata["runtimeCapabilities"] = std::move(stored);
  const bool completion = oad::has_name(names, "completion");
  const bool embedding = oad::has_name(names, "embedding");
  const bool image = oad::has_name(names, "image") || oad::has_name(names, "text_to_image") ||
                     oad::has_name(names, "image_generation");
  if (!completion && !embedding && !image) {
    embedding_name_rule();
  } else if (image) {
    model.EndpointFamilies = endpointfamilies::endpointFamiliesFromCapabilityNames(domain::ProviderKindOllama, names);
    if (model.EndpointFamilies.empty()) {
      model.Hidden = true;
      model.Metadata["runtimeAvailable"] = false;
    }
  } else if (embedding && !completion) {
    model.EndpointFamilies = {domain::EndpointFamily(domain::EndpointOpenAIEmbeddings)};
  }
  if (oad::has_name(names, "decision")) {
    domain::DecisionCapability cap;
    cap.Vision = oad::has_name(names, "vision");
    cap.MaxQuestions = 64;
    cap.MaxOptions = 26;
    cap.MaxScoreLevels = 26;
    endpointfamilies::markDecisionModel(model, cap);
  }
}

errs::Result<std::vector<ollamaTagModel>> LocalActionExecutor::listOllamaTags(const ctx::Context& c,
                                                                             const domain::Service& service) {
  auto response = doOllamaWithSecret(*client_, c, service, oad::kNoSecret, "GET", "/api/tags", std::nullopt);
  if (!response) return errs::fail(response.error());
  auto text = oad::read_bounded(*response, maxOllamaTagsBytes,
                                {"Ollama model list response could not be read.",
                                 "Ollama model list response was too large."});
  if (!text) return errs::fail(text.error());
  auto decoded = jsonx::decode<ollamaTagsResponse>(*text);
  if (!decoded) {
    return errs::fail(
        newActionError(CodeInvalidResponse, "Ollama returned an invalid model list response.", decoded.error()));
  }
  if (!decoded->Models) {
    return errs::fail(newActionError(CodeInvalidResponse, "Ollama model list response did not include models."));
  }
  return std::move(*decoded->Models);
}

errs::Result<std::vector<ollamaTagModel>> LocalActionExecutor::listOllamaTagsWhenReady(const ctx::Context& c,
                                                                                      const domain::Service& service) {
  const OllamaTimings& t = ollamaTimings();
  auto [ready, cancel] = ctx::with_timeout(c, t.SyncReadyTimeout);
  struct Cancel {
    ctx::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  const auto delay = t.SyncRetryDelay > timex::Duration::zero() ? t.SyncRetryDelay : std::chrono::milliseconds(250);
  for (;;) {
    auto tags = listOllamaTags(ready, service);
    if (tags || !retryableOllamaSyncError(tags.error())) return tags;
    if (ready.wait_for(delay)) return tags;
  }
}

errs::Result<domain::Model> LocalActionExecutor::pulledOllamaModel(const ctx::Context& c,
                                                                  const domain::Service& service,
                                                                  std::string_view requested_id,
                                                                  std::string_view requested_ref) {
  auto tags = listOllamaTags(c, service);
  if (!tags) return errs::fail(tags.error());
  const ollamaTagModel* match = nullptr;
  for (const auto& tag : *tags) {
    if (modelidentity::SameOllamaReference(ollamaRuntimeName(tag), requested_ref)) {
      match = &tag;
      break;
    }
  }
  if (!match) return errs::fail(newActionError(CodeInvalidResponse, "Ollama did not list the pulled model."));
  if (match->Size <= 0) {
    return errs::fail(newActionError(CodeInvalidResponse, "Ollama did not report the pulled model size."));
  }
  const std::string runtime_model = modelidentity::CanonicalOllamaReference(ollamaRuntimeName(*match));
  const std::string id = canonicalOllamaPullModelID(service, requested_id, requested_ref, runtime_model);
  domain::Model model = localModelForOllama(service, id, runtime_model);
  model.Metadata = applyMetadata(model.Metadata, ollamaTagMetadata(*match));
  auto shown = showOllamaModel(*client_, c, service, oad::kNoSecret, runtime_model);
  if (!shown) return errs::fail(shown.error());
  applyOllamaCapabilities(model, runtime_model, shown->Capabilities);
  markOllamaFileSampling(model, shown->Parameters);
  return model;
}

namespace ollama_actions_detail {

struct PullEvent {
  std::string status, error, digest;
  int64_t total = 0, completed = 0;
};

// Reads the pull reply one line (one event) at a time; a line longer than
// the bound is a broken stream, never held whole.
class EventLines {
 public:
  explicit EventLines(http::Body& body) : body_(body) {}
  // The next non-blank line; nullopt at the clean end of the stream.
  errs::Result<std::optional<std::string>> next() {
    for (;;) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        if (nl > maxOllamaPullEventBytes) return errs::fail("pull event line is too long");
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (textfmt::trim_space(line).empty()) continue;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      if (buf_.size() > maxOllamaPullEventBytes) return errs::fail("pull event line is too long");
      if (eof_) {
        if (textfmt::trim_space(buf_).empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        return std::optional<std::string>(std::move(line));
      }
      char chunk[16384];
      auto n = body_.read(chunk, sizeof chunk);
      if (!n) return errs::fail(n.error());
      if (*n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, *n);
      }
    }
  }

 private:
  http::Body& body_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

errs::Result<PullEvent> decode_event(std::string_view line) {
  auto parsed = jsonx::parse(line);
  if (!parsed) return errs::fail(parsed.error());
  if (!parsed->is_object()) return errs::fail("pull event is not a JSON object");
  const json::object& o = parsed->get_object();
  PullEvent e;
  e.status = text_field(o, "status");
  e.error = text_field(o, "error");
  e.digest = text_field(o, "digest");
  e.total = int_field(o, "total");
  e.completed = int_field(o, "completed");
  return e;
}

}  // namespace ollama_actions_detail

errs::Result<ActionResult> LocalActionExecutor::pullOllama(const ctx::Context& c, const domain::Service& service,
                                                           const ActionOptions& options) {
  auto response = doOllamaWithSecret(*client_, c, service, oad::kNoSecret, "POST", "/api/pull",
                                     json::value(json::object{{"model", options.Model}, {"stream", true}}));
  if (!response) return errs::fail(response.error());
  if (!response->body) {
    return errs::fail(newActionError(CodeInvalidResponse, "Ollama pull response did not include progress events."));
  }
  auto body = response->body;
  struct Closer {
    std::shared_ptr<http::Body> b;
    ~Closer() { (void)b->close(); }
  } closer{body};
  oad::EventLines lines(*body);
  std::string last_status;
  bool any = false;
  bool success = false;
  for (;;) {
    auto line = lines.next();
    if (line && !*line) break;
    errs::Result<oad::PullEvent> event = line ? oad::decode_event(**line) : errs::Result<oad::PullEvent>(errs::fail(line.error()));
    if (!event) {
      return errs::fail(newActionError(CodeInvalidResponse, "Ollama returned an invalid pull progress response.",
                                       event.error()));
    }
    any = true;
    if (auto err = textfmt::trim_space(event->error); !err.empty()) {
      return errs::fail(newActionError(CodeRequestFailed, "Ollama reported a model pull failure.", {},
                                       json::object{{"runtimeStatus", err}}));
    }
    if (auto st = textfmt::trim_space(event->status); !st.empty()) last_status = std::string(st);
    if (options.ReportProgress) {
      json::object details;
      if (!event->status.empty()) details["runtimeStatus"] = event->status;
      if (!event->digest.empty()) details["digest"] = event->digest;
      if (event->total > 0) {
        details["totalBytes"] = event->total;
        details["downloadedBytes"] = std::max<int64_t>(event->completed, 0);
      } else if (event->completed > 0) {
        details["downloadedBytes"] = event->completed;
      }
      if (auto st = options.ReportProgress(ollamaPullProgress(event->status, event->total, event->completed), details);
          !st) {
        return errs::fail(newActionError(CodeStoreFailed, "Unable to save model pull progress.", st.error()));
      }
    }
    if (textfmt::equal_fold(last_status, "success")) success = true;
  }
  if (!any) {
    return errs::fail(newActionError(CodeInvalidResponse, "Ollama pull response did not include progress events."));
  }
  if (!success) {
    json::object md;
    if (!last_status.empty()) md["runtimeStatus"] = last_status;
    return errs::fail(
        newActionError(CodeInvalidResponse, "Ollama pull response ended before reporting success.", {}, std::move(md)));
  }
  auto model = pulledOllamaModel(c, service, options.ModelID, options.Model);
  if (!model) return errs::fail(model.error());
  ActionResult result;
  result.Provider = localProviderForService(service);
  result.Details = json::object{{"model", options.Model}, {"modelId", model->ID}};
  result.Model = std::move(*model);
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::syncOllama(const ctx::Context& c, const domain::Service& service,
                                                           const ActionOptions& options) {
  auto tags = listOllamaTagsWhenReady(c, service);
  if (!tags) return errs::fail(tags.error());
  std::vector<domain::Model> kept;
  int64_t skipped = 0;
  errs::Error last_skip;
  for (const auto& tag : *tags) {
    const std::string runtime_model = modelidentity::CanonicalOllamaReference(ollamaRuntimeName(tag));
    if (runtime_model.empty()) {
      ++skipped;
      last_skip = newActionError(CodeInvalidResponse, "Ollama returned a model entry without a name.");
      continue;
    }
    const std::string id = service.ID + "/" + runtime_model;
    if (!domain::IsValidModelID(id)) {
      ++skipped;
      last_skip = newActionError(CodeInvalidResponse,
                                 "Ollama returned a model name that cannot be represented as a Halyx model ID.", {},
                                 json::object{{"model", runtime_model}});
      continue;
    }
    domain::Model model = localModelForOllama(service, id, runtime_model);
    model.Metadata = applyMetadata(model.Metadata, ollamaTagMetadata(tag));
    const std::string listed = ollamaRuntimeName(tag);
    auto shown = showOllamaModel(*client_, c, service, oad::kNoSecret, listed);
    if (!shown) {
      if (!ollamaModelIsBroken(shown.error())) return errs::fail(shown.error());
      ++skipped;
      last_skip = shown.error();
      continue;
    }
    applyOllamaCapabilities(model, listed, shown->Capabilities);
    markOllamaFileSampling(model, shown->Parameters);
    kept.push_back(std::move(model));
  }
  if (kept.empty() && skipped > 0) return errs::fail(last_skip);
  const auto installed = static_cast<int64_t>(kept.size());
  if (options.ReportProgress) {
    json::object details{{"runtimeStatus", "synced installed models"},
                         {"installedModelCount", installed},
                         {"skippedModelCount", skipped}};
    if (auto st = options.ReportProgress(80, details); !st) {
      return errs::fail(newActionError(CodeStoreFailed, "Unable to save model sync progress.", st.error()));
    }
  }
  ActionResult result;
  result.Provider = localProviderForService(service);
  result.Models = std::move(kept);
  result.PruneMissingManagedModels = true;
  result.Details = json::object{{"installedModelCount", installed}, {"skippedModelCount", skipped}};
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::loadOllama(const ctx::Context& c, const domain::Service& service,
                                                           const ActionOptions& options) {
  auto response = doOllamaWithSecret(*client_, c, service, oad::kNoSecret, "POST", "/api/embed",
                                     json::value(json::object{{"model", options.Model}, {"input", json::array()}}));
  if (!response) return errs::fail(response.error());
  oad::discard(*response);
  ActionResult result;
  result.Details = json::object{{"modelId", modelIDForService(service, options)}, {"runtimeStatus", "loaded model"}};
  return result;
}

errs::Result<bool> LocalActionExecutor::ollamaModelResident(const ctx::Context& c, const domain::Service& service,
                                                            std::string_view runtime_model) {
  auto response = doOllamaWithSecret(*client_, c, service, oad::kNoSecret, "GET", "/api/ps", std::nullopt);
  if (!response) return errs::fail(response.error());
  auto invalid = [] { return newActionError(CodeInvalidResponse, "Ollama returned an invalid model status response."); };
  std::string text;
  if (response->body) {
    auto read = http::read_all(*response->body, maxOllamaStatusBytes);
    (void)response->body->close();
    if (!read) return errs::fail(invalid());
    text = std::move(*read);
  }
  auto parsed = jsonx::parse(text);
  if (!parsed || !parsed->is_object()) return errs::fail(invalid());
  const auto* models = parsed->get_object().if_contains("models");
  if (!models || models->is_null()) return false;
  if (!models->is_array()) return errs::fail(invalid());
  for (const auto& entry : models->get_array()) {
    if (!entry.is_object()) return errs::fail(invalid());
    const auto& o = entry.get_object();
    if (ollamaModelNameMatches(oad::text_field(o, "model"), runtime_model) ||
        ollamaModelNameMatches(oad::text_field(o, "name"), runtime_model)) {
      return true;
    }
  }
  return false;
}

errs::Status LocalActionExecutor::waitForOllamaModelUnloaded(const ctx::Context& c, const domain::Service& service,
                                                             std::string_view runtime_model, timex::Duration timeout) {
  auto [wait, cancel] = ctx::with_timeout(c, timeout);
  struct Cancel {
    ctx::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto timed_out = [&] {
    return newActionError(CodeRequestFailed, "The Ollama model did not become unloaded before the action timeout.",
                          wait.err());
  };
  for (;;) {
    auto resident = ollamaModelResident(wait, service, runtime_model);
    if (!resident) {
      if (wait.done()) return errs::fail(timed_out());
      return errs::fail(resident.error());
    }
    if (!*resident) return {};
    if (wait.wait_for(ollamaTimings().UnloadPollInterval)) return errs::fail(timed_out());
  }
}

errs::Result<ActionResult> LocalActionExecutor::unloadOllama(const ctx::Context& c, const domain::Service& service,
                                                             const ActionOptions& options) {
  auto response = doOllamaWithSecret(
      *client_, c, service, oad::kNoSecret, "POST", "/api/generate",
      json::value(json::object{{"model", options.Model}, {"prompt", ""}, {"keep_alive", 0}, {"stream", false}}));
  ActionResult result;
  result.Details = json::object{{"modelId", modelIDForService(service, options)}, {"runtimeStatus", "unloaded model"}};
  if (!response) {
    if (ollamaDeleteAlreadyMissing(response.error())) {
      auto resident = ollamaModelResident(c, service, options.Model);
      if (resident && !*resident) return result;
    }
    return errs::fail(response.error());
  }
  auto st = waitForOllamaModelUnloaded(c, service, options.Model, ollamaTimings().UnloadTimeout);
  oad::discard(*response);
  if (!st) return errs::fail(st.error());
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::deleteOllama(const ctx::Context& c, const domain::Service& service,
                                                             const ActionOptions& options) {
  const std::string id = modelIDForService(service, options);
  bool removed_link = false;
  if (service.Managed) {
    auto manager = ollamaLinkManager()(modelCacheRoot());
    auto removal = manager->RemoveOllamaLink(modelidentity::CanonicalOllamaReference(options.Model));
    if (removal.linked && !removal.reason.empty()) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to remove the Ollama model link.", {},
                                       json::object{{"reason", removal.reason}}));
    }
    removed_link = removal.linked;
    if (removal.linked && !removal.replaced) {
      ActionResult result;
      result.DeleteModelID = id;
      result.Details = json::object{{"model", options.Model}, {"modelId", id},        {"removedFile", false},
                                    {"removedLink", true},    {"serviceId", service.ID}};
      return result;
    }
  }
  ActionResult result;
  result.DeleteModelID = id;
  result.Details = json::object{{"model", options.Model}, {"modelId", id}};
  if (removed_link) result.Details["removedLink"] = true;
  auto response = doOllamaWithSecret(*client_, c, service, oad::kNoSecret, "DELETE", "/api/delete",
                                     json::value(json::object{{"model", options.Model}}));
  if (!response) {
    if (!ollamaDeleteAlreadyMissing(response.error())) return errs::fail(response.error());
    result.Details["runtimeStatus"] = "model already absent";
    return result;
  }
  oad::discard(*response);
  return result;
}

errs::Result<ActionResult> LocalActionExecutor::executeOllama(const ctx::Context& c, const domain::Service& service,
                                                              std::string_view action, const ActionOptions& options) {
  if (action == ActionPull) return pullOllama(c, service, options);
  if (action == ActionSync) return syncOllama(c, service, options);
  if (action == ActionLoad) return loadOllama(c, service, options);
  if (action == ActionUnload) return unloadOllama(c, service, options);
  if (action == ActionDelete) return deleteOllama(c, service, options);
  return errs::fail(unsupportedAction(fmt::format("Model action {} is not supported.", textfmt::quote(action))));
}

}  // namespace halyx::modelactions
