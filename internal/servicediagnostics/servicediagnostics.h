// The two outward views of a runtime service record: the diagnostics document
// (catalogue facts, endpoint families, possible actions, executable and status
// probes, install state, configuration, installed versions) and the public
// subset of its metadata. Both are pure functions: every value that is
// missing, mistyped or could carry a path, an address or a line break is left
// out, never reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimes/managed_inventory.h"

namespace halyx::servicediagnostics {

struct ServiceActionSupport {
  std::string Action;
  bool Supported = false;
  std::string JobKind;
  bool RequiresManagedProcess = false;

  friend bool operator==(const ServiceActionSupport&, const ServiceActionSupport&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = ServiceActionSupport;
    return std::make_tuple(field("action", &A::Action), field("supported", &A::Supported),
                           field("jobKind", &A::JobKind, omitempty),
                           field("requiresManagedProcess", &A::RequiresManagedProcess, omitempty));
  }
};

struct ServiceExecutableDiagnostics {
  std::string Name;
  bool Checked = false;
  bool Available = false;
  std::string Kind;

  friend bool operator==(const ServiceExecutableDiagnostics&, const ServiceExecutableDiagnostics&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = ServiceExecutableDiagnostics;
    return std::make_tuple(field("name", &E::Name), field("checked", &E::Checked), field("available", &E::Available),
                           field("kind", &E::Kind, omitempty));
  }
};

struct ServiceRuntimeInstallDiagnostics {
  std::string Strategy;
  std::string Executable;
  std::string RuntimeVersion;
  std::string ReleaseVersion;
  std::string Backend;
  std::string ExecutablePath;
  std::string LastAction;
  std::string UpdatedAt;

  friend bool operator==(const ServiceRuntimeInstallDiagnostics&, const ServiceRuntimeInstallDiagnostics&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using I = ServiceRuntimeInstallDiagnostics;
    return std::make_tuple(field("strategy", &I::Strategy), field("executable", &I::Executable),
                           field("runtimeVersion", &I::RuntimeVersion, omitempty),
                           field("releaseVersion", &I::ReleaseVersion, omitempty),
                           field("backend", &I::Backend, omitempty),
                           field("executablePath", &I::ExecutablePath, omitempty),
                           field("lastAction", &I::LastAction, omitempty),
                           field("updatedAt", &I::UpdatedAt, omitempty));
  }
};

struct ServiceConfigDiagnostics {
  bool ModelsDirConfigured = false;

  friend bool operator==(const ServiceConfigDiagnostics&, const ServiceConfigDiagnostics&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("modelsDirConfigured", &ServiceConfigDiagnostics::ModelsDirConfigured, omitempty));
  }
};

// The diagnostics document of one service.
struct ServiceDiagnostics {
  std::string ServiceID;
  std::string Name;
  std::string Kind;
  std::string State;
  std::string BaseURL;
  bool Managed = false;
  bool Cataloged = false;
  int64_t DefaultPort = 0;
  std::vector<std::string> EndpointFamilies;
  std::vector<ServiceActionSupport> Actions;
  std::optional<ServiceExecutableDiagnostics> Executable;
  std::optional<boost::json::object> StatusProbe;
  std::optional<ServiceRuntimeInstallDiagnostics> RuntimeInstall;
  std::optional<ServiceConfigDiagnostics> Config;
  std::vector<runtimes::ManagedRuntimeVersion> ManagedVersions;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using D = ServiceDiagnostics;
    return std::make_tuple(
        field("serviceId", &D::ServiceID), field("name", &D::Name), field("kind", &D::Kind),
        field("state", &D::State), field("baseUrl", &D::BaseURL, omitempty), field("managed", &D::Managed),
        field("cataloged", &D::Cataloged), field("defaultPort", &D::DefaultPort, omitempty),
        field("endpointFamilies", &D::EndpointFamilies, omitempty), field("actions", &D::Actions),
        field("executable", &D::Executable, omitempty), field("statusProbe", &D::StatusProbe, omitempty),
        field("runtimeInstall", &D::RuntimeInstall, omitempty), field("config", &D::Config, omitempty),
        field("managedVersions", &D::ManagedVersions, omitempty));
  }
};

// The diagnostics document of a service with its installed versions (kept in
// the given order).
ServiceDiagnostics Build(const domain::Service& service, const std::vector<runtimes::ManagedRuntimeVersion>& versions);

// The document as a JSON object, keys in the document's order.
boost::json::object ToJSON(const ServiceDiagnostics& doc);

// The public subset of a service's metadata; nullopt when nothing survives.
std::optional<boost::json::object> PublicServiceMetadata(const domain::Service& service);

}  // namespace halyx::servicediagnostics
