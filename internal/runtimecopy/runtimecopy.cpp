#include "internal/runtimecopy/runtimecopy.h"


#include <boost/url/parse.hpp>

#include "internal/base64/base64.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"
#include "internal/netutil/netutil.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::runtimecopy {

namespace {

bool clean_token(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (textfmt::trim_space(s).size() != s.size()) return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0' || c == '\r' || c == '\n' || c == '\t') return false;
  return true;
}

}  // namespace

errs::Status Plan::Validate() const {
  for (const std::string* t : {&RuntimeID, &RuntimeVersion, &OS, &Arch, &Backend, &ArchiveFormat})
    if (!clean_token(*t)) return errs::fail("runtime copy plan contains an invalid token");
  if (Object != PlanObject || SizeBytes <= 0 || SHA256.size() != 64) return errs::fail("runtime copy plan is invalid");
  for (char c : SHA256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return errs::fail("runtime copy plan digest is invalid");
  return {};
}

Offers::Offers(timex::Duration ttl, std::shared_ptr<timex::Clock> clock)
    : ttl_(ttl), clock_(clock ? std::move(clock) : timex::system_clock()) {}

std::shared_ptr<Offers> NewOffers(timex::Duration ttl, std::shared_ptr<timex::Clock> clock) {
  return std::make_shared<Offers>(ttl, std::move(clock));
}

void Offers::prune_locked(timex::Time now) {
  for (auto it = active_.begin(); it != active_.end();) {
    if (!it->second.ExpiresAt.after(now))
      it = active_.erase(it);
    else
      ++it;
  }
}

errs::Result<std::pair<std::string, timex::Time>> Offers::Mint(const Plan& plan, const LocalArtifact& artifact) {
  if (!plan.Validate() || textfmt::trim_space(artifact.Path).empty()) return errs::fail("runtime copy offer is invalid");
  std::string raw(grantBytes, '\0');
  if (!entropy::read(reinterpret_cast<unsigned char*>(raw.data()), raw.size()))
    return errs::fail("read random bytes: random source failed");
  std::string grant = std::string(GrantPrefix) + base64::encode(raw, base64::Form::RawURL);

  std::lock_guard lock(mu_);
  prune_locked(clock_->now());
  while (active_.size() >= maxOffers) {
    auto oldest = active_.begin();
    for (auto it = active_.begin(); it != active_.end(); ++it)
      if (it->second.usedAt.before(oldest->second.usedAt)) oldest = it;
    active_.erase(oldest);
  }
  timex::Time now = clock_->now();
  Offer offer;
  offer.Plan = plan;
  offer.Artifact = artifact;
  offer.ExpiresAt = now.add(ttl_);
  offer.usedAt = now;
  active_[hashing::sha256_hex(grant)] = std::move(offer);
  return std::make_pair(std::move(grant), now.add(ttl_));
}

errs::Result<Offer> Offers::Lookup(std::string_view grant) {
  std::lock_guard lock(mu_);
  prune_locked(clock_->now());
  auto it = active_.find(hashing::sha256_hex(textfmt::trim_space(grant)));
  if (it == active_.end()) return errs::fail(ErrOfferInvalid);
  it->second.usedAt = clock_->now();
  return it->second;
}

size_t Offers::size() {
  std::lock_guard lock(mu_);
  return active_.size();
}

std::optional<std::string> CleanBaseURL(std::string_view raw) {
  auto u = boost::urls::parse_absolute_uri(textfmt::trim_space(raw));
  if (!u) return std::nullopt;
  std::string scheme = textfmt::ascii_lower(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u->has_authority() || u->encoded_host().empty() || u->has_userinfo() || u->has_query() || u->has_fragment())
    return std::nullopt;
  std::string_view path = u->encoded_path();
  if (!path.empty() && path != "/") return std::nullopt;

  std::optional<netutil::IP> ip;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      ip = netutil::IP::parse(u->host_ipv4_address().to_string());
      break;
    case boost::urls::host_type::ipv6:
      ip = netutil::IP::parse(u->host_ipv6_address().to_string());
      break;
    default:
      return std::nullopt;  // names are refused, even ones that resolve privately
  }
  if (!ip) return std::nullopt;
  static const auto cgnat = *netutil::IP::parse("100.64.0.0");
  bool allowed = ip->is_loopback() || ip->is_private() || ip->is_link_local_unicast() ||
                 (ip->is_v4() && ip->in_prefix(cgnat, 10));
  if (!allowed) return std::nullopt;
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

}  // namespace halyx::runtimecopy
