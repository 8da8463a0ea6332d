// What both machines of a model copy share: the copy plan the source lists a
// model's files in and the target follows, the refusal either side answers
// with, the source's registry of offers (a grant per plan, kept only as its
// hash and only in memory), and the kind of route an address is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::modelcopy {

inline constexpr std::string_view PlanObject = "quav.halyx.model_copy_plan";
inline constexpr std::string_view GrantPrefix = "quav_halyx_mcg_";
inline constexpr size_t grantRandomBytes = 32;
inline constexpr timex::Duration DefaultOfferTTL = std::chrono::hours(24);
inline constexpr size_t maxActiveOffers = 64;
inline constexpr size_t MaxPlanFiles = 16384;
// The most a plan may move, so sums of sizes never overflow.
inline constexpr int64_t maxPlanBytes = int64_t{1} << 62;

inline const errs::Error& ErrInvalidPlan = errs::sentinel("model copy plan is invalid");
inline const errs::Error& ErrOfferInvalid = errs::sentinel("model copy grant is invalid or expired");

// Roots of plan files, one per plan kind.
inline constexpr std::string_view RootMLXHub = "mlx_hub";
inline constexpr std::string_view RootOllama = "ollama";
inline constexpr std::string_view RootLlamaCpp = "llamacpp";

struct File {
  std::string Root;
  std::string Path;
  int64_t SizeBytes = 0;
  std::string Digest;
  friend bool operator==(const File&, const File&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("root", &File::Root), field("path", &File::Path),
                           field("sizeBytes", &File::SizeBytes), field("digest", &File::Digest, omitempty));
  }
};

struct SourceFile {
  std::string Path;
  std::string Digest;
  friend bool operator==(const SourceFile&, const SourceFile&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("path", &SourceFile::Path), jsonx::field("digest", &SourceFile::Digest));
  }
};

struct MLXSnapshot {
  std::string Repository;
  std::string Revision;
  std::string Commit;
  std::string RuntimeName;
  std::string License;
  bool LicenseVerified = false;
  std::vector<SourceFile> SourceFiles;
  friend bool operator==(const MLXSnapshot&, const MLXSnapshot&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("repository", &MLXSnapshot::Repository),
                           field("revision", &MLXSnapshot::Revision, omitempty),
                           field("commit", &MLXSnapshot::Commit),
                           field("runtimeName", &MLXSnapshot::RuntimeName, omitempty),
                           field("license", &MLXSnapshot::License, omitempty),
                           field("licenseVerified", &MLXSnapshot::LicenseVerified, omitempty),
                           field("sourceFiles", &MLXSnapshot::SourceFiles, omitempty));
  }
};

struct Plan {
  std::string Object;
  std::string ServiceKind;
  std::string Model;
  std::string ModelID;
  std::string Name;
  std::vector<File> Files;
  int64_t TotalBytes = 0;
  boost::json::object Metadata;
  std::optional<MLXSnapshot> MLX;
  friend bool operator==(const Plan&, const Plan&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("object", &Plan::Object), field("serviceKind", &Plan::ServiceKind),
                           field("model", &Plan::Model), field("modelId", &Plan::ModelID),
                           field("name", &Plan::Name, omitempty), field("files", &Plan::Files),
                           field("totalBytes", &Plan::TotalBytes), field("metadata", &Plan::Metadata, omitempty),
                           field("mlx", &Plan::MLX, omitempty));
  }

  // ErrInvalidPlan unless the plan is well formed (its shape only).
  errs::Status Validate() const;
};

// A clean relative path of 1 to 1024 bytes: "/"-separated, no empty, "." or
// ".." segment, no backslash or control character, no ":" in the first
// segment.
bool CleanRelativePath(std::string_view p);
// "sha256:" + 64 or "git-sha1:" + 40 lower-case hex digits.
bool validDigest(std::string_view digest);
std::optional<std::string_view> RootForKind(std::string_view kind);

// Why a copy cannot proceed; an error whose text is the message.
struct Problem {
  std::string Reason;
  std::string Message;
  int64_t RequiredBytes = 0;
  int64_t AvailableBytes = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    return std::make_tuple(field("reason", &Problem::Reason), field("message", &Problem::Message),
                           field("requiredBytes", &Problem::RequiredBytes, omitempty),
                           field("availableBytes", &Problem::AvailableBytes, omitempty));
  }
};
errs::Error Refuse(std::string reason, std::string message);
errs::Error RefuseProblem(Problem problem);
// The Problem in err's chain, if any.
const Problem* problem_of(const errs::Error& err);

// A file of the source machine behind a plan path; never sent.
struct LocalFile {
  std::string Path;
  int64_t SizeBytes = 0;
  timex::Time ModTime;
};

struct Offer {
  modelcopy::Plan Plan;
  timex::Time ExpiresAt;
  std::map<std::string, LocalFile> Files;
  timex::Time usedAt;
};

struct Minted {
  std::string Grant;
  timex::Time ExpiresAt;
};

// The source's live offers; safe from any number of request handlers.
class Offers {
 public:
  // Fills the buffer with random bytes; false on failure.
  using RandomReader = std::function<bool(unsigned char* out, size_t n)>;

  Offers(timex::Duration ttl, std::shared_ptr<timex::Clock> clock, RandomReader rand_read = {},
         size_t max = maxActiveOffers);

  // Files the plan under a new grant; the least recently used offer makes
  // room when the registry is full.
  errs::Result<Minted> Mint(const Plan& plan, std::map<std::string, LocalFile> files);
  // A copy of the grant's offer; ErrOfferInvalid when there is none.
  errs::Result<Offer> Lookup(std::string_view grant);

 private:
  void pruneLocked();
  void evictLeastRecentlyUsedLocked();

  std::mutex mu_;
  timex::Duration ttl_;
  size_t max_;
  std::shared_ptr<timex::Clock> clock_;
  RandomReader rand_read_;
  std::map<std::string, Offer> active_;
};

// The SHA-256 of the grant as 64 lower-case hex digits.
std::string grantHash(std::string_view grant);

// A literal IPv4 address (also in IPv4-mapped IPv6 form) in 100.64.0.0/10.
bool IsTunnelHost(std::string_view host);
// "tunnel", "thunderbolt" or "network".
std::string RouteFor(std::string_view host);
// The addresses of the machine's Thunderbolt networks; none on this platform.
std::set<std::string> ThunderboltHosts();

// ---- file digests

inline constexpr size_t copyDigestBlockBytes = size_t{4} << 20;

// The CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
uint32_t crc32c(uint32_t crc, std::string_view data);
// "crc32c:" and the file's CRC-32C as 8 lower-case hex digits; read in 4 MiB
// blocks, stopping with the context's error once it ends.
errs::Result<std::string> CopyFileDigest(const ctx::Context& c, const std::string& path);

}  // namespace halyx::modelcopy
