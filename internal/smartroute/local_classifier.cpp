#include "internal/smartroute/local_classifier.h"

#include <fmt/format.h>

#include "internal/ctx/oneshot.h"
#include "internal/domain/operational.h"
#include "internal/jsontext/jsontext.h"
#include "internal/logging/logging.h"
#include "internal/rawjson/rawjson.h"
#include "internal/smartroute/identity.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::smartroute {

namespace {

constexpr std::string_view kChatFamily = domain::EndpointOpenAIChatCompletions;

std::string_view providerKindForBackend(std::string_view id) {
  if (id == "mlx") return domain::ProviderKindMLX;
  if (id == "llamacpp") return domain::ProviderKindLlamaCpp;
  return domain::ProviderKindOllama;
}

std::string trimmedMetadata(const domain::Model& m, std::string_view key) {
  const auto* v = m.Metadata.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(textfmt::trim_space(std::string_view(v->get_string())));
}

bool routerModelRecordReady(const domain::Model& m, const BackendSpec& spec) {
  return m.ID == spec.ModelID && m.ProviderID == spec.ServiceID && m.IsLocal &&
         trimmedMetadata(m, "serviceId") == spec.ServiceID && trimmedMetadata(m, "managedBy") == "quav-halyx" &&
         !trimmedMetadata(m, "upstreamModelId").empty();
}

// The text of a reply's content: a string, the texts of a list's parts one
// per line, or an object's "text" (else "content").
std::string classifierContentText(const rawjson::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(textfmt::trim_space(v->text()));
  if (v->is_array()) {
    std::string out;
    for (const auto& part : v->items()) {
      std::string t = classifierContentText(&part);
      if (t.empty()) continue;
      if (!out.empty()) out.push_back('\n');
      out += t;
    }
    return std::string(textfmt::trim_space(out));
  }
  if (v->is_object()) {
    std::string t = classifierContentText(v->find("text"));
    return t.empty() ? classifierContentText(v->find("content")) : t;
  }
  return {};
}

// The reply text of a chat completion; nullopt when the body is none.
std::optional<std::string> replyText(std::string_view body) {
  auto doc = rawjson::parse(body, {.max_depth = 64});
  if (!doc || !doc->is_object()) return std::nullopt;
  const rawjson::Value* choices = doc->find("choices");
  if (choices == nullptr || !choices->is_array() || choices->items().empty()) return std::nullopt;
  const rawjson::Value& first = choices->items().front();
  if (!first.is_object()) return std::nullopt;
  const rawjson::Value* message = first.find("message");
  if (message == nullptr || !message->is_object()) return std::string();
  return classifierContentText(message->find("content"));
}

}  // namespace

struct LocalClassifier::Resolution {
  ctx::OneShot ready;
  bool pending = true;
  std::optional<Backend> backend;
  errs::Error err;
  timex::Time expires;
};

ClassificationRequest routerWarmupRequest() {
  return ClassificationRequest{
      "router-warmup", std::string(kChatFamily), "Hello", {{"general", "General", "General questions and conversation."}}};
}

LocalClassifier::LocalClassifier(std::shared_ptr<store::Reader> store, providers::AdapterMap adapters,
                                 std::shared_ptr<timex::Clock> clock)
    : store_(std::move(store)),
      adapters_(std::move(adapters)),
      clock_(clock ? std::move(clock) : timex::system_clock()) {}

LocalClassifier::~LocalClassifier() { Close(); }

void LocalClassifier::Close() { warmups_.close(); }

void LocalClassifier::SetServiceStartWaiter(std::shared_ptr<ServiceStartWaiter> starts) {
  std::lock_guard lock(mu_);
  starts_ = std::move(starts);
}

errs::Result<std::optional<LocalClassifier::Backend>> LocalClassifier::readyBackend(const ctx::Context& c) {
  using Found = std::optional<Backend>;
  if (!store_) return Found();
  std::shared_ptr<Resolution> entry;
  {
    std::unique_lock lock(mu_);
    if (auto cur = backend_) {
      if (cur->pending) {
        lock.unlock();
        if (!cur->ready.wait(c)) return errs::fail(c.err());
        lock.lock();
        if (cur->err) return errs::fail(cur->err);
        return cur->backend;
      }
      if (clock_->now().before(cur->expires)) return cur->backend;
      backend_.reset();
    }
    entry = std::make_shared<Resolution>();
    backend_ = entry;
  }
  auto resolved = resolveBackend(c);
  {
    std::lock_guard lock(mu_);
    entry->pending = false;
    if (resolved) {
      entry->backend = *resolved;
      entry->expires = clock_->now() + backendCacheTTL;
      warmLocked(entry->backend);
    } else {
      entry->err = errs::errorf("{}: {}", errClassifierStoreUnavailable, resolved.error());
      // Errors are never remembered.
      if (backend_ == entry) backend_.reset();
    }
  }
  entry->ready.fire();
  if (entry->err) return errs::fail(entry->err);
  return entry->backend;
}

errs::Result<std::optional<LocalClassifier::Backend>> LocalClassifier::resolveBackend(const ctx::Context& c) {
  using Found = std::optional<Backend>;
  for (const BackendSpec& spec : BackendSpecs()) {
    auto model = store_->FindModel(c, spec.ModelID);
    if (!model) return errs::fail(model.error());
    if (!*model || !routerModelRecordReady(**model, spec)) continue;
    auto service = store_->FindService(c, spec.ServiceID);
    if (!service) return errs::fail(service.error());
    if (!*service || !(*service)->Enabled || (*service)->State != domain::ServiceStateRunning) continue;
    auto provider = store_->FindProvider(c, (*model)->ProviderID);
    if (!provider) return errs::fail(provider.error());
    if (!*provider || !(*provider)->Enabled || (*provider)->Kind != providerKindForBackend(spec.ID)) continue;
    Backend b{std::move(**model), std::move(**provider), nullptr};
    // The running runtime's own address wins over the provider record's.
    if (!textfmt::trim_space((*service)->BaseURL).empty()) b.provider.BaseURL = (*service)->BaseURL;
    auto adapter = adapters_.find(b.provider.Kind);
    if (adapter == adapters_.end() || !adapter->second || !adapter->second->SupportsEndpoint(kChatFamily)) continue;
    b.adapter = adapter->second;
    return Found(std::move(b));
  }
  return Found();
}

errs::Status LocalClassifier::waitForStart(const ctx::Context& c, const Backend& b) {
  std::shared_ptr<ServiceStartWaiter> starts;
  {
    std::lock_guard lock(mu_);
    starts = starts_;
  }
  if (!starts) return {};
  if (auto st = starts->Wait(c, b.provider.ID); !st) {
    return errs::fail(errs::errorf("{}: {}", ErrRouterStarting, st.error()));
  }
  return {};
}

LocalClassifier::Asked LocalClassifier::classifyOn(const ctx::Context& c, const Backend& b,
                                                   const ClassificationRequest& request) {
  std::string prompt = BuildArchPrompt(request);
  if (prompt.empty()) return {errs::fail(ErrInvalidClassifierOutput)};

  auto members = std::make_shared<providers::BodyObject>();
  std::string model, messages;
  jsontext::append_string(model, b.model.ID);
  messages = "[{\"role\":\"user\",\"content\":";
  jsontext::append_string(messages, prompt);
  messages += "}]";
  std::string body;
  body.reserve(model.size() + messages.size() + 80);
  body += "{\"model\":" + model + ",\"messages\":" + messages +
          ",\"temperature\":0,\"max_tokens\":16,\"stream\":false}";
  (*members)["model"] = std::move(model);
  (*members)["messages"] = std::move(messages);
  (*members)["temperature"] = "0";
  (*members)["max_tokens"] = "16";
  (*members)["stream"] = "false";

  providers::Request req;
  req.Endpoint = std::string(kChatFamily);
  req.Provider = b.provider;
  req.Model = b.model;
  req.Body = std::move(body);
  req.BodyObject = std::move(members);
  auto sent = providers::InvokeAdapter(c, *b.adapter, credentials::Secret(), req);
  if (!sent) return {errs::fail(sent.error()), true};

  std::shared_ptr<http::Body> stream = sent->Body ? sent->Body : http::empty_body();
  struct Closer {
    std::shared_ptr<http::Body> body;
    ~Closer() { (void)body->close(); }
  } closer{stream};
  const int status = sent->StatusCode;
  if (status == 507) return {errs::fail(errs::errorf("{}: status {}", ErrClassifierOutOfMemory, 507))};
  if (status < 200 || status > 299) {
    return {errs::fail(errs::New(fmt::format("classifier request returned status {}", status)))};
  }
  auto raw = http::read_all(*stream, maxClassifierResponseBytes);
  if (!raw) {
    if (errs::is(raw.error(), http::ErrBodyTooLarge)) return {errs::fail(ErrInvalidClassifierOutput)};
    return {errs::fail(raw.error())};
  }
  auto text = replyText(*raw);
  if (!text || text->empty()) return {errs::fail(ErrInvalidClassifierOutput)};

  std::vector<std::string> allowed;
  allowed.reserve(request.Routes.size() + 1);
  for (size_t i = 0; i < request.Routes.size(); ++i) allowed.push_back("route_" + std::to_string(i + 1));
  allowed.emplace_back("other");
  auto parsed = ParseClassificationOutput(*text, allowed);
  if (!parsed) return {errs::fail(parsed.error())};
  const std::string& name = parsed->RouteID;
  if (name.empty() || name == "other") return {ClassificationResult{}};
  const size_t k = std::stoul(name.substr(6));
  return {ClassificationResult{std::string(textfmt::trim_space(request.Routes[k - 1].ID)), false}};
}

void LocalClassifier::invalidateBackend() {
  std::lock_guard lock(mu_);
  backend_.reset();
  warm_ = WarmState{.generation = warm_.generation + 1};
}

errs::Result<ClassificationResult> LocalClassifier::Classify(const ctx::Context& c,
                                                             const ClassificationRequest& request) {
  if (!store_) return errs::fail(ErrRouterModelUnavailable);
  auto backend = readyBackend(c);
  if (!backend) return errs::fail(backend.error());
  if (!*backend) return errs::fail(ErrRouterModelUnavailable);
  if (auto st = waitForStart(c, **backend); !st) return errs::fail(st.error());
  Asked asked = classifyOn(c, **backend, request);
  if (asked.sendFailed) invalidateBackend();
  return std::move(asked.result);
}

RouterModelStatus LocalClassifier::Status(const ctx::Context& c) {
  auto backend = readyBackend(c);
  return backend && *backend ? std::string(RouterModelReady) : std::string(RouterModelMissing);
}

void LocalClassifier::KeepWarm(const ctx::Context& c, std::chrono::nanoseconds interval) {
  if (!store_) return;
  if (interval.count() <= 0) interval = DefaultRouterWarmCheckInterval;
  {
    std::lock_guard lock(mu_);
    warmOnReady_ = true;
  }
  do {
    (void)Status(c);
  } while (!c.wait_for(interval));
}

void LocalClassifier::warmLocked(const std::optional<Backend>& backend) {
  std::string identity;
  if (backend) {
    identity = backend->model.ID;
    identity.push_back('\0');
    identity += backend->provider.BaseURL;
  }
  if (identity != warm_.identity) warm_ = WarmState{.identity = identity, .generation = warm_.generation + 1};
  if (!backend || !warmOnReady_ || warm_.warmed || warm_.inFlight || warm_.gaveUp) return;
  if (!warm_.nextAttempt.is_zero() && clock_->now().before(warm_.nextAttempt)) return;
  warm_.inFlight = true;
  ++warm_.attempts;
  const uint64_t generation = warm_.generation;
  if (!warmups_.go([this, b = *backend, generation](const ctx::Context& group) { runWarmup(group, b, generation); })) {
    warm_.inFlight = false;
  }
}

void LocalClassifier::runWarmup(const ctx::Context& group, Backend backend, uint64_t generation) {
  // The group's context ends only at Close; no request's cancellation reaches it.
  auto [c, cancel] = ctx::with_timeout(group, routerWarmupTimeout);
  ctx::CancelGuard guard(cancel);
  const timex::Time start = clock_->now();
  errs::Error err;
  if (auto st = waitForStart(c, backend); !st) {
    err = st.error();
  } else {
    auto asked = classifyOn(c, backend, routerWarmupRequest());
    if (!asked.result) err = asked.result.error();
  }
  // Any reply, even one naming no listed route, shows the router answers.
  const bool answered = !err || errs::is(err, ErrInvalidClassifierOutput) || errs::is(err, ErrUnknownRoute);

  std::lock_guard lock(mu_);
  if (generation != warm_.generation) return;
  warm_.inFlight = false;
  if (answered) {
    warm_.warmed = true;
    logging::info("Smart Route router warmed",
                  {{"model", backend.model.ID}, {"attempts", warm_.attempts}, {"duration", clock_->now() - start}});
    return;
  }
  const timex::Time t = clock_->now();
  if (warm_.firstFailure.is_zero()) warm_.firstFailure = t;
  warm_.nextAttempt = t + routerWarmRetryInterval;
  if (t - warm_.firstFailure >= routerWarmRetryWindow) {
    warm_.gaveUp = true;
    logging::info("Smart Route router warm-up stopped; the router is not answering",
                  {{"model", backend.model.ID}, {"attempts", warm_.attempts}, {"error", err}});
  } else {
    logging::debug("Smart Route router not answering yet; warm-up will retry",
                   {{"model", backend.model.ID}, {"attempts", warm_.attempts}, {"error", err}});
  }
}

}  // namespace halyx::smartroute
