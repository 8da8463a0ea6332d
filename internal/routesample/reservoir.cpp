#include "internal/routesample/reservoir.h"

#include <algorithm>

namespace halyx::routesample {

std::string_view cutAtCharacter(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::shared_ptr<Reservoir> Reservoir::New(Options options) {
  return std::shared_ptr<Reservoir>(new Reservoir(std::move(options)));
}

Reservoir::Reservoir(Options options)
    : capacity_(options.Capacity > 0 ? options.Capacity : defaultCapacity),
      retention_(options.Retention.count() > 0 ? options.Retention : timex::Duration(defaultRetention)),
      now_(options.Now ? std::move(options.Now) : timex::system_clock()),
      rand_(std::move(options.Rand)) {
  if (!rand_) {
    auto gen = std::make_shared<std::mt19937_64>(static_cast<uint64_t>(timex::now().unix_nano()));
    rand_ = [gen](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(*gen); };
  }
}

void Reservoir::SetEnabled(std::string_view slug, bool on) {
  if (slug.empty()) return;
  std::lock_guard lock(mu_);
  if (on) {
    packs_.try_emplace(std::string(slug));
  } else if (auto it = packs_.find(slug); it != packs_.end()) {
    packs_.erase(it);
  }
}

void Reservoir::Sync(const std::map<std::string, bool>& packs) {
  std::lock_guard lock(mu_);
  std::erase_if(packs_, [&](const auto& kv) {
    auto it = packs.find(kv.first);
    return it == packs.end() || !it->second;
  });
  for (const auto& [slug, on] : packs) {
    if (on && !slug.empty()) packs_.try_emplace(slug);
  }
}

bool Reservoir::Enabled(std::string_view slug) {
  std::lock_guard lock(mu_);
  return packs_.contains(slug);
}

void Reservoir::expireLocked(packSamples& p, timex::Time now) {
  timex::Time cutoff = now - retention_;
  size_t before = p.samples.size();
  std::erase_if(p.samples, [&](const Sample& s) { return !(s.At > cutoff); });
  if (p.samples.size() != before) p.seen = static_cast<int64_t>(p.samples.size());
}

void Reservoir::Observe(std::string_view slug, std::string_view text) {
  if (slug.empty() || text.empty()) return;
  text = cutAtCharacter(text, maxSampleBytes);
  std::lock_guard lock(mu_);
  auto it = packs_.find(slug);
  if (it == packs_.end()) return;
  packSamples& p = it->second;
  timex::Time now = now_->now();
  expireLocked(p, now);
  ++p.seen;
  if (p.samples.size() < static_cast<size_t>(capacity_)) {
    p.samples.push_back({now, std::string(text)});
    return;
  }
  uint64_t j = rand_(static_cast<uint64_t>(p.seen));
  if (j < static_cast<uint64_t>(capacity_)) p.samples[j] = {now, std::string(text)};
}

std::vector<Sample> Reservoir::Samples(std::string_view slug) {
  std::lock_guard lock(mu_);
  auto it = packs_.find(slug);
  if (it == packs_.end()) return {};
  expireLocked(it->second, now_->now());
  return it->second.samples;
}

int64_t Reservoir::Count(std::string_view slug) {
  std::lock_guard lock(mu_);
  auto it = packs_.find(slug);
  if (it == packs_.end()) return 0;
  expireLocked(it->second, now_->now());
  return static_cast<int64_t>(it->second.samples.size());
}

}  // namespace halyx::routesample
