// The tool activity service: records the inputs of calls of integrations
// that keep them, and exports every completed tool execution to an
// organisation's log receiver by HTTPS POST, oldest first, at least once,
// with the execution id as idempotency key. The store keeps the outbox and
// the destination; this service configures the destination and runs the two
// loops that do the work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::toolactivity {

inline const errs::Error& ErrDestinationInvalid = errs::sentinel("invalid company log destination");
inline const errs::Error& ErrCredentialCleanup = errs::sentinel("tool activity credential cleanup is pending");

inline constexpr std::chrono::seconds PollInterval{15};
inline constexpr std::chrono::seconds SendTimeout{5};
inline constexpr int batchSize = 20;
inline constexpr size_t inputQueueSize = 128;
inline constexpr std::chrono::seconds maxRetryDelay{30};
inline constexpr std::chrono::milliseconds fullBatchPause{250};
inline constexpr std::chrono::seconds pruneEvery{60};
inline constexpr size_t maxEndpointBytes = 2048;
inline constexpr size_t maxTokenBytes = 8192;
inline constexpr std::string_view logTokenRef = "credential://tool-activity/log-token";
inline constexpr std::string_view logTokenNextRef = "credential://tool-activity/log-token-next";

struct Config {
  std::shared_ptr<toolstore::ToolActivityStore> Store;
  std::shared_ptr<credentials::Vault> Vault;
  // Default: a client of its own. Redirects are never followed.
  httpclient::TLSOptions TLS;
  // The recording sanitiser; absent: inputs are completed "unavailable".
  std::function<errs::Result<std::string>(const ctx::Context&, std::string_view)> Sanitize;
  std::function<timex::Time()> Now;
  std::chrono::nanoseconds Interval{0};
};

// An https URL with a host, without user information, query or fragment,
// at most 2048 bytes.
errs::Status ValidateEndpoint(std::string_view endpoint);

class Service {
 public:
  explicit Service(Config cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Start();
  void Stop();
  errs::Status Close(const ctx::Context& c);
  void Wake();
  // Hands over a call's raw arguments; never waits (a full queue drops it).
  void Record(std::string_view execution_id, std::string_view raw);
  // token: absent keeps the current one, empty removes it.
  errs::Status Configure(const ctx::Context& c, std::string_view endpoint, std::optional<std::string> token);

 private:
  struct inputJob {
    std::string id;
    std::string raw;
    bool tooLarge = false;
  };
  void inputLoop(const ctx::Context& c);
  void exportLoop(const ctx::Context& c);
  // (records sent, failure)
  std::pair<int, errs::Error> sendBatch(const ctx::Context& c);
  // Whether one record went out.
  errs::Result<bool> sendOne(const ctx::Context& c);
  errs::Status cleanupCredentials(const ctx::Context& c, std::string_view active);

  Config cfg_;
  std::shared_ptr<httpclient::Client> http_;
  // The service's own context, not tied to any request; Stop ends it.
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::mutex lifecycle_;
  bool started_ = false;
  bool closed_ = false;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<inputJob> inputs_;
  bool wake_ = false;
  std::mutex destination_mu_;
  // Last: the loops end before the members they use.
  taskgroup::Group loops_;
};

}  // namespace halyx::toolactivity
