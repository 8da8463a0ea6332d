// Records of smaller feature families: credentials of connected apps, web
// search providers, model price overrides and recommended model files, model
// capability checks, the image gallery, inference nodes of the local network
// and saved cluster profiles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/domain/usage.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::domain {

// ---- connected apps

// A credential issued to a connected app; the plaintext is never kept.
struct AppCredential {
  std::string TokenID;
  std::string AppID;
  // Never in JSON.
  std::string TokenHash;
  timex::Time IssuedAt;
  timex::Time ExpiresAt;
  std::optional<timex::Time> RetiredAt;

  friend bool operator==(const AppCredential&, const AppCredential&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = AppCredential;
    return std::make_tuple(field("tokenId", &T::TokenID), field("appId", &T::AppID), field("issuedAt", &T::IssuedAt),
                           field("expiresAt", &T::ExpiresAt), field("retiredAt", &T::RetiredAt, jsonx::omitempty));
  }
};
HALYX_JSON_CODEC(AppCredential);

// ---- web search providers

// Whether kind is one of SearchProviderKinds (usage.h), compared exactly.
bool ValidSearchProviderKind(std::string_view kind);

// The result of a provider's last check.
struct SearchProviderCheck {
  std::string Status;
  std::string Code;
  timex::Time CheckedAt;

  friend bool operator==(const SearchProviderCheck&, const SearchProviderCheck&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = SearchProviderCheck;
    return std::make_tuple(field("status", &T::Status), field("code", &T::Code, jsonx::omitempty),
                           field("checkedAt", &T::CheckedAt));
  }
};
HALYX_JSON_CODEC(SearchProviderCheck);

struct SearchProvider {
  std::string ID;
  std::string Name;
  SearchProviderKind Kind;
  std::string BaseURL;
  std::map<std::string, std::string> Settings;
  bool Enabled = false;
  // Lower runs first.
  int64_t Priority = 0;
  // Derived on read: a credential reference is set.
  bool CredentialConfigured = false;
  // A "credential://" reference; never in JSON.
  std::string CredentialRef;
  std::optional<SearchProviderCheck> LastCheck;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const SearchProvider&, const SearchProvider&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = SearchProvider;
    return std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("kind", &T::Kind),
                           field("baseUrl", &T::BaseURL), field("settings", &T::Settings),
                           field("enabled", &T::Enabled), field("priority", &T::Priority),
                           field("credentialConfigured", &T::CredentialConfigured), field("lastCheck", &T::LastCheck),
                           field("createdAt", &T::CreatedAt), field("updatedAt", &T::UpdatedAt));
  }
};
HALYX_JSON_CODEC(SearchProvider);

// ---- model prices and recommendations

// A user's price for one model, US dollars per million tokens.
struct ModelPriceOverride {
  std::string ProviderID;
  std::string ModelID;
  double Input = 0;
  double Output = 0;

  friend bool operator==(const ModelPriceOverride&, const ModelPriceOverride&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ModelPriceOverride;
    return std::make_tuple(field("providerId", &T::ProviderID), field("modelId", &T::ModelID),
                           field("input", &T::Input), field("output", &T::Output));
  }
};
HALYX_JSON_CODEC(ModelPriceOverride);

// Where a recommended model file comes from: "huggingface" or "ollama".
using ModelRegistrySource = std::string;

// A model file the runtime recommended to the user.
struct ModelRecommendation {
  std::string ModelID;
  std::string ProviderID;
  ModelRegistrySource Source;
  std::string Repository;
  std::string Revision;
  std::string File;
  std::string Quantization;
  std::string License;
  timex::Time RecommendedAt;

  friend bool operator==(const ModelRecommendation&, const ModelRecommendation&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ModelRecommendation;
    return std::make_tuple(field("modelId", &T::ModelID), field("providerId", &T::ProviderID),
                           field("source", &T::Source), field("repository", &T::Repository, omitempty),
                           field("revision", &T::Revision, omitempty), field("file", &T::File, omitempty),
                           field("quantization", &T::Quantization, omitempty), field("license", &T::License, omitempty),
                           field("recommendedAt", &T::RecommendedAt));
  }
};
HALYX_JSON_CODEC(ModelRecommendation);

// ---- model capability checks

// The latest live probe of one model; Result is the checker's JSON, kept as bytes.
struct ModelCapabilityCheck {
  std::string ModelID;
  std::string Revision;
  timex::Time CheckedAt;
  std::string Result;

  friend bool operator==(const ModelCapabilityCheck&, const ModelCapabilityCheck&) = default;
};

// ---- image gallery

struct ImageGalleryItem {
  std::string ID;
  timex::Time CreatedAt;
  std::string Prompt;
  std::string Model;
  // The generation parameters: a JSON object.
  jsonx::Raw Params;
  std::string ParentID;
  int64_t ReferenceCount = 0;
  int64_t ElapsedMS = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bytes = 0;
  std::string Format;
  std::string TokenID;
  std::string Seed;
  int64_t Steps = 0;

  friend bool operator==(const ImageGalleryItem&, const ImageGalleryItem&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = ImageGalleryItem;
    return std::make_tuple(field("id", &T::ID), field("createdAt", &T::CreatedAt), field("prompt", &T::Prompt),
                           field("model", &T::Model), field("params", &T::Params), field("parentId", &T::ParentID),
                           field("referenceCount", &T::ReferenceCount), field("elapsedMs", &T::ElapsedMS),
                           field("width", &T::Width), field("height", &T::Height), field("bytes", &T::Bytes),
                           field("format", &T::Format), field("tokenId", &T::TokenID), field("seed", &T::Seed),
                           field("steps", &T::Steps));
  }
};
HALYX_JSON_CODEC(ImageGalleryItem);

struct ImageGalleryQuery {
  int64_t Limit = 0;
  // Empty for the first page.
  std::string BeforeID;
  // Empty for no filter.
  std::string Search;
};

struct ImageGalleryPage {
  // Highest id first.
  std::vector<ImageGalleryItem> Items;
  // Empty on the last page.
  std::string NextBeforeID;
  // Items matching the search, over all pages.
  int64_t Total = 0;
  // Size of the whole gallery, whatever the search.
  int64_t TotalBytes = 0;
};

// ---- inference nodes

// Another machine paired to this one as a managed inference node.
struct InferenceNode {
  std::string ID;
  // The remote machine's installation id; never in JSON.
  std::string InstallationID;
  std::string Name;
  std::string Scope;
  std::string ProviderID;
  bool Enabled = false;
  bool KeepReady = false;
  timex::Time PairedAt;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;

  friend bool operator==(const InferenceNode&, const InferenceNode&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = InferenceNode;
    return std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("scope", &T::Scope),
                           field("providerId", &T::ProviderID), field("enabled", &T::Enabled),
                           field("keepReady", &T::KeepReady), field("pairedAt", &T::PairedAt),
                           field("createdAt", &T::CreatedAt), field("updatedAt", &T::UpdatedAt));
  }
};
HALYX_JSON_CODEC(InferenceNode);

// ---- cluster profiles

// A saved deployment of one model across chosen cluster members.
struct ClusterProfile {
  std::string ID;
  std::string Name;
  std::string Model;
  std::string ModelRevision;
  std::vector<std::string> MemberIDs;
  std::string CoordinatorID;
  std::string Mode;
  int64_t Context = 0;
  int64_t Conversations = 0;
  std::optional<bool> NativeMTP;
  std::string WeightsMode;
  // Raised by one on every save.
  int64_t Version = 0;

  friend bool operator==(const ClusterProfile&, const ClusterProfile&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = ClusterProfile;
    return std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("model", &T::Model),
                           field("modelRevision", &T::ModelRevision, omitempty), field("memberIds", &T::MemberIDs),
                           field("coordinatorId", &T::CoordinatorID), field("mode", &T::Mode),
                           field("context", &T::Context), field("conversations", &T::Conversations, omitempty),
                           field("nativeMtp", &T::NativeMTP, omitempty), field("weightsMode", &T::WeightsMode),
                           field("version", &T::Version));
  }
};
HALYX_JSON_CODEC(ClusterProfile);

}  // namespace halyx::domain
