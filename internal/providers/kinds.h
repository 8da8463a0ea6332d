// Provider kinds: their groups, locality, credential policy and the endpoint
// families a kind, a model id or a provider-and-model pair can serve.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/domain/catalog.h"

namespace halyx::providers {

using CredentialPolicyValue = std::string;
inline constexpr std::string_view CredentialRequired = "required";
inline constexpr std::string_view CredentialOptional = "optional";
inline constexpr std::string_view CredentialForbidden = "forbidden";
inline constexpr std::string_view ProviderLocalityUnknown = "unknown";

std::vector<domain::ProviderKind> CloudProviderKinds();
std::vector<domain::ProviderKind> LocalProviderKinds();
std::vector<domain::ProviderKind> NetworkProviderKinds();

bool IsPublicProviderKind(std::string_view kind);
bool IsLocalProviderKind(std::string_view kind);

// "local", "cloud" or "unknown".
domain::ProviderLocality ProviderLocality(const domain::Provider& provider);
bool IsLocalProvider(const domain::Provider& provider);

CredentialPolicyValue CredentialPolicy(std::string_view kind);
bool RequiresCredential(std::string_view kind);

// The kind's families in table order (a new list each call); empty for an unknown kind.
std::vector<domain::EndpointFamily> EndpointFamiliesForKind(std::string_view kind);
bool KindServesEndpoint(std::string_view kind, std::string_view family);
std::vector<domain::EndpointFamily> EndpointFamiliesForModel(std::string_view kind, std::string_view upstreamModelID);
std::vector<domain::EndpointFamily> EndpointFamiliesForProviderModel(const domain::Provider& provider,
                                                                     const domain::Model& model);

bool decisionCapableKind(std::string_view kind);
std::pair<std::vector<domain::EndpointFamily>, bool> localServingFamiliesForIdentity(std::string_view upstreamModelID);
std::pair<std::vector<domain::EndpointFamily>, bool> dedicatedModelEndpointFamilies(std::string_view kind,
                                                                                    std::string_view upstreamModelID);
std::pair<std::vector<domain::EndpointFamily>, bool> dedicatedOutputModalityEndpointFamilies(
    std::string_view kind, const boost::json::object& metadata);
std::vector<std::string> metadataStringValues(const boost::json::value* value);

// A metadata value that is a string not blank after trimming, returned unchanged.
std::pair<std::string, bool> stringMetadata(const boost::json::object& metadata, std::string_view key);

}  // namespace halyx::providers
