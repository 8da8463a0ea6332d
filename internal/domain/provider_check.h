// The outcome of checking a configured provider with its stored credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::domain {

using ProviderAction = std::string;
inline constexpr std::string_view ProviderActionCheck = "check";

using ProviderCheckStatus = std::string;
inline constexpr std::string_view ProviderCheckUnsupported = "unsupported";
inline constexpr std::string_view ProviderCheckDisabled = "disabled";
inline constexpr std::string_view ProviderCheckMissingCredential = "missing_credential";
inline constexpr std::string_view ProviderCheckInvalidConfiguration = "invalid_configuration";
inline constexpr std::string_view ProviderCheckUnreachable = "unreachable";
inline constexpr std::string_view ProviderCheckReady = "ready";
inline constexpr std::string_view ProviderCheckInvalidResponse = "invalid_response";
inline constexpr std::string_view ProviderCheckRejected = "rejected";

struct ProviderCheck {
  std::string ProviderID;
  ProviderKind Kind;
  ProviderAction Action;
  ProviderCheckStatus Status;
  std::string MessageKey;
  bool Enabled = false;
  bool CredentialRequired = false;
  bool CredentialPresent = false;
  std::vector<EndpointFamily> EndpointFamilies;
  int StatusCode = 0;
  std::string Detail;
  std::optional<int64_t> ModelCount;

  friend bool operator==(const ProviderCheck&, const ProviderCheck&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using P = ProviderCheck;
    return std::make_tuple(field("providerId", &P::ProviderID), field("kind", &P::Kind), field("action", &P::Action),
                           field("status", &P::Status), field("messageKey", &P::MessageKey),
                           field("enabled", &P::Enabled), field("credentialRequired", &P::CredentialRequired),
                           field("credentialPresent", &P::CredentialPresent),
                           field("endpointFamilies", &P::EndpointFamilies, omitempty),
                           field("statusCode", &P::StatusCode, omitempty), field("detail", &P::Detail, omitempty),
                           field("modelCount", &P::ModelCount, omitempty));
  }
};
HALYX_JSON_CODEC(ProviderCheck);

// True exactly for the fifteen provider kinds.
inline bool IsValidProviderKind(std::string_view kind) {
  for (auto k : ProviderKinds)
    if (k == kind) return true;
  return false;
}

}  // namespace halyx::domain
