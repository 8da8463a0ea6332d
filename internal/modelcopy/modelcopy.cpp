#include "internal/modelcopy/modelcopy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base64/base64.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"

namespace halyx::modelcopy {

namespace {

bool is_lower_hex(std::string_view value, size_t length) {
  return value.size() == length && std::all_of(value.begin(), value.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The IPv4 address of a literal IPv4 or IPv4-mapped IPv6 host.
std::optional<uint32_t> ipv4_of(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t addr = 0;
    std::memcpy(&addr, &v6.s6_addr[12], 4);
    return ntohl(addr);
  }
  return std::nullopt;
}

}  // namespace

bool CleanRelativePath(std::string_view p) {
  if (p.empty() || p.size() > 1024 || p.front() == '/') return false;
  if (p.find_first_of(std::string_view("\\\0\r\n\t", 5)) != std::string_view::npos) return false;
  // With no empty, "." or ".." segment, lexical cleaning leaves the path as it is.
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (first && seg.find(':') != std::string_view::npos) return false;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

bool validDigest(std::string_view digest) {
  if (digest.starts_with("sha256:")) return is_lower_hex(digest.substr(7), 64);
  if (digest.starts_with("git-sha1:")) return is_lower_hex(digest.substr(9), 40);
  return false;
}

std::optional<std::string_view> RootForKind(std::string_view kind) {
  if (kind == "mlx") return RootMLXHub;
  if (kind == "ollama") return RootOllama;
  if (kind == "llamacpp") return RootLlamaCpp;
  return std::nullopt;
}

errs::Status Plan::Validate() const {
  auto invalid = [] { return errs::fail(ErrInvalidPlan); };
  if (Object != PlanObject || trim(Model).empty()) return invalid();
  if (Files.empty() || Files.size() > MaxPlanFiles) return invalid();
  auto root = RootForKind(ServiceKind);
  if (!root) return invalid();
  if ((ServiceKind == "mlx") != MLX.has_value()) return invalid();
  std::set<std::string_view> seen;
  int64_t total = 0;
  for (const auto& f : Files) {
    if (f.Root != *root || !CleanRelativePath(f.Path) || f.SizeBytes < 0) return invalid();
    if (!f.Digest.empty() && !validDigest(f.Digest)) return invalid();
    if (!seen.insert(f.Path).second) return invalid();
    if (f.SizeBytes > maxPlanBytes - total) return invalid();
    total += f.SizeBytes;
  }
  if (TotalBytes != total) return invalid();
  return {};
}

errs::Error RefuseProblem(Problem problem) {
  std::string message = problem.Message;
  return errs::typed(std::move(message), std::move(problem));
}

errs::Error Refuse(std::string reason, std::string message) {
  return RefuseProblem(Problem{.Reason = std::move(reason), .Message = std::move(message)});
}

const Problem* problem_of(const errs::Error& err) { return errs::as<Problem>(err); }

std::string grantHash(std::string_view grant) { return hashing::sha256_hex(grant); }

Offers::Offers(timex::Duration ttl, std::shared_ptr<timex::Clock> clock, RandomReader rand_read, size_t max)
    : ttl_(ttl),
      max_(std::max<size_t>(max, 1)),
      clock_(clock ? std::move(clock) : timex::system_clock()),
      rand_read_(rand_read ? std::move(rand_read) : RandomReader(entropy::read)) {}

errs::Result<Minted> Offers::Mint(const Plan& plan, std::map<std::string, LocalFile> files) {
  if (auto st = plan.Validate(); !st) return errs::fail(st.error());
  for (const auto& f : plan.Files) {
    if (!files.contains(f.Path)) return errs::fail(ErrInvalidPlan);
  }
  std::array<unsigned char, grantRandomBytes> raw{};
  if (!rand_read_(raw.data(), raw.size())) return errs::fail(errs::New("read random bytes for a model copy grant"));
  std::string grant(GrantPrefix);
  grant += base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                          base64::Form::RawURL);
  std::lock_guard lock(mu_);
  pruneLocked();
  while (active_.size() >= max_) evictLeastRecentlyUsedLocked();
  const timex::Time now = clock_->now();
  Offer offer{.Plan = plan, .ExpiresAt = now + ttl_, .Files = std::move(files), .usedAt = now};
  const timex::Time expires = offer.ExpiresAt;
  active_[grantHash(grant)] = std::move(offer);
  return Minted{std::move(grant), expires};
}

errs::Result<Offer> Offers::Lookup(std::string_view grant) {
  if (grant.empty()) return errs::fail(ErrOfferInvalid);
  const std::string hash = grantHash(grant);
  std::lock_guard lock(mu_);
  pruneLocked();
  auto it = active_.find(hash);
  if (it == active_.end()) return errs::fail(ErrOfferInvalid);
  it->second.usedAt = clock_->now();
  return it->second;
}

void Offers::pruneLocked() {
  const timex::Time now = clock_->now();
  std::erase_if(active_, [&](const auto& kv) { return !(kv.second.ExpiresAt > now); });
}

void Offers::evictLeastRecentlyUsedLocked() {
  auto oldest = active_.end();
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (oldest == active_.end() || it->second.usedAt < oldest->second.usedAt) oldest = it;
  }
  if (oldest != active_.end()) active_.erase(oldest);
}

bool IsTunnelHost(std::string_view host) {
  auto addr = ipv4_of(host);
  // 100.64.0.0/10
  return addr && (*addr & 0xFFC00000u) == 0x64400000u;
}

std::string RouteFor(std::string_view host) {
  if (IsTunnelHost(host)) return "tunnel";
  // This platform knows no Thunderbolt links, so no address is on one.
  return "network";
}

std::set<std::string> ThunderboltHosts() { return {}; }

}  // namespace halyx::modelcopy
