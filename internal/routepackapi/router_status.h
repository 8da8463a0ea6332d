// The router model's status: which of its three runtimes could serve it,
// whether its model is there and served, and whether a setup job is under way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/jsonx/jsonx.h"
#include "internal/smartroute/identity.h"

namespace halyx::routepackapi {

struct SmartRouteBackendCandidate {
  std::string ID;
  std::string ServiceID;
  std::string Kind;
  // "available", "needs_setup" or "unsupported_platform".
  std::string Status;
  bool Available = false;
  std::string MessageKey;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using C = SmartRouteBackendCandidate;
    return std::make_tuple(field("id", &C::ID), field("serviceId", &C::ServiceID), field("kind", &C::Kind),
                           field("status", &C::Status), field("available", &C::Available),
                           field("messageKey", &C::MessageKey, jsonx::omitempty));
  }
};

struct SmartRouteStatus {
  std::string RouterModelStatus;
  std::string SelectedBackend;
  std::vector<SmartRouteBackendCandidate> CompatibleBackends;
  std::optional<domain::Job> ActiveJob;
  std::string MessageKey;
  std::vector<std::string> RuleFacts;
  std::vector<std::string> GuardFacts;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = SmartRouteStatus;
    return std::make_tuple(field("routerModelStatus", &S::RouterModelStatus),
                           field("selectedBackend", &S::SelectedBackend, omitempty),
                           field("compatibleBackends", &S::CompatibleBackends, omitempty),
                           field("activeJob", &S::ActiveJob, omitempty), field("messageKey", &S::MessageKey, omitempty),
                           field("ruleFacts", &S::RuleFacts, omitempty), field("guardFacts", &S::GuardFacts, omitempty));
  }
};

// One backend as found on this call.
struct SmartRouteBackendState {
  smartroute::BackendSpec spec;
  domain::Service service;
  SmartRouteBackendCandidate candidate;
  std::optional<domain::Model> model;
  std::optional<domain::Job> activeJob;
};

// A supported runtime counts as there: enabled and running, or (not Ollama,
// which counts only while it runs) installed with an executable that its
// probe does not report missing.
bool smartRouteServiceDetected(const domain::Service& service);
// The status from the backend states, without the fact lists.
SmartRouteStatus smartRouteStatusFromState(const std::vector<SmartRouteBackendState>& states);
// The router model record of a backend among the stored models.
std::optional<domain::Model> smartRouteModelForBackend(const smartroute::BackendSpec& spec,
                                                       const domain::Service& service,
                                                       const std::vector<domain::Model>& models);

}  // namespace halyx::routepackapi
