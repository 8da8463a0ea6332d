// The narrow views of the feature records: connected apps,
// web search, prices and recommendations, route import plans, the benchmark
// submitter, cluster profiles and benchmarks, Smart Route privacy locks,
// capability checks, the image gallery, inference nodes and the create-only
// writes. The store object answers all of them (see interfaces.h for the
// conventions); refusals callers must tell apart are the error values here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::store {

#define HALYX_STORE_INTERFACE(Name) \
 public:                            \
  virtual ~Name() = default;

// ---- connected apps

inline const errs::Error& ErrAppPairingLimit = errs::sentinel("too many pending app pairing requests");

// The audited transaction's writer as connected-app changes see it.
class ConnectedAppWriter : public virtual Writer {
  HALYX_STORE_INTERFACE(ConnectedAppWriter)
  virtual errs::Status DeleteConnectedApp(const ctx::Context& c, std::string_view app_id) = 0;
  virtual errs::Status PutAppCredential(const ctx::Context& c, const domain::AppCredential& credential) = 0;
  virtual errs::Status PutConnectedApp(const ctx::Context& c, const domain::ConnectedApp& app) = 0;
};
using ConnectedAppWriteFunc = std::function<errs::Status(const ctx::Context&, ConnectedAppWriter&)>;

class ConnectedAppStore {
  HALYX_STORE_INTERFACE(ConnectedAppStore)
  // Writes the app unless maxPending unexpired pending requests exist
  // (ErrAppPairingLimit itself, unwrapped); drops pending rows expired over a day.
  virtual errs::Status CreateAppPairing(const ctx::Context& c, const domain::ConnectedApp& app,
                                        int64_t max_pending) = 0;
  virtual errs::Result<std::optional<domain::AppCredential>> FindAppCredentialByHash(const ctx::Context& c,
                                                                                     std::string_view token_hash) = 0;
  virtual errs::Result<std::optional<domain::ConnectedApp>> FindConnectedApp(const ctx::Context& c,
                                                                             std::string_view app_id) = 0;
  // Newest issue first.
  virtual errs::Result<std::vector<domain::AppCredential>> ListAppCredentials(const ctx::Context& c,
                                                                              std::string_view app_id) = 0;
  // By creation time, then id.
  virtual errs::Result<std::vector<domain::ConnectedApp>> ListConnectedApps(const ctx::Context& c) = 0;
  // An empty version and an absent health record keep the stored ones.
  virtual errs::Status TouchConnectedApp(const ctx::Context& c, std::string_view app_id, timex::Time seen_at,
                                         std::string_view version,
                                         const std::optional<domain::ConnectedAppReportedHealth>& health) = 0;
  virtual errs::Status WithConnectedAppAuditEvent(const ctx::Context& c, const domain::AuditEvent& event,
                                                  ConnectedAppWriteFunc write) = 0;
};

// ---- web search providers

inline const errs::Error& ErrSearchProviderInvalid = errs::sentinel("search provider is invalid");

class SearchProviderStore {
  HALYX_STORE_INTERFACE(SearchProviderStore)
  virtual errs::Status DeleteSearchProvider(const ctx::Context& c, std::string_view provider_id) = 0;
  virtual errs::Result<std::optional<domain::SearchProvider>> FindSearchProvider(const ctx::Context& c,
                                                                                 std::string_view provider_id) = 0;
  // By priority, then creation time, then id.
  virtual errs::Result<std::vector<domain::SearchProvider>> ListSearchProviders(const ctx::Context& c) = 0;
  // Priorities 10, 20, 30 ... in list order, in one transaction.
  virtual errs::Status OrderSearchProviders(const ctx::Context& c, const std::vector<std::string>& provider_ids,
                                            timex::Time updated_at) = 0;
  virtual errs::Status PutSearchProvider(const ctx::Context& c, const domain::SearchProvider& provider) = 0;
  // Leaves the update time alone.
  virtual errs::Status SetSearchProviderLastCheck(const ctx::Context& c, std::string_view provider_id,
                                                  const domain::SearchProviderCheck& check) = 0;
};

// ---- model prices and recommendations

// The stored price document: its bytes and entity tag.
struct ModelPriceCatalogArtifact {
  std::string Artifact;
  std::string ETag;
};

class ModelPriceStore {
  HALYX_STORE_INTERFACE(ModelPriceStore)
  virtual errs::Result<std::vector<domain::ModelPriceOverride>> ListModelPriceOverrides(const ctx::Context& c) = 0;
  // Nothing saved yet: an empty artifact and etag, no error.
  virtual errs::Result<ModelPriceCatalogArtifact> LoadModelPriceCatalog(const ctx::Context& c) = 0;
  // The whole set, in one transaction.
  virtual errs::Status ReplaceModelPriceOverrides(const ctx::Context& c,
                                                  const std::vector<domain::ModelPriceOverride>& overrides) = 0;
  virtual errs::Status SaveModelPriceCatalog(const ctx::Context& c, std::string_view artifact,
                                             std::string_view etag) = 0;
};

class ModelRecommendationStore {
  HALYX_STORE_INTERFACE(ModelRecommendationStore)
  virtual errs::Result<std::vector<domain::ModelRecommendation>> ListModelRecommendations(const ctx::Context& c) = 0;
  // The first recommendation of a model stays.
  virtual errs::Status PutModelRecommendation(const ctx::Context& c,
                                              const domain::ModelRecommendation& recommendation) = 0;
};

// ---- route import plans

class RouteImportPlanWriter {
  HALYX_STORE_INTERFACE(RouteImportPlanWriter)
  virtual errs::Status DeleteRouteImportPlan(const ctx::Context& c, std::string_view slug) = 0;
  // The plan's bytes are kept as given; the route pack must exist.
  virtual errs::Status PutRouteImportPlan(const ctx::Context& c, std::string_view slug, std::string_view plan) = 0;
};

class RouteImportPlanStore : public virtual RouteImportPlanWriter {
  HALYX_STORE_INTERFACE(RouteImportPlanStore)
  virtual errs::Result<std::optional<std::string>> FindRouteImportPlan(const ctx::Context& c,
                                                                       std::string_view slug) = 0;
};

// ---- benchmark sharing

class BenchmarkSubmitterStore {
  HALYX_STORE_INTERFACE(BenchmarkSubmitterStore)
  // "s_" and 32 lower-case hex digits, made at first use and kept for good.
  virtual errs::Result<std::string> BenchmarkSubmitterID(const ctx::Context& c) = 0;
};

// ---- cluster profiles and benchmarks

inline const errs::Error& ErrClusterProfileConflict = errs::sentinel("cluster profile changed");
inline const errs::Error& ErrClusterBenchmarkCursor = errs::sentinel("invalid benchmark cursor");
inline const errs::Error& ErrClusterBenchmarkActive = errs::sentinel("benchmark is still active or needs restoration");

// A stored benchmark run with the setup to restore after it.
struct ClusterBenchmarkRecord {
  domain::ClusterBenchmarkRun Run;
  domain::ClusterBenchmarkSetup Restore;

  friend bool operator==(const ClusterBenchmarkRecord&, const ClusterBenchmarkRecord&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("run", &ClusterBenchmarkRecord::Run),
                           jsonx::field("restore", &ClusterBenchmarkRecord::Restore));
  }
};

struct ClusterBenchmarkQuery {
  // 0: 20; 1 to 100: that many; anything else is ErrClusterBenchmarkCursor.
  int64_t Limit = 0;
  // Empty: the newest run first.
  std::string Cursor;
  // Only runs under way or whose restore is pending or failed.
  bool ActiveOnly = false;
};

inline constexpr int64_t DefaultClusterBenchmarkPageLimit = 20;
inline constexpr int64_t MaxClusterBenchmarkPageLimit = 100;
inline constexpr size_t MaxClusterBenchmarkCursorLength = 1024;

class ClusterProfileStore {
  HALYX_STORE_INTERFACE(ClusterProfileStore)
  // Stores the profile when the stored version is expected (0: new); the
  // answer carries version expected + 1. Otherwise ErrClusterProfileConflict.
  virtual errs::Result<domain::ClusterProfile> SaveClusterProfile(const ctx::Context& c,
                                                                  const domain::ClusterProfile& profile,
                                                                  int64_t expected) = 0;
  virtual errs::Result<std::optional<domain::ClusterProfile>> FindClusterProfile(const ctx::Context& c,
                                                                                 std::string_view id) = 0;
  // By name, then id.
  virtual errs::Result<std::vector<domain::ClusterProfile>> ListClusterProfiles(const ctx::Context& c) = 0;
  virtual errs::Status DeleteClusterProfile(const ctx::Context& c, std::string_view id, int64_t expected) = 0;
};

class ClusterBenchmarkStore {
  HALYX_STORE_INTERFACE(ClusterBenchmarkStore)
  virtual errs::Status PutClusterBenchmark(const ctx::Context& c, const ClusterBenchmarkRecord& record) = 0;
  virtual errs::Result<std::optional<ClusterBenchmarkRecord>> FindClusterBenchmark(const ctx::Context& c,
                                                                                   std::string_view id) = 0;
  virtual errs::Result<domain::ClusterBenchmarkPage> ListClusterBenchmarks(const ctx::Context& c,
                                                                           const ClusterBenchmarkQuery& query) = 0;
  // Refused with ErrClusterBenchmarkActive while the run is active or its
  // restore is pending or failed.
  virtual errs::Status DeleteClusterBenchmark(const ctx::Context& c, std::string_view id) = 0;
};

// ---- Smart Route privacy locks

// A conversation locked to a private lane: digests only, never conversation
// keys or owners. Lengths count bytes: key 1..128, owner up to 128, pack slug
// and route id up to 256; the expiry must be set.
struct SmartRoutePrivacyLock {
  std::string KeyDigest;
  std::string PackSlug;
  std::string OwnerDigest;
  std::string RouteID;
  timex::Time ExpiresAt;

  friend bool operator==(const SmartRoutePrivacyLock&, const SmartRoutePrivacyLock&) = default;
};

inline const errs::Error& errInvalidSmartRoutePrivacyLock = errs::sentinel("smart route privacy lock is invalid");

class SmartRoutePrivacyLockStore {
  HALYX_STORE_INTERFACE(SmartRoutePrivacyLockStore)
  virtual errs::Status DeleteSmartRoutePrivacyLock(const ctx::Context& c, std::string_view key_digest) = 0;
  virtual errs::Status DeleteSmartRoutePrivacyLocksForPack(const ctx::Context& c, std::string_view pack_slug) = 0;
  // Deletes the locks expired at now, then lists the others (in no fixed order).
  virtual errs::Result<std::vector<SmartRoutePrivacyLock>> ListSmartRoutePrivacyLocks(const ctx::Context& c,
                                                                                      timex::Time now) = 0;
  // Inserts, or on an existing key replaces only its route id and expiry.
  virtual errs::Status PutSmartRoutePrivacyLock(const ctx::Context& c, const SmartRoutePrivacyLock& lock) = 0;
  // The 32 secret bytes of the digests; the first ever created stays.
  virtual errs::Result<std::string> SmartRoutePrivacyLockSecret(const ctx::Context& c) = 0;
};

// ---- model capability checks

class ModelCapabilityCheckStore {
  HALYX_STORE_INTERFACE(ModelCapabilityCheckStore)
  // Unparsable stored time text reads as the zero time.
  virtual errs::Result<std::optional<domain::ModelCapabilityCheck>> ModelCapabilityCheck(const ctx::Context& c,
                                                                                         std::string_view model_id) = 0;
  virtual errs::Status PutModelCapabilityCheck(const ctx::Context& c, const domain::ModelCapabilityCheck& check) = 0;
};

// ---- image gallery

class ImageGalleryStore {
  HALYX_STORE_INTERFACE(ImageGalleryStore)
  virtual errs::Status InsertImageGalleryItem(const ctx::Context& c, const domain::ImageGalleryItem& item) = 0;
  virtual errs::Result<std::optional<domain::ImageGalleryItem>> FindImageGalleryItem(const ctx::Context& c,
                                                                                     std::string_view id) = 0;
  virtual errs::Result<domain::ImageGalleryPage> ListImageGalleryItems(const ctx::Context& c,
                                                                       const domain::ImageGalleryQuery& query) = 0;
  virtual errs::Result<bool> DeleteImageGalleryItem(const ctx::Context& c, std::string_view id) = 0;
};

// ---- inference nodes

class InferenceNodeReader {
  HALYX_STORE_INTERFACE(InferenceNodeReader)
  virtual errs::Result<std::optional<domain::InferenceNode>> FindInferenceNode(const ctx::Context& c,
                                                                               std::string_view node_id) = 0;
  virtual errs::Result<std::optional<domain::InferenceNode>> FindInferenceNodeByInstallationID(
      const ctx::Context& c, std::string_view installation_id) = 0;
  // By name, then id.
  virtual errs::Result<std::vector<domain::InferenceNode>> ListInferenceNodes(const ctx::Context& c) = 0;
};

class InferenceNodeWriter {
  HALYX_STORE_INTERFACE(InferenceNodeWriter)
  virtual errs::Status DeleteInferenceNode(const ctx::Context& c, std::string_view node_id) = 0;
  // Keeps the first creation time of the id.
  virtual errs::Status PutInferenceNode(const ctx::Context& c, const domain::InferenceNode& node) = 0;
};

class InferenceNodeStore : public virtual InferenceNodeReader, public virtual InferenceNodeWriter {
  HALYX_STORE_INTERFACE(InferenceNodeStore)
};

// ---- create-only writes
//
// Each inserts the record only when none holds its keys; (false, no error)
// when one does. On the store a create raises the catalog version; on the
// audited transaction's writer it marks the catalogue changed.

class ImportDependencyCreator {
  HALYX_STORE_INTERFACE(ImportDependencyCreator)
  // The pool with its targets; a failing target discards the pool.
  virtual errs::Result<bool> CreateInferencePool(const ctx::Context& c, const domain::InferencePool& pool) = 0;
  // Also refused (created = false) when a preset's name equals this one's
  // after trimming spaces and lower-casing ASCII letters.
  virtual errs::Result<bool> CreatePreset(const ctx::Context& c, const domain::Preset& preset) = 0;
};

class RoutePackCreator {
  HALYX_STORE_INTERFACE(RoutePackCreator)
  virtual errs::Result<bool> CreateRoutePack(const ctx::Context& c, const domain::RoutePack& pack) = 0;
};

#undef HALYX_STORE_INTERFACE

}  // namespace halyx::store
