// Test support: things that happened on other tasks, waited for by the test
// with a bound instead of a sleep. Shared by the tests of the download turns
// here and of the runner that takes them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace halyx::hubdownload::test_support {

class Events {
 public:
  static constexpr auto kWait = std::chrono::seconds(10);

  void add(const std::string& e) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(e);
    }
    cv_.notify_all();
  }
  // False when e did not happen within kWait.
  bool wait_for(const std::string& e) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return std::find(seen_.begin(), seen_.end(), e) != seen_.end(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

}  // namespace halyx::hubdownload::test_support
