// Copying an installed runtime archive from another service on the local
// network. The holder mints an offer for a retained archive and hands out a
// grant (a random bearer credential); the copier presents the grant to fetch
// the plan and then the archive. Offers live in memory for a limited time and
// are keyed by the SHA-256 of their grant; the grant itself is never kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::runtimecopy {

inline constexpr std::string_view PlanObject = "quav.halyx.runtime_copy_plan";
inline constexpr std::string_view GrantPrefix = "quav_halyx_rcg_";
inline constexpr size_t grantBytes = 32;
inline constexpr size_t maxOffers = 64;

inline const errs::Error& ErrOfferInvalid = errs::sentinel("runtime copy grant is invalid or expired");

// The description of one runtime archive.
struct Plan {
  std::string Object;
  std::string RuntimeID;
  std::string RuntimeVersion;
  std::string OS;
  std::string Arch;
  std::string Backend;
  std::string ArchiveFormat;
  std::string SHA256;
  int64_t SizeBytes = 0;

  errs::Status Validate() const;

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &Plan::Object), jsonx::field("runtimeId", &Plan::RuntimeID),
                           jsonx::field("runtimeVersion", &Plan::RuntimeVersion), jsonx::field("os", &Plan::OS),
                           jsonx::field("arch", &Plan::Arch), jsonx::field("backend", &Plan::Backend),
                           jsonx::field("archiveFormat", &Plan::ArchiveFormat), jsonx::field("sha256", &Plan::SHA256),
                           jsonx::field("sizeBytes", &Plan::SizeBytes));
  }
};

// Where a copying service fetches from.
struct Source {
  std::vector<std::string> BaseURLs;
  std::string Grant;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("baseUrls", &Source::BaseURLs), jsonx::field("grant", &Source::Grant));
  }
};

// The archive on this machine. The artifact route serves it only while its size
// still equals the plan's and its modification time is unchanged.
struct LocalArtifact {
  std::string Path;
  timex::Time ModTime;
};

struct Offer {
  runtimecopy::Plan Plan;
  LocalArtifact Artifact;
  timex::Time ExpiresAt;

 private:
  friend class Offers;
  timex::Time usedAt;
};

// The table of live offers.
class Offers {
 public:
  Offers(timex::Duration ttl, std::shared_ptr<timex::Clock> clock);

  // A new grant for the plan and artifact, and its expiry.
  errs::Result<std::pair<std::string, timex::Time>> Mint(const Plan& plan, const LocalArtifact& artifact);
  // The offer of a grant; lookups do not consume it or extend its life.
  errs::Result<Offer> Lookup(std::string_view grant);

  size_t size();

 private:
  void prune_locked(timex::Time now);

  std::mutex mu_;
  timex::Duration ttl_;
  std::shared_ptr<timex::Clock> clock_;
  std::map<std::string, Offer> active_;
};

std::shared_ptr<Offers> NewOffers(timex::Duration ttl, std::shared_ptr<timex::Clock> clock = nullptr);

// Accepts only an http(s) origin whose host is a literal loopback, private,
// link-local or carrier-grade NAT address, with an empty or "/" path and no
// user information, query or fragment. Returns "scheme://host[:port]".
std::optional<std::string> CleanBaseURL(std::string_view raw);

}  // namespace halyx::runtimecopy
