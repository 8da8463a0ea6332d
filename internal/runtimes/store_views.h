// The narrow views of the state store that runtime supervision reads and
// writes, and one adapter that offers all of them over the service's store.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/store/interfaces.h"

namespace halyx::runtimes {

// What the action runner stores.
class ActionStore {
 public:
  virtual ~ActionStore() = default;
  virtual errs::Status PutJob(const ctx::Context& c, const domain::Job& job) = 0;
  // nullopt for a missing job.
  virtual errs::Result<std::optional<domain::Job>> FindJob(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status PutService(const ctx::Context& c, const domain::Service& service) = 0;
};

// The stored runtime tuning (the settings row as it applies).
class RuntimeTuningReader {
 public:
  virtual ~RuntimeTuningReader() = default;
  // nullopt when no settings apply.
  virtual errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context& c) = 0;
};

// Presets and models, for the acceleration profiles of presets.
class PresetAccelerationRuntimeReader {
 public:
  virtual ~PresetAccelerationRuntimeReader() = default;
  virtual errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context& c) = 0;
  virtual errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context& c) = 0;
};

// What the start-up reconcile and the crash restarter read and write: the
// services, the jobs they queue and the runtime tuning the restarts take.
class RecoveryStore : public RuntimeTuningReader {
 public:
  virtual errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context& c) = 0;
  // nullopt for a missing service.
  virtual errs::Result<std::optional<domain::Service>> FindService(const ctx::Context& c, std::string_view id) = 0;
  virtual errs::Status PutJob(const ctx::Context& c, const domain::Job& job) = 0;
};

// All four views over the service's store (the managed settings store in the
// service, so settings reads see the policy); the tuning reader comes with
// the recovery view.
class StoreViews : public ActionStore, public PresetAccelerationRuntimeReader, public RecoveryStore {
 public:
  explicit StoreViews(std::shared_ptr<store::Store> st) : store_(std::move(st)) {}

  errs::Status PutJob(const ctx::Context& c, const domain::Job& job) override { return store_->PutJob(c, job); }
  errs::Result<std::optional<domain::Job>> FindJob(const ctx::Context& c, std::string_view id) override {
    return store_->FindJob(c, id);
  }
  errs::Status PutService(const ctx::Context& c, const domain::Service& service) override {
    return store_->PutService(c, service);
  }
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context& c) override {
    return store_->GetSettingsOverride(c);
  }
  errs::Result<std::vector<domain::Preset>> ListPresets(const ctx::Context& c) override {
    return store_->ListPresets(c);
  }
  errs::Result<std::vector<domain::Model>> ListModels(const ctx::Context& c) override {
    return store_->ListModels(c);
  }
  errs::Result<std::vector<domain::Service>> ListServices(const ctx::Context& c) override {
    return store_->ListServices(c);
  }
  errs::Result<std::optional<domain::Service>> FindService(const ctx::Context& c, std::string_view id) override {
    return store_->FindService(c, id);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace halyx::runtimes
