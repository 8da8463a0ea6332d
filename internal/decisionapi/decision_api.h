// The decision-model routes: which decision models are usable, how ready
// each local runtime is to serve one, the catalogue options that suit this
// machine, installing an option (a model pull job) and choosing the default
// decision model. Everything is computed afresh per request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/actionjobs/queue.h"
#include "internal/controlapi/control_api.h"
#include "internal/decisionsetup/decisionsetup.h"
#include "internal/domain/domain.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/httpapi/server.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelsapi/models_api.h"
#include "internal/providers/types.h"
#include "internal/store/interfaces.h"

namespace halyx::decisionapi {

struct DecisionsActionInput {
  std::string Action;
  std::string OptionID;
  std::string Runtime;
  std::string ModelID;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using I = DecisionsActionInput;
    return std::make_tuple(field("action", &I::Action), field("optionId", &I::OptionID, omitempty),
                           field("runtime", &I::Runtime, omitempty), field("modelId", &I::ModelID, omitempty));
  }
};

struct DecisionsActionResult {
  std::string Action;
  bool Accepted = false;
  std::optional<domain::Job> Job;
  std::string MessageKey;
  int64_t RepointedPresets = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = DecisionsActionResult;
    return std::make_tuple(field("action", &R::Action), field("accepted", &R::Accepted),
                           field("job", &R::Job, omitempty), field("messageKey", &R::MessageKey),
                           field("repointedPresets", &R::RepointedPresets, omitempty));
  }
};

struct DecisionModelSummary {
  std::string ID;
  std::string Name;
  std::string ProviderID;
  std::string ProviderKind;
  std::string Locality;
  domain::DecisionCapability Capability;
  bool Default = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = DecisionModelSummary;
    return std::make_tuple(field("id", &S::ID), field("name", &S::Name), field("providerId", &S::ProviderID),
                           field("providerKind", &S::ProviderKind), field("locality", &S::Locality),
                           field("capability", &S::Capability), field("default", &S::Default));
  }
};

struct DecisionRuntime {
  std::string ID;
  std::string ServiceID;
  std::string Status;
  std::string Version;
  std::string AvailableVersion;
  std::string MessageKey;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = DecisionRuntime;
    return std::make_tuple(field("id", &R::ID), field("serviceId", &R::ServiceID), field("status", &R::Status),
                           field("version", &R::Version, omitempty),
                           field("availableVersion", &R::AvailableVersion, omitempty),
                           field("messageKey", &R::MessageKey));
  }
};

struct DecisionSetupOption {
  std::string ID;
  std::string Name;
  std::string Runtime;
  std::string Model;
  std::string ModelID;
  int64_t DownloadBytes = 0;
  int64_t MinimumMemoryBytes = 0;
  bool Fits = false;
  bool Vision = false;
  bool Installed = false;
  bool Recommended = false;
  bool Upgrade = false;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using O = DecisionSetupOption;
    return std::make_tuple(field("id", &O::ID), field("name", &O::Name), field("runtime", &O::Runtime),
                           field("model", &O::Model), field("modelId", &O::ModelID),
                           field("downloadBytes", &O::DownloadBytes),
                           field("minimumMemoryBytes", &O::MinimumMemoryBytes), field("fits", &O::Fits),
                           field("vision", &O::Vision), field("installed", &O::Installed),
                           field("recommended", &O::Recommended), field("upgrade", &O::Upgrade, omitempty));
  }
};

struct DecisionsStatus {
  std::string DefaultModelID;
  std::string EffectiveModelID;
  std::vector<DecisionModelSummary> Models;
  std::vector<DecisionSetupOption> Options;
  std::vector<DecisionRuntime> Runtimes;
  std::optional<domain::Job> ActiveJob;
  int64_t MemoryBytes = 0;
  std::string MessageKey;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = DecisionsStatus;
    return std::make_tuple(field("defaultModelId", &S::DefaultModelID, omitempty),
                           field("effectiveModelId", &S::EffectiveModelID, omitempty), field("models", &S::Models),
                           field("options", &S::Options), field("runtimes", &S::Runtimes),
                           field("activeJob", &S::ActiveJob, omitempty),
                           field("memoryBytes", &S::MemoryBytes, omitempty), field("messageKey", &S::MessageKey));
  }
};

// What one request knows of decision models; built per request, never kept.
struct decisionSetupState {
  std::map<std::string, domain::Service, std::less<>> services;
  std::vector<DecisionRuntime> runtimes;
  std::vector<DecisionModelSummary> models;
  // Every stored model by id, hidden ones included.
  std::map<std::string, domain::Model, std::less<>> catalog;
  domain::SettingsOverride override;
  std::optional<domain::Job> activeJob;
  int64_t memory = 0;
};

struct Deps {
  std::shared_ptr<store::Store> Store;
  // The machine's total memory in bytes; 0 or less when unknown.
  std::function<int64_t(const ctx::Context&)> TotalMemory;
  // Absent: stored service states are taken as they are.
  std::shared_ptr<controlapi::ServiceStatusProber> Prober;
  // Absent: no newest release is looked up.
  std::shared_ptr<controlapi::RuntimeUpdateChecker> UpdateChecker;
  // Defaults to the server's queue.
  std::shared_ptr<actionjobs::Queue> ActionQueue;
  // Absent: a queued pull waits for its runner.
  std::shared_ptr<modelsapi::ModelActionStarter> ModelStarter;
  // Held while the whole settings row is read and written back.
  std::shared_ptr<std::mutex> RowLock;
  // The gateway road that previews and fallback attempts are handed to.
  std::function<void(http::ResponseWriter&, http::Request&, std::string_view endpoint, std::string_view upstreamPath)>
      Gateway;
  // A decision preset's model and fallback models (none for anything else).
  std::function<errs::Result<std::vector<std::string>>(const ctx::Context&, std::string_view model)>
      DecisionCandidates;
};

// Keeps a whole reply in memory (one fallback attempt's), to be judged once
// the gateway has finished with it.
class decisionAttemptWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  errs::Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  errs::Status flush() override { return {}; }
  int status() const override { return status_; }
  int64_t written() const override { return static_cast<int64_t>(body_.size()); }
  const std::string& body() const { return body_; }

  // Copies the reply to the caller: headers (replacing the caller's), the
  // status (200 when none was set), then the body in one write.
  void relay(http::ResponseWriter& dst) const;

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

// Whether a buffered attempt's reply shows that its model could not serve
// the request, so the next candidate may.
bool decisionAttemptUnavailable(int status, std::string_view body);

// The runtime kinds a decision model can run on, in status order.
inline constexpr std::string_view decisionRuntimeKinds[] = {"mlx", "ollama", "llamacpp"};

// The readiness of one runtime kind on its (probed) service record.
DecisionRuntime decisionRuntimeForService(std::string_view runtime, const domain::Service& service);
// The status of a gathered state.
DecisionsStatus decisionsStatusFromState(const decisionSetupState& state);
decisionsetup::Found recommendedDecisionPull(const decisionSetupState& state);

class DecisionAPI {
 public:
  DecisionAPI(httpapi::Server& server, Deps deps);

  void getDecisionsStatus(http::ResponseWriter& w, http::Request& r);
  void requestDecisionsAction(http::ResponseWriter& w, http::Request& r);
  void previewDecision(http::ResponseWriter& w, http::Request& r);

  // Serves a request to a decision preset with fallback models, candidate by
  // candidate; false (nothing written) when the request is no such request.
  bool serveDecisionFallback(http::ResponseWriter& w, http::Request& r, std::string_view endpoint,
                             std::string_view upstreamPath, std::string_view model, const providers::Bytes& raw);

  // Gathers the state in its fixed order; a store error ends it.
  errs::Result<decisionSetupState> gatherDecisionSetupState(const ctx::Context& c);

 private:
  errs::Result<std::optional<domain::Job>> decisionSetupActiveJob(const ctx::Context& c);
  DecisionRuntime withAvailableDecisionRelease(const ctx::Context& c, DecisionRuntime runtime,
                                               const domain::Service& service);
  void setupDecisionModel(http::ResponseWriter& w, http::Request& r, const DecisionsActionInput& in,
                          const decisionSetupState& state);
  void setDefaultDecisionModel(http::ResponseWriter& w, http::Request& r, const DecisionsActionInput& in,
                               const decisionSetupState& state);
  errs::Result<int64_t> saveDefaultDecisionModel(const http::Request& r, const decisionSetupState& state,
                                                 const std::string& modelID);
  errs::Result<std::pair<domain::Job, bool>> queueDecisionModelPull(const http::Request& r,
                                                                    const domain::Service& service,
                                                                    const decisionsetup::Entry& entry,
                                                                    const decisionsetup::Pull& pull,
                                                                    const std::string& modelID);

  httpapi::Server& server_;
  Deps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<DecisionAPI> api);

}  // namespace halyx::decisionapi
