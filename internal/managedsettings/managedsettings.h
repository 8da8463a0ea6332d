// The managed settings policy: an organisation's signed set of defaults and
// enforced values for a few settings of the runtime service, with optional
// controls for the MCP tool gateway.
//
// The policy travels as a signed envelope {"payload","signature"}: the payload
// is JSON in unpadded base64url, the signature Ed25519 over the payload bytes
// by one of the organisation's trusted keys. The installed envelope is kept,
// byte for byte, in an owner-only file beside the database; the Manager holds
// the verified policy that the rest of the service reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/domain/tool_access.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::managedsettings {

inline constexpr std::string_view PolicyObject = "quav.halyx.managed_settings_policy";
inline constexpr int64_t PolicySchemaVersion = 1;
inline constexpr std::string_view PolicyFileName = "managed-settings-policy.json";

inline constexpr size_t MaxEnvelopeBytes = 65536;
inline constexpr size_t MaxPayloadBytes = 65536;
inline constexpr size_t MaxToolControlsBytes = 32768;
inline constexpr size_t MaxIdentityBytes = 128;
inline constexpr size_t MaxKeyIDBytes = 80;
inline constexpr int64_t MinRetentionDays = 1;
inline constexpr int64_t MaxRetentionDays = 3650;
inline constexpr size_t MaxManagedToolProfiles = 64;
inline constexpr size_t MaxManagedToolAccessRules = 256;
inline constexpr size_t MaxApprovedCommands = 64;
inline constexpr size_t MaxApprovedCommandArgs = 64;
inline constexpr size_t MaxCommandBytes = 4096;
inline constexpr std::chrono::seconds MaxPolicyLifetime{30 * 24 * 3600};
inline constexpr std::chrono::seconds MaxClockSkew{5 * 60};

using NetworkAccess = std::string;
inline constexpr std::string_view NetworkAccessLocalOnly = "LOCAL_ONLY";
inline constexpr std::string_view NetworkAccessLocalNetwork = "LOCAL_NETWORK";

inline constexpr std::string_view LocalCommandsOff = "off";
inline constexpr std::string_view LocalCommandsAllowed = "allowed";
inline constexpr std::string_view LocalCommandsApprovedOnly = "approved_only";

inline const errs::Error& ErrPolicyVersionConflict =
    errs::sentinel("managed settings version conflicts with the installed policy");

// The values a policy governs; an absent value means the policy says nothing about it.
struct Values {
  std::optional<bool> Gauge;
  std::optional<int64_t> GaugeRetentionDays;
  std::optional<bool> GatewayRequestLogging;
  std::optional<managedsettings::NetworkAccess> NetworkAccess;
  std::optional<int64_t> UsageRetentionDays;
  std::optional<bool> UsageTracking;

  friend bool operator==(const Values&, const Values&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("gauge", &Values::Gauge, omitempty),
                           field("gaugeRetentionDays", &Values::GaugeRetentionDays, omitempty),
                           field("gatewayRequestLogging", &Values::GatewayRequestLogging, omitempty),
                           field("networkAccess", &Values::NetworkAccess, omitempty),
                           field("usageRetentionDays", &Values::UsageRetentionDays, omitempty),
                           field("usageTracking", &Values::UsageTracking, omitempty));
  }
};

struct ApprovedCommand {
  std::string Command;
  std::optional<std::vector<std::string>> Args;

  friend bool operator==(const ApprovedCommand&, const ApprovedCommand&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("command", &ApprovedCommand::Command),
                           jsonx::field("args", &ApprovedCommand::Args));
  }
};

struct LocalCommands {
  std::string Mode;
  std::optional<std::vector<ApprovedCommand>> Approved;

  friend bool operator==(const LocalCommands&, const LocalCommands&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("mode", &LocalCommands::Mode),
                           jsonx::field("approved", &LocalCommands::Approved));
  }
};

struct ToolProfile {
  std::string ID;
  std::string Name;
  std::optional<std::vector<domain::ToolAccessRule>> ToolAccess;

  friend bool operator==(const ToolProfile&, const ToolProfile&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("id", &ToolProfile::ID), jsonx::field("name", &ToolProfile::Name),
                           jsonx::field("toolAccess", &ToolProfile::ToolAccess));
  }
};

// The tool gateway's controls: managed tool profiles and the rule for tool
// servers that run as local commands.
struct ToolControls {
  std::optional<std::vector<ToolProfile>> Profiles;
  std::optional<managedsettings::LocalCommands> LocalCommands;

  // Whether a tool integration may run: anything that is not a local command
  // may; a local command follows the mode ("approved_only" admits exactly an
  // approved command with exactly its arguments, and no environment variables).
  bool Allows(std::string_view transport, std::string_view command, const std::vector<std::string>& args,
              const std::vector<std::string>& environment_names) const;
  // The same for any integration record with Transport, Command, Args and EnvironmentNames.
  template <class Integration>
  bool Allows(const Integration& integration) const {
    return Allows(integration.Transport, integration.Command, integration.Args, integration.EnvironmentNames);
  }

  friend bool operator==(const ToolControls&, const ToolControls&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("profiles", &ToolControls::Profiles),
                           jsonx::field("localCommands", &ToolControls::LocalCommands));
  }
};

// Allows of possibly absent controls: absent controls allow everything.
bool Allows(const ToolControls* controls, std::string_view transport, std::string_view command,
            const std::vector<std::string>& args, const std::vector<std::string>& environment_names);

struct Policy {
  std::optional<ToolControls> Tools;
  Values Defaults;
  Values Enforced;

  friend bool operator==(const Policy&, const Policy&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("tools", &Policy::Tools, jsonx::omitempty),
                           jsonx::field("defaults", &Policy::Defaults), jsonx::field("enforced", &Policy::Enforced));
  }
};

// The signed payload.
struct Payload {
  std::string Object;
  int64_t Version = 0;
  std::string OrganizationID;
  std::string TeamID;
  int64_t PolicyVersion = 0;
  managedsettings::Policy Policy;
  std::string NotBefore;
  std::string ExpiresAt;
  std::string IssuedAt;
  std::string KeyID;

  friend bool operator==(const Payload&, const Payload&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using P = Payload;
    return std::make_tuple(field("object", &P::Object), field("version", &P::Version),
                           field("organizationId", &P::OrganizationID), field("teamId", &P::TeamID),
                           field("policyVersion", &P::PolicyVersion), field("policy", &P::Policy),
                           field("notBefore", &P::NotBefore), field("expiresAt", &P::ExpiresAt),
                           field("issuedAt", &P::IssuedAt), field("keyId", &P::KeyID));
  }
};

// The envelope as it travels and is stored.
struct SignedPolicy {
  std::string PayloadText;  // "payload": base64url of the payload bytes
  std::string Signature;    // "signature": base64url of the Ed25519 signature

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("payload", &SignedPolicy::PayloadText),
                           jsonx::field("signature", &SignedPolicy::Signature));
  }
};

// A payload whose signature and rules were checked, with its times parsed.
struct VerifiedPolicy {
  managedsettings::Payload Payload;
  timex::Time NotBefore;
  timex::Time ExpiresAt;
  timex::Time IssuedAt;

  friend bool operator==(const VerifiedPolicy&, const VerifiedPolicy&) = default;
};

// A trusted key of the organisation that manages this machine.
struct TrustedKey {
  std::string ID;
  std::array<uint8_t, 32> PublicKey{};
};
// Where the trusted keys come from; without a source no policy verifies.
using KeySource = std::function<std::vector<TrustedKey>()>;

// Checks an envelope: size, shape, signature by a trusted key, payload rules
// and lifetime (an expired policy passes only with allowExpired).
errs::Result<VerifiedPolicy> verify(std::string_view envelope, const std::vector<TrustedKey>& keys, timex::Time now,
                                    bool allowExpired);

// One JSON value into T, refusing keys T does not have at any depth and
// anything after the value ("unexpected trailing JSON" for a second value).
template <class T>
errs::Result<T> decodeStrict(std::string_view text);
errs::Status decodeStrictValue(std::string_view text, jsonx::json::value& out);

errs::Status validatePayload(timex::Time now, bool allowExpired, const Payload& payload);
errs::Status validatePolicy(const Policy& policy);
errs::Status validateToolControls(const ToolControls& tools);

// The policy the rest of the service asks for.
class Manager {
 public:
  Manager(std::optional<VerifiedPolicy> policy, std::string problem);

  void Replace(std::optional<VerifiedPolicy> policy, std::string problem);
  // For status reports: the policy when it is active, else none and why.
  std::pair<std::optional<VerifiedPolicy>, std::string> Current(timex::Time now) const;
  // The policy whose values apply: an installed policy from its notBefore on,
  // also after it expired (until it is replaced or cleared).
  std::optional<VerifiedPolicy> Effective(timex::Time now) const;
  // Whatever is installed, regardless of time.
  std::optional<VerifiedPolicy> Installed() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<VerifiedPolicy> policy_;
  std::string problem_;
};

std::shared_ptr<Manager> NewManager(std::optional<VerifiedPolicy> policy, std::string problem);

// The same operations on a Manager that may be absent.
std::pair<std::optional<VerifiedPolicy>, std::string> Current(const Manager* m, timex::Time now);
std::optional<VerifiedPolicy> Effective(const Manager* m, timex::Time now);
std::optional<VerifiedPolicy> Installed(const Manager* m);

// The policy file of one database and the Manager loaded from it.
class Installation {
 public:
  Installation(std::string path, KeySource keys, std::shared_ptr<Manager> manager)
      : Path(std::move(path)), Keys(std::move(keys)), manager_(std::move(manager)) {}

  const std::string Path;
  const KeySource Keys;
  const std::shared_ptr<Manager>& GetManager() const { return manager_; }

  // Verifies the envelope (expired ones refused), keeps the version order of
  // one organisation and team, writes the file and replaces the policy.
  errs::Result<VerifiedPolicy> InstallForOrganization(std::string_view raw, timex::Time now);
  // The same, refusing a policy issued to another organisation than the one
  // this machine is bound to (any organisation when expected is blank).
  errs::Result<VerifiedPolicy> InstallForOrganization(std::string_view raw, std::string_view expected_organization,
                                                      timex::Time now);
  // Removes the file and the policy.
  errs::Status Clear();

 private:
  std::shared_ptr<Manager> manager_;
  std::mutex installMu_;
};

// The policy file beside a database: "managed-settings-policy.json" in its folder.
std::string PolicyPath(std::string_view database_path);

// Loads the installed policy at start. Never fails: a problem reading or
// verifying the file leaves no policy and a problem text in the Manager.
std::shared_ptr<Installation> LoadInstallation(std::string path, KeySource keys, timex::Time now);

// Writes bytes to path through an owner-only temporary file renamed over it.
errs::Status writeOwnerOnly(const std::string& path, std::string_view bytes);

// ---- template implementation

template <class T>
errs::Result<T> decodeStrict(std::string_view text) {
  jsonx::json::value v;
  if (auto st = decodeStrictValue(text, v); !st) return errs::fail(st.error());
  T out{};
  if (auto st = jsonx::decode_value(v, out, jsonx::DecodeOptions{.refuse_unknown = true}); !st)
    return errs::fail(st.error());
  return out;
}

}  // namespace halyx::managedsettings
