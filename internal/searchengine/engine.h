// The local search engine: a SearXNG release bundle with its own Python,
// installed into the engine's data folder, started on 127.0.0.1 when a search
// needs it, checked for health and identity, and stopped after a while
// without use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimerelease/manifest.h"
#include "internal/runtimes/process.h"
#include "internal/searchgateway/manager.h"
#include "internal/timex/timex.h"

namespace halyx::searchengine {

inline const errs::Error& ErrBusy = errs::sentinel("the local search engine is installing or starting");
inline const errs::Error& ErrUnavailable = errs::sentinel("the local search engine is not available for this platform");

inline constexpr std::chrono::seconds readyTimeout{60};
inline constexpr std::chrono::minutes defaultIdleStop{30};
inline constexpr std::chrono::seconds failedRetryDelay{60};
inline constexpr int64_t maxBundleBytes = int64_t{1} << 30;
// The name the settings give the engine and the identity check expects back.
inline constexpr std::string_view instanceName = "quav-halyx-search";

struct Status {
  std::string State;
  std::string Version;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  std::string ErrorCode;

  friend bool operator==(const Status&, const Status&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = Status;
    return std::make_tuple(field("state", &T::State), field("version", &T::Version, omitempty),
                           field("downloadedBytes", &T::DownloadedBytes, omitempty),
                           field("totalBytes", &T::TotalBytes, omitempty), field("errorCode", &T::ErrorCode, omitempty));
  }
};

// The engine as the routes see it.
class Engine : public searchgateway::LocalEngine {
 public:
  virtual errs::Status Do(const ctx::Context& c, std::string_view action) = 0;
  virtual Status CurrentStatus() = 0;
};

struct Release {
  std::string Version;
  std::vector<runtimerelease::ReleaseArtifact> Artifacts;
};
// The release this build installs.
Release pinnedRelease();

struct Options {
  std::string Dir;
  // An unpacked bundle run instead of an installed release (development).
  std::string Bundle;
  int Port = 0;
  std::shared_ptr<httpclient::Doer> Client;
  std::shared_ptr<runtimes::CommandStarter> Starter;
  std::optional<Release> ReleaseToInstall;
  std::chrono::nanoseconds IdleTimeout{0};
  // How often the idle loop looks; 60 s unless a test sets it.
  std::chrono::nanoseconds IdleCheckEvery{0};
  std::shared_ptr<timex::Clock> Clock;
};

class Manager : public Engine {
 public:
  explicit Manager(Options options);
  ~Manager() override;

  errs::Result<std::string> Endpoint(const ctx::Context& c) override;
  errs::Status Do(const ctx::Context& c, std::string_view action) override;
  Status CurrentStatus() override;
  // Ends background work and stops the engine.
  void Close(const ctx::Context& c);

 private:
  struct Operation {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  const runtimerelease::ReleaseArtifact* artifact() const;
  bool pinned() const;
  std::string installed_version() const;
  bool needs_install() const;
  Status resting_status() const;
  std::string bundle_root_locked() const;
  std::string base_url() const;
  std::shared_ptr<Operation> begin_locked(int kind);
  errs::Status fail(std::string code, errs::Error err);
  errs::Status install(const ctx::Context& c);
  errs::Status download(const ctx::Context& c, const runtimerelease::ReleaseArtifact& a, int fd);
  errs::Status start_engine(const ctx::Context& c);
  errs::Status write_settings();
  errs::Result<std::string> secret_key();
  errs::Status wait_ready(const ctx::Context& c, runtimes::ManagedProcess& p);
  void stop_locked(const ctx::Context& c);
  void note_exit_locked();
  errs::Result<std::string> endpoint_failure_locked();
  void idle_loop(const ctx::Context& c);

  Options o_;
  Release release_;
  std::chrono::nanoseconds idle_;
  std::mutex mu_;
  Status status_;
  std::shared_ptr<runtimes::ManagedProcess> process_;
  std::shared_ptr<Operation> operation_;
  timex::Time last_used_;
  timex::Time failed_at_;
  taskgroup::Group tasks_;
};

}  // namespace halyx::searchengine
