#include "internal/protectionmanager/manager.h"

#include <filesystem>


#include <fmt/format.h>

#include "internal/actionjobs/audit.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"
#include "internal/jobs/jobs.h"
#include "internal/timex/timex.h"
#include "internal/version/version.h"

namespace halyx::protectionmanager {

namespace {

using dataprotection::ErrProcessingFailed;
using dataprotection::ErrProcessingTimeout;
using dataprotection::ErrUnavailable;
using dataprotection::RedactionResult;
using dataprotection::Span;

std::string messageKey(std::string_view state) { return fmt::format("dataProtection.status.{}", state); }

bool contextEnded(const errs::Error& err) {
  return errs::is(err, ctx::ErrDeadlineExceeded) || errs::is(err, ctx::ErrCanceled);
}

}  // namespace

// ---- memo

redactionMemo::redactionMemo(size_t capacity) : secret_(32, '\0'), capacity_(capacity == 0 ? redactionMemoEntries : capacity) {
  if (!entropy::read(reinterpret_cast<unsigned char*>(secret_.data()), secret_.size())) {
    std::abort();  // the system's random source is gone
  }
}

std::string redactionMemo::key(std::string_view text) const {
  return hashing::bytes(hashing::hmac_sha256(secret_, text));
}

std::optional<std::vector<Span>> redactionMemo::lookup(std::string_view text) {
  std::string k = key(text);
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->spans;
}

void redactionMemo::store(std::string_view text, const std::vector<Span>& spans) {
  std::string k = key(text);
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(k); it != entries_.end()) {
    it->second->spans = spans;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  while (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{k, spans});
  entries_.emplace(std::move(k), order_.begin());
}

void redactionMemo::reset() {
  std::lock_guard lock(mu_);
  entries_.clear();
  order_.clear();
}

size_t redactionMemo::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- manager

errs::Result<std::shared_ptr<Manager>> Manager::NewManager(const ctx::Context& c, const std::string& modelCacheDir,
                                                           ManagerOptions options) {
  if (modelCacheDir.empty()) return errs::fail("data protection model cache directory must be set");
  std::shared_ptr<Manager> m(new Manager());
  m->platform_ = options.Platform.empty() ? fmt::format("{}/{}", version::os_name(), version::arch_name())
                                          : options.Platform;
  m->assets_ = options.Assets ? options.Assets
                              : std::shared_ptr<const protectionbundle::Assets>(
                                    &protectionbundle::DefaultAssets(), [](const protectionbundle::Assets*) {});
  auto total = protectionbundle::bundleTotalBytes(*m->assets_, m->platform_);
  if (!total) return errs::fail(total.error());
  m->total_ = *total;
  auto [lifetime, cancel] = ctx::with_cancel(c);
  m->ctx_ = lifetime;
  m->cancel_ = cancel;
  m->root_ = modelCacheDir + "/data-protection/openai--privacy-filter/" + std::string(protectionbundle::Revision);
  m->client_ = options.Downloader ? std::make_unique<protectionbundle::DownloadClient>(options.Downloader)
                                  : std::make_unique<protectionbundle::DownloadClient>(
                                        options.HTTPClient.value_or(httpclient::Options{}));
  m->memo_ = std::make_unique<redactionMemo>(redactionMemoEntries);
  m->loadModel_ = options.LoadModel ? options.LoadModel : modelLoader(protectionmodel::loadONNXModel);
  m->jobs_ = std::move(options.Jobs);
  m->status_ = m->baseStatus();
  if (protectionbundle::bundleLooksComplete(m->root_, m->platform_, *m->assets_)) {
    m->status_.State = domain::DataProtectionStateReady;
    m->status_.Progress = 1.0;
    m->status_.DownloadedBytes = m->total_;
    m->status_.MessageKey = messageKey(domain::DataProtectionStateReady);
  }
  return m;
}

Manager::~Manager() { (void)Close(); }

domain::DataProtectionStatus Manager::baseStatus() const {
  domain::DataProtectionStatus s;
  s.Object = domain::DataProtectionStatusObject;
  s.State = domain::DataProtectionStateMissing;
  s.TotalBytes = total_;
  s.ModelID = protectionbundle::ModelID;
  s.Variant = protectionbundle::Variant;
  s.Revision = protectionbundle::Revision;
  s.MessageKey = messageKey(domain::DataProtectionStateMissing);
  return s;
}

// Called under mu_.
void Manager::setState(std::string_view state) {
  status_.State = state;
  status_.MessageKey = messageKey(state);
}

domain::DataProtectionStatus Manager::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

void Manager::putJob(const domain::Job& job) {
  if (jobs_) (void)jobs_->PutJob(ctx::background(), job);
}

void Manager::startTask(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.join();
}

std::pair<domain::DataProtectionStatus, bool> Manager::Prepare() {
  ctx::Context downloadCtx;
  {
    std::lock_guard lock(mu_);
    if (closed_ || downloading_ || removing_ || status_.State == domain::DataProtectionStateReady) {
      return {status_, false};
    }
    downloading_ = true;
    status_ = baseStatus();
    setState(domain::DataProtectionStateDownloading);
    auto [dc, cancel] = ctx::with_cancel(ctx_);
    downloadCtx = dc;
    downloadCancel_ = cancel;
  }
  domain::Job job;
  job.ID = "job-" + actionjobs::new_uuid();
  job.Kind = PrepareJobKind;
  job.State = domain::JobStateRunning;
  job.Progress = 0;
  job.Metadata["modelId"] = protectionbundle::ModelID;
  job.Metadata["startedAt"] = timex::format_rfc3339nano(timex::now());
  putJob(job);
  startTask([this, downloadCtx, job] { prepare(downloadCtx, job); });
  return {Status(), true};
}

void Manager::prepare(ctx::Context c, domain::Job job) {
  int64_t lastReported = -1;
  auto progress = [&](int64_t written) {
    int64_t percent = 0;
    {
      std::lock_guard lock(mu_);
      status_.DownloadedBytes = written;
      if (total_ > 0) status_.Progress = std::min(static_cast<double>(written) / static_cast<double>(total_), 1.0);
      percent = static_cast<int64_t>(status_.Progress * 100);
    }
    if (percent > lastReported) {
      lastReported = percent;
      job.State = domain::JobStateRunning;
      job.Progress = percent;
      putJob(job);
    }
  };
  auto result = protectionbundle::downloadBundle(c, *client_, root_, platform_, progress, *assets_);
  bool cancelled = false;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    downloading_ = false;
    downloadCancel_ = nullptr;
    cancelled = !result && errs::is(result.error(), ctx::ErrCanceled) &&
                status_.State == domain::DataProtectionStateCancelling;
    closed = closed_;
    if (!closed) {
      if (cancelled) {
        status_ = baseStatus();
      } else if (!result) {
        setState(domain::DataProtectionStateFailed);
      } else {
        setState(domain::DataProtectionStateReady);
        status_.Progress = 1.0;
        status_.DownloadedBytes = total_;
      }
    }
  }
  timex::Time now = timex::now();
  if (closed) {
    job = jobs::MarkInterrupted(job, now);
  } else if (cancelled) {
    job = jobs::MarkCancelled(job, now);
  } else if (!result) {
    job.State = domain::JobStateFailed;
    job.Metadata["finishedAt"] = timex::format_rfc3339nano(now);
    job.Metadata["errorCode"] = PrepareFailedCode;
    job.Metadata["errorMessage"] = PrepareFailedMessage;
  } else {
    job.State = domain::JobStateSucceeded;
    job.Progress = 100;
    job.Metadata["finishedAt"] = timex::format_rfc3339nano(now);
  }
  putJob(job);
}

std::pair<domain::DataProtectionStatus, bool> Manager::Cancel() {
  ctx::CancelFunc cancel;
  domain::DataProtectionStatus status;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !downloading_ || status_.State != domain::DataProtectionStateDownloading) return {status_, false};
    setState(domain::DataProtectionStateCancelling);
    cancel = downloadCancel_;
    status = status_;
  }
  if (cancel) cancel();
  return {status, true};
}

std::pair<domain::DataProtectionStatus, bool> Manager::Remove() {
  domain::DataProtectionStatus status;
  {
    std::lock_guard lock(mu_);
    if (closed_ || downloading_ || removing_ || status_.State != domain::DataProtectionStateReady) {
      return {status_, false};
    }
    removing_ = true;
    setState(domain::DataProtectionStateRemoving);
    status = status_;
  }
  startTask([this] { remove(); });
  return {status, true};
}

void Manager::remove() {
  (void)lockModel(nullptr);
  std::unique_ptr<protectionmodel::redactionModel> model;
  {
    std::lock_guard lock(mu_);
    model = std::move(model_);
  }
  memo_->reset();
  errs::Error err;
  if (model) {
    if (auto r = model->Close(); !r) err = r.error();
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (ec) err = errs::join(err, errs::New(fmt::format("remove {}: {}", root_, ec.message())));
  unlockModel();
  std::lock_guard lock(mu_);
  removing_ = false;
  if (!closed_) {
    if (err) {
      setState(domain::DataProtectionStateFailed);
    } else {
      status_ = baseStatus();
    }
  }
}

errs::Status Manager::lockModel(const ctx::Context* c) {
  {
    std::unique_lock lock(gateMu_);
    if (gateHeld_) {
      if (c == nullptr) {
        gateCv_.wait(lock, [&] { return !gateHeld_; });
      } else {
        lock.unlock();
        ctx::Registration wake = c->on_done([this] {
          std::lock_guard g(gateMu_);
          gateCv_.notify_all();
        });
        lock.lock();
        gateCv_.wait(lock, [&] { return !gateHeld_ || c->done(); });
        if (gateHeld_) return errs::fail(c->err());
      }
    }
    gateHeld_ = true;
  }
  modelMu_.lock();
  return {};
}

void Manager::unlockModel() {
  modelMu_.unlock();
  std::lock_guard lock(gateMu_);
  gateHeld_ = false;
  gateCv_.notify_all();
}

errs::Result<protectionmodel::redactionModel*> Manager::loadedModel() {
  {
    std::lock_guard lock(mu_);
    if (model_) return model_.get();
    if (closed_) return errs::fail(ErrUnavailable);
  }
  if (auto r = protectionbundle::verifyBundleAssets(root_, platform_, *assets_); !r) return errs::fail(r.error());
  auto rt = assets_->Runtimes.find(platform_);
  if (rt == assets_->Runtimes.end()) return errs::fail(ErrUnavailable);
  auto loaded = loadModel_(root_, rt->second.LibraryName);
  if (!loaded) return errs::fail(loaded.error());
  std::lock_guard lock(mu_);
  if (closed_) {
    (void)(*loaded)->Close();
    return errs::fail(ErrUnavailable);
  }
  model_ = std::move(*loaded);
  return model_.get();
}

errs::Result<std::vector<std::vector<Span>>> Manager::scoreGroup(const ctx::Context& c,
                                                                 const std::vector<std::string_view>& group) {
  if (auto r = lockModel(&c); !r) return errs::fail(errs::join(ErrProcessingTimeout, r.error()));
  struct Unlock {
    Manager* m;
    ~Unlock() { m->unlockModel(); }
  } unlock{this};
  if (Status().State != domain::DataProtectionStateReady) return errs::fail(ErrUnavailable);
  auto model = loadedModel();
  if (!model) {
    std::lock_guard lock(mu_);
    setState(domain::DataProtectionStateFailed);
    return errs::fail(ErrUnavailable);
  }
  auto results = (*model)->RedactBatch(c, group);
  errs::Error err;
  if (!results) {
    err = results.error();
  } else if (results->size() != group.size()) {
    err = errs::New("batch redaction returned the wrong number of results");
  }
  if (err) {
    if (contextEnded(err)) return errs::fail(errs::join(ErrProcessingTimeout, err));
    return errs::fail(errs::join(ErrProcessingFailed, err));
  }
  std::vector<std::vector<Span>> spans;
  spans.reserve(results->size());
  for (auto& r : *results) spans.push_back(std::move(r.Spans));
  return spans;
}

errs::Result<RedactionResult> Manager::Redact(const ctx::Context& c, std::string_view text) {
  auto r = RedactBatch(c, {text});
  if (!r) return errs::fail(r.error());
  return std::move((*r)[0]);
}

errs::Result<std::vector<RedactionResult>> Manager::RedactBatch(const ctx::Context& c,
                                                                const std::vector<std::string_view>& texts) {
  if (Status().State != domain::DataProtectionStateReady) return errs::fail(ErrUnavailable);
  std::vector<RedactionResult> results(texts.size());
  std::vector<std::string_view> unique;
  std::unordered_map<std::string_view, std::vector<size_t>> positions;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto hit = memo_->lookup(texts[i])) {
      results[i] = RedactionResult{std::move(*hit), true};
      continue;
    }
    auto [it, inserted] = positions.try_emplace(texts[i]);
    if (inserted) unique.push_back(texts[i]);
    it->second.push_back(i);
  }
  for (size_t start = 0; start < unique.size(); start += maxBatchTexts) {
    std::vector<std::string_view> group(unique.begin() + static_cast<std::ptrdiff_t>(start),
                                        unique.begin() + static_cast<std::ptrdiff_t>(std::min(start + maxBatchTexts, unique.size())));
    auto scored = scoreGroup(c, group);
    if (!scored) return errs::fail(scored.error());
    for (size_t k = 0; k < group.size(); ++k) {
      memo_->store(group[k], (*scored)[k]);
      for (size_t pos : positions[group[k]]) results[pos] = RedactionResult{(*scored)[k], false};
    }
  }
  return results;
}

errs::Status Manager::Close() {
  ctx::CancelFunc cancel, downloadCancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    downloading_ = false;
    removing_ = false;
    setState(domain::DataProtectionStateFailed);
    cancel = cancel_;
    downloadCancel = downloadCancel_;
  }
  if (cancel) cancel();
  if (downloadCancel) downloadCancel();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
  (void)lockModel(nullptr);
  std::unique_ptr<protectionmodel::redactionModel> model;
  {
    std::lock_guard lock(mu_);
    model = std::move(model_);
  }
  if (memo_) memo_->reset();
  errs::Status closed;
  if (model) closed = model->Close();
  unlockModel();
  return closed;
}

}  // namespace halyx::protectionmanager
