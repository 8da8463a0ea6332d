#include "internal/metrichistory/metrichistory.h"

#include <algorithm>

namespace halyx::metrichistory {

std::chrono::seconds Interval(std::string_view resolution) {
  return resolution == ResolutionMinute ? coarseInterval : fineInterval;
}

ring::ring(std::chrono::nanoseconds retention) : retention_(retention) {}

void ring::append(Sample s) {
  timex::Time oldest = s.At - retention_;
  samples_.push_back(std::move(s));
  while (!samples_.empty() && samples_.front().At.before(oldest)) samples_.pop_front();
}

std::vector<Sample> ring::rangeBetween(timex::Time from, timex::Time until) const {
  auto first = std::lower_bound(samples_.begin(), samples_.end(), from,
                                [](const Sample& s, timex::Time t) { return s.At.before(t); });
  std::vector<Sample> out;
  for (auto it = first; it != samples_.end() && !it->At.after(until); ++it) out.push_back(*it);
  return out;
}

void Recorder::Record(std::string_view name, timex::Time at, const std::vector<double>& values) {
  if (name.empty() || values.empty()) return;
  std::lock_guard lock(mu_);
  auto it = series_.find(name);
  if (it == series_.end()) it = series_.emplace(std::string(name), series{}).first;
  series& s = it->second;
  if (!s.fine.samples().empty() && !at.after(s.fine.samples().back().At)) return;
  s.fine.append(Sample{at, values});
  timex::Time minute = at.truncate(coarseInterval);
  if (!s.bucketStart.is_zero()) {
    if (minute.after(s.bucketStart)) {
      s.coarse.append(Sample{s.bucketStart, std::move(s.bucketPeak)});
      s.bucketStart = minute;
      s.bucketPeak = values;
    } else {
      for (size_t i = 0; i < values.size(); ++i) {
        if (i >= s.bucketPeak.size()) {
          s.bucketPeak.push_back(values[i]);
        } else if (values[i] > s.bucketPeak[i]) {
          s.bucketPeak[i] = values[i];
        }
      }
    }
    return;
  }
  s.bucketStart = minute;
  s.bucketPeak = values;
}

std::pair<std::vector<Sample>, Resolution> Recorder::Range(std::string_view name, timex::Time from,
                                                           timex::Time until) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(name);
  if (it == series_.end()) return {{}, std::string(ResolutionSecond)};
  const series& s = it->second;
  if (from.before(until - fineRetention)) {
    auto out = s.coarse.rangeBetween(from, until);
    if (!s.bucketStart.is_zero() && !s.bucketStart.before(from) && !s.bucketStart.after(until)) {
      out.push_back(Sample{s.bucketStart, s.bucketPeak});
    }
    return {std::move(out), std::string(ResolutionMinute)};
  }
  return {s.fine.rangeBetween(from, until), std::string(ResolutionSecond)};
}

std::vector<std::string> Recorder::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, s] : series_) out.push_back(name);
  return out;
}

}  // namespace halyx::metrichistory
