// Opt-in samples of Smart Route traffic for tuning: per route pack, a
// bounded random sample (reservoir sampling) of the routeable texts of recent
// requests, kept in memory for a week at most; and the grouping of texts no
// lane took into suggested new lanes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/timex/timex.h"

namespace halyx::routesample {

inline constexpr int defaultCapacity = 200;
inline constexpr std::chrono::hours defaultRetention{7 * 24};
inline constexpr size_t maxSampleBytes = 4096;

struct Options {
  int Capacity = 0;
  timex::Duration Retention{0};
  std::shared_ptr<timex::Clock> Now;
  // A uniform draw in [0, n); default: a generator seeded with the time.
  std::function<uint64_t(uint64_t n)> Rand;
};

struct Sample {
  timex::Time At;
  std::string Text;
};

class Reservoir {
 public:
  static std::shared_ptr<Reservoir> New(Options options = {});

  int Capacity() const { return capacity_; }
  timex::Duration Retention() const { return retention_; }
  // On keeps an existing entry's samples; off drops them. An empty slug does nothing.
  void SetEnabled(std::string_view slug, bool on);
  // Exactly the packs mapped to on sample afterwards; the others lose their samples.
  void Sync(const std::map<std::string, bool>& packs);
  bool Enabled(std::string_view slug);
  // Offers one text of a sampling pack (cut to 4096 bytes on a character boundary).
  void Observe(std::string_view slug, std::string_view text);
  // The samples in slot order, after expiry.
  std::vector<Sample> Samples(std::string_view slug);
  int64_t Count(std::string_view slug);

 private:
  explicit Reservoir(Options options);
  struct packSamples {
    int64_t seen = 0;
    std::vector<Sample> samples;
  };
  void expireLocked(packSamples& p, timex::Time now);

  std::mutex mu_;
  std::map<std::string, packSamples, std::less<>> packs_;
  int capacity_;
  timex::Duration retention_;
  std::shared_ptr<timex::Clock> now_;
  std::function<uint64_t(uint64_t)> rand_;
};

// The text cut to at most max bytes, at a UTF-8 character boundary.
std::string_view cutAtCharacter(std::string_view text, size_t max);

// The distinct content words of a text: lower-cased runs of 3 to 24
// letters that are not stop words.
std::set<std::string> ContentWords(std::string_view text);

struct Group {
  int64_t Count = 0;
  std::vector<std::string> Terms;
};
// Up to three groups of the texts that share a distinctive word, each with up
// to five terms; words of the lanes never seed a group nor describe one.
std::vector<Group> Groups(const std::vector<std::string>& texts, const std::vector<std::string>& corpus,
                          const std::set<std::string>& lane_vocabulary);

}  // namespace halyx::routesample
