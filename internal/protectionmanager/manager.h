// The owner of data protection's local detection model for the whole
// service: where its bundle lives, the status the user sees, the prepare,
// cancel and remove actions (downloads run as a job on the manager's own
// task), the loading of the model at its first use, a one-slot gate that
// lets one model run happen at a time, and a memo of recent results.
//
// The manager is the service's data protection processor and its controller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/dataprotection/records.h"
#include "internal/domain/data_protection.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/protectionbundle/bundle.h"
#include "internal/protectionmodel/model.h"

namespace halyx::protectionmanager {

inline constexpr size_t maxBatchTexts = 8;
inline constexpr size_t redactionMemoEntries = 16384;
inline constexpr std::string_view PrepareJobKind = "data_protection.prepare";
inline constexpr std::string_view PrepareFailedCode = "DATA_PROTECTION_PREPARE_FAILED";
inline constexpr std::string_view PrepareFailedMessage = "Data Protection model download failed.";

// Where prepare jobs are written.
class JobStore {
 public:
  virtual ~JobStore() = default;
  virtual errs::Status PutJob(const ctx::Context& c, const domain::Job& job) = 0;
};

// Any store with PutJob (the state store among them).
template <class S>
class JobStoreOf : public JobStore {
 public:
  explicit JobStoreOf(std::shared_ptr<S> store) : store_(std::move(store)) {}
  errs::Status PutJob(const ctx::Context& c, const domain::Job& job) override { return store_->PutJob(c, job); }

 private:
  std::shared_ptr<S> store_;
};

using modelLoader = std::function<errs::Result<std::unique_ptr<protectionmodel::redactionModel>>(
    const std::string& root, const std::string& libraryName)>;

struct ManagerOptions {
  // The HTTP client settings downloads start from; absent: the defaults.
  std::optional<httpclient::Options> HTTPClient;
  // Instead of a client made from HTTPClient: a doer that returns redirects
  // as they are (tests hand in fakes).
  std::shared_ptr<httpclient::Doer> Downloader;
  // "linux/amd64" and so on; empty: the platform the service was built for.
  std::string Platform;
  // Empty: the ONNX Runtime model loader.
  modelLoader LoadModel;
  // Absent: no job records are written.
  std::shared_ptr<JobStore> Jobs;
  // What the bundle holds; absent: the build's tables.
  std::shared_ptr<const protectionbundle::Assets> Assets;
};

// The actions of the data protection routes.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual domain::DataProtectionStatus Status() = 0;
  // Each returns at once with the status right after the decision and
  // whether the action was taken.
  virtual std::pair<domain::DataProtectionStatus, bool> Prepare() = 0;
  virtual std::pair<domain::DataProtectionStatus, bool> Cancel() = 0;
  virtual std::pair<domain::DataProtectionStatus, bool> Remove() = 0;
};

// Recent model results, keyed by an HMAC of the text under a per-memo key
// (no text is kept).
class redactionMemo {
 public:
  explicit redactionMemo(size_t capacity);
  std::optional<std::vector<dataprotection::Span>> lookup(std::string_view text);
  void store(std::string_view text, const std::vector<dataprotection::Span>& spans);
  void reset();
  size_t size();

 private:
  std::string key(std::string_view text) const;
  std::mutex mu_;
  std::string secret_;
  size_t capacity_;
  struct Entry {
    std::string key;
    std::vector<dataprotection::Span> spans;
  };
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
};

class Manager : public dataprotection::BatchProcessor, public Controller {
 public:
  static errs::Result<std::shared_ptr<Manager>> NewManager(const ctx::Context& c, const std::string& modelCacheDir,
                                                           ManagerOptions options);
  ~Manager() override;

  domain::DataProtectionStatus Status() override;
  std::pair<domain::DataProtectionStatus, bool> Prepare() override;
  std::pair<domain::DataProtectionStatus, bool> Cancel() override;
  std::pair<domain::DataProtectionStatus, bool> Remove() override;

  errs::Result<dataprotection::RedactionResult> Redact(const ctx::Context& c, std::string_view text) override;
  errs::Result<std::vector<dataprotection::RedactionResult>> RedactBatch(
      const ctx::Context& c, const std::vector<std::string_view>& texts) override;

  // Stops the tasks, waits for them and for any model call, releases the
  // model. Safe to call more than once.
  errs::Status Close();

  const std::string& root() const { return root_; }

 private:
  Manager() = default;
  domain::DataProtectionStatus baseStatus() const;
  void setState(std::string_view state);
  void prepare(ctx::Context c, domain::Job job);
  void remove();
  errs::Result<std::vector<std::vector<dataprotection::Span>>> scoreGroup(const ctx::Context& c,
                                                                          const std::vector<std::string_view>& group);
  errs::Result<protectionmodel::redactionModel*> loadedModel();
  errs::Status lockModel(const ctx::Context* c);
  void unlockModel();
  void putJob(const domain::Job& job);
  void startTask(std::function<void()> fn);

  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::string root_;
  std::string platform_;
  std::shared_ptr<const protectionbundle::Assets> assets_;
  std::unique_ptr<protectionbundle::DownloadClient> client_;
  modelLoader loadModel_;
  int64_t total_ = 0;
  std::shared_ptr<JobStore> jobs_;

  std::mutex mu_;
  domain::DataProtectionStatus status_;
  std::unique_ptr<protectionmodel::redactionModel> model_;
  bool downloading_ = false;
  bool removing_ = false;
  ctx::CancelFunc downloadCancel_;
  bool closed_ = false;

  std::mutex modelMu_;
  // The one-slot gate: holding it is the right to use the model.
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateHeld_ = false;

  std::unique_ptr<redactionMemo> memo_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace halyx::protectionmanager
