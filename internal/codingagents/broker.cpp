#include "internal/base64/base64.h"
#include "internal/codingagents/codingagents.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"

namespace halyx::codingagents {

namespace {

constexpr Definition definitions[] = {
    {"claude-code", "Claude Code", "anthropic.messages"},
    {"codex", "Codex CLI", "openai.responses"},
    {"codex-app", "Codex app", "openai.responses"},
};

}  // namespace

const Definition* Find(std::string_view agent) {
  for (const auto& d : definitions) {
    if (d.Agent == agent) return &d;
  }
  return nullptr;
}

std::string codeHash(std::string_view code) { return hashing::sha256_hex(code); }

Broker::Broker(BrokerOptions options)
    : ttl_(options.TTL.count() > 0 ? options.TTL : DefaultEnrollmentTTL),
      now_(options.Now ? std::move(options.Now) : [] { return timex::system_clock()->now(); }),
      randRead_(options.RandRead ? std::move(options.RandRead) : entropy::read) {}

errs::Result<Minted> Broker::Mint(const Enrollment& enrollment) {
  unsigned char random[enrollmentRandom];
  if (!randRead_(random, sizeof random)) return errs::fail("read enrollment code: random source failed");
  std::string code = std::string(codePrefix) +
                     base64::encode(std::string_view(reinterpret_cast<const char*>(random), sizeof random),
                                    base64::Form::RawURL);
  std::lock_guard lock(mu_);
  timex::Time now = now_();
  pruneLocked(now);
  if (active_.size() >= maxEnrollments) return errs::fail(ErrEnrollmentLimit);
  timex::Time expires = now + ttl_;
  active_.insert_or_assign(codeHash(code), pending{enrollment, expires});
  return Minted{std::move(code), expires};
}

errs::Result<Enrollment> Broker::Verify(std::string_view code) { return lookup(code, false); }
errs::Result<Enrollment> Broker::Consume(std::string_view code) { return lookup(code, true); }

size_t Broker::RevokeAll() {
  std::lock_guard lock(mu_);
  size_t n = active_.size();
  active_.clear();
  return n;
}

errs::Result<Enrollment> Broker::lookup(std::string_view code, bool consume) {
  if (code.empty()) return errs::fail(ErrEnrollmentInvalid);
  std::string hash = codeHash(code);
  std::lock_guard lock(mu_);
  timex::Time now = now_();
  pruneLocked(now);
  auto it = active_.find(hash);
  if (it == active_.end() || !(now < it->second.expiresAt)) return errs::fail(ErrEnrollmentInvalid);
  Enrollment out = it->second.enrollment;
  if (consume) active_.erase(it);
  return out;
}

void Broker::pruneLocked(timex::Time now) {
  std::erase_if(active_, [&](const auto& entry) { return !(now < entry.second.expiresAt); });
}

}  // namespace halyx::codingagents
