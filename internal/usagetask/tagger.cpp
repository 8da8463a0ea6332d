#include "internal/entropy/entropy.h"
#include "internal/usagetask/tagger.h"


#include <random>

#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::usagetask {

namespace {

// Cut at most max bytes without splitting a UTF-8 sequence.
std::string cutUTF8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& textTasks() {
  static const std::vector<std::pair<std::string, std::string>> tasks = {
      {"code", "Does the person want new or changed source code, scripts, SQL, or configuration?"},
      {"debug", "Does the person want help diagnosing an error, crash, failing build, failing test, or bug?"},
      {"write", "Does the person want an email, post, letter, essay, or other prose written or reworded?"},
      {"summarize", "Does the person want a shorter version, TL;DR, key points, or recap of a longer text?"},
      {"analyze",
       "Does the person want a judgment: a comparison, a review, a critique, pros and cons, or a pattern in data?"},
      {"research", "Does the person want facts, sources, or information about the world looked up?"},
      {"translate", "Does the person want text translated into another language?"},
      {"chat", "Is this a greeting, thanks, a joke, an opinion question, or casual conversation?"},
  };
  return tasks;
}

Tagger::Tagger(Options o)
    : evaluator_(std::move(o.Evaluator)),
      ready_(std::move(o.Ready)),
      record_(std::move(o.Record)),
      timeout_(o.Timeout.count() > 0 ? o.Timeout : defaultTimeout),
      pause_(o.Pause.count() > 0 ? o.Pause : defaultPause),
      now_(o.Now ? o.Now : std::function<timex::Time()>([] { return timex::now(); })),
      queueSize_(o.QueueSize > 0 ? static_cast<size_t>(o.QueueSize) : defaultQueueSize),
      cacheSize_(o.CacheSize > 0 ? static_cast<size_t>(o.CacheSize) : defaultCacheSize) {
  for (const auto& [task, question] : textTasks()) questions_[task] = Question{"noul", question};
  cacheKey_.resize(32);
  if (!entropy::read(reinterpret_cast<unsigned char*>(cacheKey_.data()), 32)) {
    // Without a secure random source the cache keys still must not be
    // guessable from outside: fall back to the system's device.
    std::random_device rd;
    for (auto& ch : cacheKey_) ch = static_cast<char>(rd());
  }
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  ctx_ = c;
  cancel_ = cancel;
  if (evaluator_) {
    worker_ = std::thread([this] { run(); });
  } else {
    done_ = true;
  }
}

Tagger::~Tagger() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  cancel_();
  {
    std::lock_guard lock(qmu_);
    queueClosed_ = true;
    qcv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<Tagger> New(Options options) { return std::make_unique<Tagger>(std::move(options)); }

std::pair<bool, std::string> Tagger::readiness() const {
  if (!evaluator_ || !ready_) return {false, ""};
  return ready_();
}

void Tagger::Submit(std::string_view raw, domain::UsageEvent event) {
  if (!event.TaskType.empty()) {
    record(std::move(event));
    return;
  }
  const std::string& endpoint = event.Endpoint;
  bool eligible = event.Success && !raw.empty() && raw.size() <= MaxInputBytes && event.UpstreamPath.empty() &&
                  (endpoint == "openai.chat_completions" || endpoint == "openai.responses" ||
                   endpoint == "anthropic.messages");
  if (!eligible) {
    record(std::move(event));
    return;
  }
  auto [ready, name] = readiness();
  if (ready) {
    std::shared_lock lock(mu_);
    if (closed_) {
      record(std::move(event));
      return;
    }
    {
      std::lock_guard q(qmu_);
      if (jobs_.size() < queueSize_) {
        jobs_.push_back(job{std::move(event), std::string(raw), std::move(name)});
        qcv_.notify_one();
        return;
      }
    }
    ++skipped_;
    record(std::move(event));
    return;
  }
  auto [task, found] = LeadingInstructionTask(HumanText(endpoint, raw));
  if (found) {
    event.TaskType = task;
    event.TaskTagger = "rule";
    event.TaskConfidence = 1.0;
    ++tagged_;
  }
  record(std::move(event));
}

void Tagger::run() {
  for (;;) {
    job j;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [&] { return !jobs_.empty() || queueClosed_; });
      if (jobs_.empty()) break;
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    record(labelJob(j));
  }
  std::lock_guard lock(qmu_);
  done_ = true;
  qcv_.notify_all();
}

std::string Tagger::cacheKeyOf(const std::string& tagger, const std::string& text) const {
  std::string message = tagger;
  message.push_back('\0');
  message += text;
  return hashing::bytes(hashing::hmac_sha256(cacheKey_, message));
}

bool Tagger::cached(const std::string& key, label& out) {
  std::lock_guard lock(cacheMu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return false;
  cacheList_.splice(cacheList_.begin(), cacheList_, it->second);
  out = it->second->value;
  return true;
}

void Tagger::store(const std::string& key, label value) {
  std::lock_guard lock(cacheMu_);
  cacheList_.push_front(cacheEntry{key, std::move(value)});
  cache_[key] = cacheList_.begin();
  if (cacheList_.size() > cacheSize_) {
    cache_.erase(cacheList_.back().key);
    cacheList_.pop_back();
  }
}

domain::UsageEvent Tagger::labelJob(job& j) {
  domain::UsageEvent& e = j.event;
  if (ctx_.done()) return std::move(e);
  std::string text = HumanText(e.Endpoint, j.raw);
  if (text.empty()) return std::move(e);
  auto apply = [&](const label& l) {
    e.TaskType = l.task;
    // The store refuses longer names, and with them the whole event.
    e.TaskTagger = cutUTF8(l.tagger, maxTaggerBytes);
    e.TaskConfidence = l.confidence;
  };
  if (auto [task, found] = LeadingInstructionTask(text); found) {
    apply(label{task, 1.0, "rule"});
    ++tagged_;
    return std::move(e);
  }
  std::string key = cacheKeyOf(j.tagger, text);
  if (label hit; cached(key, hit)) {
    apply(hit);
    ++reused_;
    return std::move(e);
  }
  if (now_().unix_nano() < pausedUntil_.load()) {
    ++skipped_;
    return std::move(e);
  }
  auto [c, cancel] = ctx::with_timeout(ctx_, timeout_);
  ctx::CancelGuard guard(cancel);
  auto result = evaluator_->Evaluate(c, text, questions_);
  std::string bestTask;
  double best = -1;
  bool complete = result.has_value();
  if (complete) {
    for (const auto& [task, question] : textTasks()) {
      auto it = result->Answers.find(task);
      if (it == result->Answers.end() || !it->second.Noul) {
        complete = false;
        break;
      }
      if (*it->second.Noul > best) {
        best = *it->second.Noul;
        bestTask = task;
      }
    }
  }
  if (!complete) {
    ++failed_;
    pausedUntil_.store((now_() + pause_).unix_nano());
    return std::move(e);
  }
  label l{bestTask, best, j.tagger};
  store(key, l);
  ++tagged_;
  apply(l);
  return std::move(e);
}

UsageTaskTagging Tagger::Status() const {
  UsageTaskTagging s;
  auto [ready, name] = readiness();
  s.State = ready ? "active" : "unavailable";
  if (ready) s.Tagger = name;
  s.Tagged = tagged_.load();
  s.Reused = reused_.load();
  s.Skipped = skipped_.load();
  s.Failed = failed_.load();
  return s;
}

errs::Status Tagger::Close(const ctx::Context& c) {
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      cancel_();
      std::lock_guard q(qmu_);
      queueClosed_ = true;
      qcv_.notify_all();
    }
  }
  ctx::Registration reg = c.on_done([this] {
    std::lock_guard lock(qmu_);
    qcv_.notify_all();
  });
  std::unique_lock lock(qmu_);
  qcv_.wait(lock, [&] { return done_ || c.done(); });
  if (done_) return {};
  return errs::fail(c.err());
}

}  // namespace halyx::usagetask
