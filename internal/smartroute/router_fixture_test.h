// The router's surroundings for classifier tests: a real SQLite store in a
// temporary folder (read through a wrapper that counts and can fail lookups),
// fake router runtimes on loopback ports that answer chat completions from a
// script and log every request, and records that make a backend ready.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "internal/smartroute/identity.h"
#include "internal/store/store.h"
#include "testing/fakeprovider/fakeprovider.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::smartroute::testfixture {

using namespace std::chrono_literals;

// The store as the classifier reads it: every call goes to the real store;
// FindModel calls are counted and fail while `failing` is set.
class CountingReader final : public store::Reader {
 public:
  explicit CountingReader(std::shared_ptr<store::SQLiteStore> inner) : inner_(std::move(inner)) {}
  std::atomic<int> modelLookups{0};
  std::atomic<bool> failing{false};

  errs::Result<std::optional<domain::Model>> FindModel(const ctx::Context& c, std::string_view id) override {
    ++modelLookups;
    if (failing) return errs::fail(errs::New("disk I/O error"));
    return inner_->FindModel(c, id);
  }
  errs::Result<std::optional<domain::Job>> FindJob(const ctx::Context& c, std::string_view id) override {
    return inner_->FindJob(c, id);
  }
  errs::Result<std::optional<domain::Preset>> FindPresetBySlug(const ctx::Context& c, std::string_view s) override {
    return inner_->FindPresetBySlug(c, s);
  }
  errs::Result<std::optional<domain::Provider>> FindProvider(const ctx::Context& c, std::string_view id) override {
    return inner_->FindProvider(c, id);
  }
  errs::Result<std::optional<domain::ResponseRoute>> FindResponseRoute(const ctx::Context& c,
                                                                       std::string_view id) override {
    return inner_->FindResponseRoute(c, id);
  }
  errs::Result<std::optional<domain::RoutePack>> FindRoutePackBySlug(const ctx::Context& c,
                                                                     std::string_view s) override {
    return inner_->FindRoutePackBySlug(c, s);
  }
  errs::Result<std::optional<domain::Service>> FindService(const ctx::Context& c, std::string_view id) override {
    return inner_->FindService(c, id);
  }
  errs::Result<std::optional<domain::Token>> FindTokenByHash(const ctx::Context& c, std::string_view h) override {
    return inner_->FindTokenByHash(c, h);
  }
  errs::Result<std::optional<domain::Token>> FindTokenByID(const ctx::Context& c, std::string_view id) override {
    return inner_->FindTokenByID(c, id);
  }
  errs::Result<std::vector<domain::Job>> ListJobs(const ctx::Context& c) override { return inner_->ListJobs(c); }
  errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context& c) override { return inner_->ListModels(c); }
  errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context& c) override {
    return inner_->ListPresets(c);
  }
  errs::Result<std::vector<domain::Provider>> ListProviders(const ctx::Context& c) override {
    return inner_->ListProviders(c);
  }
  errs::Result<std::vector<domain::RoutePack>> ListRoutePacks(const ctx::Context& c) override {
    return inner_->ListRoutePacks(c);
  }
  errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context& c) override {
    return inner_->ListServices(c);
  }
  errs::Result<std::vector<domain::Token>> ListTokens(const ctx::Context& c) override { return inner_->ListTokens(c); }

 private:
  std::shared_ptr<store::SQLiteStore> inner_;
};

// A log handler that lets a test wait for a message to be logged.
class LogWaiter final : public logging::Handler {
 public:
  // Installs a waiter as the process-wide handler until uninstall.
  static std::shared_ptr<LogWaiter> install() {
    auto w = std::make_shared<LogWaiter>();
    w->previous_ = logging::set_default(w);
    return w;
  }
  void uninstall() { logging::set_default(previous_); }
  bool enabled(logging::Level) const override { return true; }
  void handle(const logging::Record& r) override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    }
    cv_.notify_all();
  }
  // Waits until the message was logged at least n times.
  bool wait(std::string_view message, size_t n = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(message) >= n; });
  }
  size_t count(std::string_view message) {
    std::lock_guard lock(mu_);
    return countLocked(message);
  }
  std::vector<logging::Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  size_t countLocked(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : records_) n += r.message == message ? 1 : 0;
    return n;
  }
  std::shared_ptr<logging::Handler> previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<logging::Record> records_;
};

// A chat completion whose message content is the given JSON value.
inline std::string completion(std::string_view content_json) {
  return std::string(R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)") +
         std::string(content_json) + "}}]}";
}

inline testing::CannedReply reply(std::string body, int status = 200) {
  testing::CannedReply r;
  r.status = status;
  r.header.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

inline testing::CannedReply dropped() {
  testing::CannedReply r;
  r.drop = true;
  return r;
}

struct RouterWorld {
  testing::TempDir dir{"halyx-smartroute"};
  std::shared_ptr<store::SQLiteStore> db;
  std::shared_ptr<CountingReader> reader;
  ctx::Context c = ctx::background();

  RouterWorld() {
    auto s = store::SQLiteStore::OpenSQLite(c, dir.file("halyx.db"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    db = std::make_shared<store::SQLiteStore>(std::move(*s));
    reader = std::make_shared<CountingReader>(db);
  }
  ~RouterWorld() { (void)db->Close(); }

  static const BackendSpec& spec(std::string_view id) {
    for (const auto& s : BackendSpecs())
      if (s.ID == id) return s;
    return BackendSpecs().front();
  }

  // Records that make the backend ready, served at base_url.
  void install(std::string_view backend, const std::string& base_url, std::string service_url = "",
               std::string_view state = "running") {
    const BackendSpec& s = spec(backend);
    domain::Provider p;
    p.ID = std::string(s.ServiceID);
    p.Name = p.ID;
    p.Kind = std::string(s.ID);
    p.BaseURL = base_url;
    p.Enabled = true;
    ASSERT_TRUE(db->PutProvider(c, p));
    domain::Service svc;
    svc.ID = std::string(s.ServiceID);
    svc.Name = svc.ID;
    svc.Kind = std::string(s.ID);
    svc.State = std::string(state);
    svc.BaseURL = service_url;
    svc.Enabled = true;
    ASSERT_TRUE(db->PutService(c, svc));
    domain::Model m;
    m.ID = std::string(s.ModelID);
    m.ProviderID = std::string(s.ServiceID);
    m.Name = "Smart Route router";
    m.IsLocal = true;
    m.Hidden = true;
    m.EndpointFamilies = {"openai.chat_completions"};
    m.Metadata = {{"serviceId", s.ServiceID}, {"managedBy", "quav-halyx"}, {"upstreamModelId", s.Model}};
    ASSERT_TRUE(db->PutModel(c, m));
  }
};

}  // namespace halyx::smartroute::testfixture
