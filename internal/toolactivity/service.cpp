#include "internal/toolactivity/toolactivity.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "internal/actionjobs/audit.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"

namespace halyx::toolactivity {

using namespace std::chrono_literals;

errs::Status ValidateEndpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > maxEndpointBytes) return errs::fail(ErrDestinationInvalid);
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) return errs::fail(ErrDestinationInvalid);
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "https" || u->host().empty() || u->has_userinfo() || !u->encoded_query().empty() ||
      !u->encoded_fragment().empty() || endpoint.find('?') != std::string_view::npos ||
      endpoint.find('#') != std::string_view::npos) {
    return errs::fail(ErrDestinationInvalid);
  }
  return {};
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Vault && !std::dynamic_pointer_cast<credentials::CachingVault>(cfg_.Vault)) {
    cfg_.Vault = credentials::NewCachingVault(cfg_.Vault, std::chrono::seconds(30));
  }
  httpclient::Options o;
  o.timeout = SendTimeout;
  o.redirects = httpclient::Redirects::DontFollow;
  o.tls = cfg_.TLS;
  o.user_agent = "quav-halyx";
  http_ = std::make_shared<httpclient::Client>(o);
  if (!cfg_.Now) cfg_.Now = [] { return timex::now(); };
  std::tie(ctx_, cancel_) = ctx::with_cancel(ctx::background());
  if (cfg_.Interval <= std::chrono::nanoseconds::zero()) cfg_.Interval = PollInterval;
}

Service::~Service() { Stop(); loops_.close(); }

void Service::Start() {
  std::lock_guard lock(lifecycle_);
  if (started_ || closed_) return;
  started_ = true;
  loops_.go(ctx_, [this](const ctx::Context& c) { inputLoop(c); });
  loops_.go(ctx_, [this](const ctx::Context& c) { exportLoop(c); });
}

void Service::Stop() {
  {
    std::lock_guard lock(lifecycle_);
    closed_ = true;
  }
  // Ends both loops' context; they are joined by Close or the destructor.
  cancel_();
}

errs::Status Service::Close(const ctx::Context& c) {
  Stop();
  if (!loops_.wait(c)) return errs::fail(c.err());
  std::lock_guard lock(queue_mu_);
  inputs_.clear();
  return {};
}

void Service::Wake() {
  Start();
  std::lock_guard lock(queue_mu_);
  wake_ = true;
  queue_cv_.notify_all();
}

void Service::Record(std::string_view execution_id, std::string_view raw) {
  if (execution_id.empty()) return;
  Start();
  std::lock_guard lock(lifecycle_);
  if (closed_) return;
  inputJob job;
  job.id = std::string(execution_id);
  if (raw.size() > static_cast<size_t>(domain::MaxToolRecordedInputBytes)) {
    job.tooLarge = true;
  } else {
    job.raw = std::string(raw);
  }
  std::lock_guard q(queue_mu_);
  if (inputs_.size() >= inputQueueSize) return;
  inputs_.push_back(std::move(job));
  queue_cv_.notify_all();
}

void Service::inputLoop(const ctx::Context& c) {
  auto wake = c.on_done([this] {
    std::lock_guard lock(queue_mu_);
    queue_cv_.notify_all();
  });
  while (true) {
    inputJob job;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [&] { return c.done() || !inputs_.empty(); });
      if (c.done()) return;
      job = std::move(inputs_.front());
      inputs_.pop_front();
    }
    auto entry = cfg_.Store->GetRecordedToolInputs(c, job.id, cfg_.Now());
    if (!entry || entry->Status != domain::RecordedInputsPending) continue;
    auto execution = cfg_.Store->FindToolExecution(c, job.id);
    if (!execution || !*execution) continue;
    domain::RecordedToolInputs outcome;
    outcome.Status = std::string(domain::RecordedInputsUnavailable);
    const auto& e = **execution;
    bool refused = e.Status == domain::ToolExecutionBlocked || e.Status == domain::ToolExecutionDenied ||
                   e.ErrorCode == "TOOL_RATE_LIMITED" || e.ErrorCode == "TOOL_GATEWAY_BUSY";
    if (!refused) {
      if (job.tooLarge) {
        outcome.Status = std::string(domain::RecordedInputsTooLarge);
      } else if (cfg_.Sanitize) {
        auto clean = cfg_.Sanitize(c, job.raw);
        if (clean && rawjson::valid(*clean)) {
          outcome.Status = std::string(domain::RecordedInputsRecorded);
          outcome.Inputs = jsonx::Raw{*clean};
        }
      }
    }
    if (!cfg_.Store->CompleteRecordedToolInputs(c, job.id, outcome)) continue;
    Wake();
  }
}

void Service::exportLoop(const ctx::Context& c) {
  auto wake = c.on_done([this] {
    std::lock_guard lock(queue_mu_);
    queue_cv_.notify_all();
  });
  auto next = std::chrono::steady_clock::now();
  std::chrono::nanoseconds delay = cfg_.Interval;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::optional<std::chrono::steady_clock::time_point> pruned_at;
  while (true) {
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait_until(lock, next, [&] { return c.done() || wake_; });
      if (c.done()) return;
      wake_ = false;
    }
    auto now = std::chrono::steady_clock::now();
    if (retry_at && now < *retry_at) {
      if (now >= next) next = *retry_at;
      continue;
    }
    if (!pruned_at || now - *pruned_at >= pruneEvery) {
      (void)cfg_.Store->PruneRecordedToolInputs(c, cfg_.Now());
      pruned_at = now;
    }
    auto [sent, err] = sendBatch(c);
    now = std::chrono::steady_clock::now();
    if (err) {
      retry_at = now + delay;
      next = now + delay;
      delay = std::min<std::chrono::nanoseconds>(delay * 2, maxRetryDelay);
    } else {
      retry_at.reset();
      next = now + (sent == batchSize ? std::chrono::nanoseconds(fullBatchPause) : cfg_.Interval);
      delay = cfg_.Interval;
    }
  }
}

std::pair<int, errs::Error> Service::sendBatch(const ctx::Context& c) {
  int sent = 0;
  for (int i = 0; i < batchSize; ++i) {
    auto one = sendOne(c);
    if (!one) return {sent, one.error()};
    if (!*one) break;
    ++sent;
  }
  return {sent, {}};
}

errs::Result<bool> Service::sendOne(const ctx::Context& c) {
  std::lock_guard lock(destination_mu_);
  auto destination = cfg_.Store->GetToolActivityLogDestination(c);
  if (!destination) return errs::fail(destination.error());
  if (!*destination) return false;
  const auto& d = **destination;
  if (auto st = ValidateEndpoint(d.Endpoint); !st) return errs::fail(st.error());
  auto execution = cfg_.Store->NextToolActivityLog(c, d.Generation);
  if (!execution) return errs::fail(execution.error());
  if (!*execution) return false;
  const auto& e = **execution;
  auto inputs = cfg_.Store->GetRecordedToolInputs(c, e.ID, cfg_.Now());
  if (!inputs) return errs::fail(inputs.error());
  std::string body = "{\"schemaVersion\":1,\"execution\":" + jsonx::encode(e);
  if (inputs->Status != domain::RecordedInputsNotRecorded) body += ",\"recordedInputs\":" + jsonx::encode(*inputs);
  body += "}";

  auto [sc, cancel] = ctx::with_timeout(c, SendTimeout);
  ctx::CancelGuard guard(cancel);
  httpclient::Request req;
  req.method = "POST";
  req.url = d.Endpoint;
  req.body = std::move(body);
  req.content_length = static_cast<int64_t>(req.body.size());
  req.header.set("Content-Type", "application/json");
  req.header.set("Idempotency-Key", e.ID);
  auto failWith = [&](std::string_view code) -> errs::Result<bool> {
    (void)cfg_.Store->SetToolActivityLogError(c, d.Generation, code);
    return errs::fail(std::string(code));
  };
  if (!d.CredentialRef.empty()) {
    auto secret = cfg_.Vault ? cfg_.Vault->Resolve(sc, d.CredentialRef)
                             : errs::Result<credentials::Secret>(errs::fail("no credential vault"));
    if (!secret) return failWith("credential_unavailable");
    req.header.set("Authorization", "Bearer " + secret->Value());
  }
  auto resp = http_->Do(sc, std::move(req));
  if (!resp) {
    logging::warn("tool activity delivery failed", {{"error", resp.error()}});
    return failWith("receiver_unavailable");
  }
  (void)httpclient::read_body(*resp, 4096);
  resp->body->close();
  if (resp->status < 200 || resp->status > 299) return failWith("receiver_rejected");
  if (auto st = cfg_.Store->CompleteToolActivityLog(c, e.ID, d.Generation, cfg_.Now()); !st) {
    return errs::fail(st.error());
  }
  return true;
}

errs::Status Service::cleanupCredentials(const ctx::Context& c, std::string_view active) {
  std::vector<errs::Error> failures;
  for (auto ref : {logTokenRef, logTokenNextRef}) {
    if (ref == active || !cfg_.Vault) continue;
    if (auto st = cfg_.Vault->Delete(c, std::string(ref)); !st && !errs::is(st.error(), credentials::ErrNotFound)) {
      failures.push_back(st.error());
    }
  }
  if (failures.empty()) return {};
  failures.insert(failures.begin(), ErrCredentialCleanup);
  return errs::fail(errs::join(failures));
}

errs::Status Service::Configure(const ctx::Context& c, std::string_view endpoint, std::optional<std::string> token) {
  if (!endpoint.empty()) {
    if (auto st = ValidateEndpoint(endpoint); !st) return st;
  }
  if (token) {
    const std::string& t = *token;
    bool control = std::any_of(t.begin(), t.end(), [](char ch) {
      auto b = static_cast<unsigned char>(ch);
      return (b <= 0x1f && b != 0x09) || b == 0x7f;
    });
    bool spaced = !t.empty() && (std::isspace(static_cast<unsigned char>(t.front())) ||
                                 std::isspace(static_cast<unsigned char>(t.back())));
    if (t.size() > maxTokenBytes || control || spaced) return errs::fail(ErrDestinationInvalid);
  }
  std::lock_guard lock(destination_mu_);
  auto current = cfg_.Store->GetToolActivityLogDestination(c);
  if (!current) return errs::fail(current.error());
  auto detached = ctx::without_cancel(c);
  if (endpoint.empty()) {
    if (auto st = cfg_.Store->DeleteToolActivityLogDestination(c); !st) return st;
    return cleanupCredentials(detached, "");
  }
  if (*current && (*current)->Endpoint != endpoint && !(*current)->CredentialRef.empty() && !token) {
    return errs::fail(ErrDestinationInvalid);
  }
  domain::ToolActivityLogDestination next;
  next.Endpoint = std::string(endpoint);
  next.Generation = actionjobs::new_uuid();
  next.UpdatedAt = cfg_.Now();
  if (*current && (*current)->Endpoint == endpoint) {
    next.CredentialRef = (*current)->CredentialRef;
    if (!token) next.Generation = (*current)->Generation;
  }
  std::string written;
  if (token) {
    next.CredentialRef.clear();
    if (!token->empty()) {
      std::string ref = (*current && (*current)->CredentialRef == logTokenRef) ? std::string(logTokenNextRef)
                                                                               : std::string(logTokenRef);
      auto secret = credentials::NewSecret(*token);
      if (!secret) return errs::fail(ErrDestinationInvalid);
      if (auto st = cfg_.Vault->Store(c, ref, *secret); !st) return st;
      next.CredentialRef = ref;
      written = ref;
    }
  }
  if (auto st = cfg_.Store->PutToolActivityLogDestination(c, next); !st) {
    errs::Error cleanup;
    if (!written.empty()) {
      if (auto del = cfg_.Vault->Delete(detached, written); !del) cleanup = del.error();
    }
    return errs::fail(errs::join(st.error(), cleanup));
  }
  auto cleaned = cleanupCredentials(detached, next.CredentialRef);
  Wake();
  return cleaned;
}

}  // namespace halyx::toolactivity
