// Recent values of named metric series, kept in memory twice: one sample per
// second for the last hour and one peak sample per minute for the last seven
// days. Nothing is persisted; the history starts empty at every start.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/timex/timex.h"

namespace halyx::metrichistory {

inline constexpr std::chrono::seconds fineInterval{1};
inline constexpr std::chrono::hours fineRetention{1};
inline constexpr std::chrono::seconds coarseInterval{60};
inline constexpr std::chrono::hours coarseRetention{24 * 7};

struct Sample {
  timex::Time At;
  std::vector<double> Values;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// "second" or "minute".
using Resolution = std::string;
inline constexpr std::string_view ResolutionSecond = "second";
inline constexpr std::string_view ResolutionMinute = "minute";
// 60 s for "minute", 1 s for anything else.
std::chrono::seconds Interval(std::string_view resolution);

// Samples oldest first with strictly increasing times, bounded by time: a
// sample more than one retention older than the newest is dropped.
class ring {
 public:
  explicit ring(std::chrono::nanoseconds retention);
  void append(Sample s);
  // Copies of the samples with from <= time <= until, oldest first.
  std::vector<Sample> rangeBetween(timex::Time from, timex::Time until) const;
  const std::deque<Sample>& samples() const { return samples_; }

 private:
  std::chrono::nanoseconds retention_;
  std::deque<Sample> samples_;
};

// All series behind one mutex; series are created on their first sample and
// never deleted.
class Recorder {
 public:
  // Adds one sample; an empty name or value list is ignored, and so is a time
  // that is not after the series' newest sample.
  void Record(std::string_view name, timex::Time at, const std::vector<double>& values);
  // The samples of the window and their resolution: minute peaks (the open
  // minute last) for a window longer than one hour, seconds otherwise.
  std::pair<std::vector<Sample>, Resolution> Range(std::string_view name, timex::Time from, timex::Time until) const;
  // The recorded series, in no fixed order.
  std::vector<std::string> Names() const;

 private:
  struct series {
    ring fine{fineRetention};
    ring coarse{coarseRetention};
    timex::Time bucketStart;
    std::vector<double> bucketPeak;
  };
  mutable std::mutex mu_;
  std::map<std::string, series, std::less<>> series_;
};

}  // namespace halyx::metrichistory
