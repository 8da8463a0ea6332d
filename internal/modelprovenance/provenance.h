// The signed provenance manifest of the machine's models: for each model that
// is installed, recommended or routed to, where it came from (repository,
// revision, files), its artifact digest, licence and serving runtime, each
// statement with an evidence state. Records and the manifest carry SHA-256
// digests of their canonical JSON; the export is signed with an Ed25519 key
// the service creates on first use and keeps in the credential vault.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/feature_records.h"
#include "internal/domain/inference_pool.h"
#include "internal/domain/operational.h"
#include "internal/domain/route_pack.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::modelprovenance {

inline constexpr int SchemaVersion = 3;
inline constexpr std::string_view SigningKeyRef = "credential://system/model-provenance-signing-key";

inline constexpr std::string_view RoleInstalled = "installed";
inline constexpr std::string_view RoleRecommended = "recommended";
inline constexpr std::string_view RoleRouted = "routed";
inline constexpr std::string_view Verified = "verified";
inline constexpr std::string_view Unverified = "unverified";
inline constexpr std::string_view NotApplicable = "not_applicable";

struct Input {
  std::vector<domain::Model> Models;
  std::vector<domain::ModelRecommendation> Recommendations;
  std::vector<domain::Preset> Presets;
  std::vector<domain::RoutePack> RoutePacks;
  std::vector<domain::InferencePool> Pools;
  std::vector<domain::Service> Services;
  std::vector<domain::ManagedRuntimeVersion> ManagedRuntimeVersions;
  bool RuntimeInventoryLoaded = false;
  // Zero: now.
  timex::Time CreatedAt;
};

struct Source {
  std::string Repository, Revision, File, ManifestDigest, State;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("repository", &Source::Repository), field("revision", &Source::Revision),
                           field("file", &Source::File), field("manifestDigest", &Source::ManifestDigest),
                           field("state", &Source::State));
  }
};

struct ArtifactFile {
  std::string Path, Digest, State;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("path", &ArtifactFile::Path), field("digest", &ArtifactFile::Digest),
                           field("state", &ArtifactFile::State));
  }
};

struct Artifact {
  std::string SHA256;
  std::vector<ArtifactFile> Files;
  std::string State;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("sha256", &Artifact::SHA256), field("files", &Artifact::Files),
                           field("state", &Artifact::State));
  }
};

struct License {
  std::string SPDX, State;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("spdx", &License::SPDX), jsonx::field("state", &License::State));
  }
};

struct Runtime {
  std::string ServiceID, Strategy, Version, Backend, RollbackTarget, RollbackState;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = Runtime;
    return std::make_tuple(field("serviceId", &R::ServiceID), field("strategy", &R::Strategy),
                           field("version", &R::Version), field("backend", &R::Backend),
                           field("rollbackTarget", &R::RollbackTarget), field("rollbackState", &R::RollbackState));
  }
};

struct Record {
  std::string ModelID, ProviderID;
  std::vector<std::string> Roles;
  modelprovenance::Source Source;
  modelprovenance::Artifact Artifact;
  std::string Quantization;
  modelprovenance::License License;
  modelprovenance::Runtime Runtime;
  std::string RecommendedAt;
  std::string RecordDigest;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = Record;
    return std::make_tuple(field("modelId", &R::ModelID), field("providerId", &R::ProviderID),
                           field("roles", &R::Roles), field("source", &R::Source), field("artifact", &R::Artifact),
                           field("quantization", &R::Quantization), field("license", &R::License),
                           field("runtime", &R::Runtime), field("recommendedAt", &R::RecommendedAt, omitempty),
                           field("recordDigest", &R::RecordDigest));
  }
};

struct Manifest {
  std::string Object = "quav.halyx.model_provenance";
  int SchemaVersion = modelprovenance::SchemaVersion;
  std::string CreatedAt;
  std::vector<Record> Records;
  std::string ManifestDigest;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = Manifest;
    return std::make_tuple(field("object", &M::Object), field("schemaVersion", &M::SchemaVersion),
                           field("createdAt", &M::CreatedAt), field("records", &M::Records),
                           field("manifestDigest", &M::ManifestDigest));
  }
};

struct Signature {
  std::string Algorithm = "Ed25519";
  std::string KeyID, PublicKey, Value;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("algorithm", &Signature::Algorithm), field("keyId", &Signature::KeyID),
                           field("publicKey", &Signature::PublicKey), field("value", &Signature::Value));
  }
};

struct SignedExport {
  std::string Object = "quav.halyx.signed_model_provenance";
  modelprovenance::Manifest Manifest;
  std::string Payload;
  modelprovenance::Signature Signature;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using S = SignedExport;
    return std::make_tuple(field("object", &S::Object), field("manifest", &S::Manifest), field("payload", &S::Payload),
                           field("signature", &S::Signature));
  }
};

// The canonical JSON the digests and the signature cover.
std::string canonical(const Manifest& m);
// "sha256:" and the lower-case hex SHA-256 of the canonical JSON.
std::string digest(const Record& r);
std::string digest(const Manifest& m);

// The manifest of the input's models; never fails.
Manifest Build(const Input& input);
// The manifest signed with the key kept in the vault (made on first use).
errs::Result<SignedExport> Sign(const ctx::Context& c, credentials::Vault* vault, const Manifest& manifest);

// Makes the 64-byte Ed25519 private key (seed and public key); replaceable.
extern std::function<errs::Result<std::string>()> provenanceGenerateKey;

// The trimmed value, or "" for anything that looks like a local path.
std::string publicReference(std::string_view value);

}  // namespace halyx::modelprovenance
