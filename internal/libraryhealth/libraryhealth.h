// Whether the three views of the local model library agree: what each local
// runtime (llama.cpp, Ollama, MLX) lists, what the model records say it
// holds, and which files lie in the model cache. The scan only reads and
// reports every disagreement as an issue with a suggested repair; the
// clean-up removes the files of a managed Ollama that no listed model needs,
// and only those it can prove unused at the moment of removal.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/loadedmodels/loadedmodels.h"
#include "internal/modellinks/ollama.h"
#include "internal/timex/timex.h"

namespace halyx::libraryhealth {

inline constexpr auto defaultProbeTimeout = std::chrono::seconds(2);
inline constexpr size_t maxProbeBodyBytes = size_t{4} << 20;
inline constexpr size_t maxManifestBytes = size_t{1} << 20;
inline constexpr auto unusedFileMinAge = std::chrono::hours(1);

struct ServiceScan {
  std::string ServiceID;
  // "ok", "skipped", "unreachable" or "failed".
  std::string Status;
  bool Cleanup = false;

  friend bool operator==(const ServiceScan&, const ServiceScan&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("serviceId", &ServiceScan::ServiceID), field("status", &ServiceScan::Status),
                           field("cleanup", &ServiceScan::Cleanup, omitempty));
  }
};

struct Issue {
  std::string Type;
  std::string ServiceID;
  std::string ProviderID;
  std::string ModelID;
  std::string ModelName;
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t ExpectedSizeBytes = 0;
  // "pull", "sync", "cleanup" or "none".
  std::string SuggestedRepair;

  friend bool operator==(const Issue&, const Issue&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using I = Issue;
    return std::make_tuple(
        field("type", &I::Type), field("serviceId", &I::ServiceID), field("providerId", &I::ProviderID, omitempty),
        field("modelId", &I::ModelID, omitempty), field("modelName", &I::ModelName, omitempty),
        field("path", &I::Path, omitempty), field("sizeBytes", &I::SizeBytes, omitempty),
        field("expectedSizeBytes", &I::ExpectedSizeBytes, omitempty), field("suggestedRepair", &I::SuggestedRepair));
  }
};

struct Report {
  bool Healthy = true;
  std::vector<Issue> Issues;
  std::vector<ServiceScan> Scans;
  int64_t UntrackedBytes = 0;
  int64_t ScannedModels = 0;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("healthy", &Report::Healthy), field("issues", &Report::Issues),
                           field("scans", &Report::Scans), field("untrackedBytes", &Report::UntrackedBytes, omitempty),
                           field("scannedModels", &Report::ScannedModels));
  }
};

struct CleanupResult {
  std::string ServiceID;
  int64_t RemovedFiles = 0;
  int64_t RemovedBytes = 0;
  int64_t SkippedFiles = 0;

  friend bool operator==(const CleanupResult&, const CleanupResult&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using C = CleanupResult;
    return std::make_tuple(field("serviceId", &C::ServiceID), field("removedFiles", &C::RemovedFiles),
                           field("removedBytes", &C::RemovedBytes), field("skippedFiles", &C::SkippedFiles));
  }
};

inline const errs::Error& ErrCleanupUnsupported =
    errs::sentinel("library cleanup supports only a Halyx-managed Ollama");
inline const errs::Error& ErrCleanupUnreachable =
    errs::sentinel("ollama did not answer, so no file can be proven unused");
inline const errs::Error& ErrCleanupScanFailed = errs::sentinel("the managed Ollama directory could not be read");

class ReportScanner {
 public:
  virtual ~ReportScanner() = default;
  // Never fails: every problem is a status or an issue.
  virtual Report Scan(const ctx::Context& c, const std::vector<domain::Service>& services,
                      const std::vector<domain::Model>& models, const std::vector<domain::Preset>& presets) = 0;
};

class UnusedFileCleaner {
 public:
  virtual ~UnusedFileCleaner() = default;
  virtual errs::Result<CleanupResult> RemoveUnusedFiles(const ctx::Context& c, const domain::Service& service) = 0;
};

class Scanner : public ReportScanner, public UnusedFileCleaner {
 public:
  Scanner(std::shared_ptr<httpclient::Doer> client, std::string model_cache_dir,
          std::function<timex::Time()> now = timex::now, timex::Duration timeout = defaultProbeTimeout);

  Report Scan(const ctx::Context& c, const std::vector<domain::Service>& services,
              const std::vector<domain::Model>& models, const std::vector<domain::Preset>& presets) override;
  // A run ended by its context fails with the context's error carrying the
  // CleanupResult of what was removed so far (errs::as<CleanupResult>).
  errs::Result<CleanupResult> RemoveUnusedFiles(const ctx::Context& c, const domain::Service& service) override;

  // One probe of a path of the service: the body (cut at maxProbeBodyBytes)
  // and whether it succeeded; nullopt when the service has no address.
  struct Probe {
    bool addressed = false;
    bool ok = false;
    std::string body;
  };
  Probe fetch(const ctx::Context& c, const domain::Service& service, std::string_view path) const;

  const std::string& modelCacheDir() const { return modelCacheDir_; }
  timex::Time now() const { return now_(); }

 private:
  void scanLlamaCpp(const ctx::Context& c, const std::vector<domain::Model>& models, Report& report,
                    const domain::Service& service) const;
  void scanMLX(const ctx::Context& c, const std::vector<domain::Model>& models,
               const std::vector<domain::Preset>& presets, Report& report, const domain::Service& service) const;
  void scanOllama(const ctx::Context& c, const std::vector<domain::Model>& models, Report& report,
                  const domain::Service& service) const;

  std::shared_ptr<httpclient::Doer> client_;
  std::string modelCacheDir_;
  std::function<timex::Time()> now_;
  timex::Duration timeout_;
};

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<httpclient::Doer> client, std::string model_cache_dir);

// ---- shared by the checks (scanner.cpp)

// The records of a service: local, its provider, "serviceId" empty or its id.
std::vector<const domain::Model*> serviceModels(const std::vector<domain::Model>& models,
                                                const std::string& service_id);
using loadedmodels::metadataInt64;
using loadedmodels::metadataString;
// "pull" when the record names a source repository, else "sync".
std::string repairForMissing(const domain::Model& record);
// An issue about a record's file.
Issue recordIssue(std::string type, const domain::Service& service, const domain::Model* record, std::string path,
                  std::string repair);

// ---- the Ollama store (ollama.cpp)

// Its sub-folders "halyx" and "metadata" hold no library content; its blobs
// are "blobs/sha256-<64 hex>" and its manifests lie under "manifests/" and
// "manifests-v2/" as registry host / namespace parts / model / tag.
std::string normalizeOllamaModelReference(std::string_view ref);
// "sha256:" and 64 lower-case hex digits, or empty.
std::string validOllamaDigest(std::string_view digest);
// The model name a manifest path files under, or empty.
std::string ollamaManifestName(std::string_view rel_path);
// The public registry's two host names, whose "library/" namespace names
// are written without it (settings; these are their defaults).
struct OllamaRegistryHosts {
  std::string Web = "ollama.com";
  std::string Registry = std::string(modellinks::OllamaDefaultRegistryHost);
};
OllamaRegistryHosts& ollamaRegistryHosts();

}  // namespace halyx::libraryhealth
