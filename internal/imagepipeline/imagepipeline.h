// The image-generation bundles the local image engine can serve: a fixed
// table of pinned model files, where they live in the model cache, whether a
// bundle is present (metadata only) or intact (every byte hashed through
// handles confined to its folder), the engine's start arguments and the
// limits of a local image request. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/capabilities.h"
#include "internal/errs/errs.h"
#include "internal/fileio/rooted_dir.h"

namespace halyx::imagepipeline {

inline constexpr std::string_view ServiceID = "images";

inline constexpr int MinDimension = 256;
inline constexpr int MaxDimension = 2048;
inline constexpr int DimensionStep = 32;
inline constexpr int MaxSteps = 100;
inline constexpr int MaxGuidance = 30;
inline constexpr int MaxImages = 4;
inline constexpr int MinimumMacOS = 26;

// Read buffer of a full verification.
inline constexpr size_t verifyBufferBytes = size_t{1} << 20;

struct Artifact {
  std::string Slot;
  std::string Repository;
  std::string Revision;
  std::string File;
  // Lower-case hex; a value that is not a real digest fails verification.
  std::string SHA256;
  int64_t Size = 0;

  // The folder of the slot inside the bundle folder.
  std::string Category() const;
  // Category, "/", and the file's last element.
  std::string RelativePath() const;
};

struct Bundle {
  std::string ID;
  std::string Directory;
  std::string Name;
  std::string Recipe;
  std::string License;
  std::string LicenseURL;
  bool Restricted = false;
  std::vector<Artifact> Artifacts;
  int DefaultSteps = 0;
  // Empty when the bundle has a fixed step count.
  std::map<std::string, int> QualitySteps;
  std::vector<double> Sigmas;
  int MaxReferenceImages = 0;

  // The bundle folder, or "" when cache is empty.
  std::string Path(std::string_view cache) const;
  // Every file present as a regular file of its exact size, with no link on
  // the way; metadata only.
  bool Available(std::string_view cache) const;
  // Size and SHA-256 of every file, read through rooted handles.
  errs::Status VerifyManaged(const ctx::Context& c, std::string_view cache) const;
  int64_t DownloadBytes() const;
  std::vector<std::string> SupportedParameters() const;
  domain::ImageModelBundle Summary(bool is_default) const;
};

// ---- the table's configuration

// The Hub's web address, which the licence page paths belong to.
extern std::string hubBaseURL;
// The account that publishes the two Klein GGUF repositories.
extern std::string kleinPublisher;
// The table in its fixed order, the default bundle first. Replaceable as a
// whole (tests put small artifacts in its place).
extern std::function<std::vector<Bundle>()> bundleTable;
// The built-in table.
std::vector<Bundle> builtinBundles();

// ---- operations

std::vector<Bundle> Bundles();
// Exact comparison of ids.
std::optional<Bundle> Find(std::string_view id);
Bundle Default();
std::string Root(std::string_view cache);
// The images root exists as a real directory (not a link).
bool ManagedRoot(std::string_view cache);
std::vector<Bundle> AvailableBundles(std::string_view cache);
// A rooted handle on the images root, checked to be the folder whose status
// was taken before opening it.
errs::Result<fileio::RootedDir> OpenManagedRoot(std::string_view cache);
errs::Status VerifyInstalled(const ctx::Context& c, std::string_view cache);
errs::Result<std::vector<std::string>> StartArgs(std::string_view cache, std::string_view host, std::string_view port);
bool SupportsHost(std::string_view os, std::string_view arch, std::string_view version);
// The macOS product version; "" elsewhere, so local images are unsupported.
std::string HostOSVersion();

std::map<std::string, int64_t> Limits();
std::vector<std::string> RequestFields();

}  // namespace halyx::imagepipeline
