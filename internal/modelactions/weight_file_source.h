// The read-only view of this machine's MLX cache that cluster members serve
// weight files from: which models it holds (completely or in part) and the
// weight files it may hand out. It never writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::modelactions {

class LocalActionExecutor;

inline const errs::Error& ErrWeightFileUnknown = errs::sentinel("weight file is unknown on this machine");
inline const errs::Error& ErrWeightFileNotComplete = errs::sentinel("weight file is not complete yet");

// One MLX model of the cache as the cluster controller counts on it.
struct ClusterCachedModel {
  std::string Repository;
  // The snapshot commit.
  std::string Revision;
  bool Complete = false;
  // Snapshot-relative paths of the weight files present, sorted.
  std::vector<std::string> Files;
  int64_t SizeBytes = 0;
  friend bool operator==(const ClusterCachedModel&, const ClusterCachedModel&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = ClusterCachedModel;
    return std::make_tuple(field("repository", &M::Repository), field("revision", &M::Revision),
                           field("complete", &M::Complete), field("files", &M::Files),
                           field("sizeBytes", &M::SizeBytes));
  }
};

// An open weight file; the holder closes it.
struct OpenedWeightFile {
  int fd = -1;
  int64_t size = 0;
};

class WeightFileSource {
 public:
  explicit WeightFileSource(std::string model_cache_dir);

  // Every model the manifests and partial-cache records vouch for, by
  // repository then revision; an unconfigured or missing cache is empty.
  errs::Result<std::vector<ClusterCachedModel>> CachedModels(const ctx::Context& c) const;
  // A weight file this machine may serve: ErrWeightFileUnknown for a bad
  // request or a file not on disk, ErrWeightFileNotComplete for one not
  // finished here yet.
  errs::Result<OpenedWeightFile> Open(std::string_view repository, std::string_view commit,
                                      std::string_view file) const;

 private:
  bool complete(std::string_view repository, std::string_view commit, std::string_view file) const;
  std::shared_ptr<LocalActionExecutor> executor_;
};

}  // namespace halyx::modelactions
