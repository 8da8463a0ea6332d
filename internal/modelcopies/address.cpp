// The target side of a model copy before any byte moves: which of the
// source's addresses to talk to (probed at once, the most preferred that
// answers wins) and the plan it serves. Nothing here writes to disk.
#include "internal/modelcopies/copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <boost/url/parse.hpp>

#include "internal/http/read.h"
#include "internal/hubdownload/download.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelcopies {

namespace copy_target_detail {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// The results of one probe pass; room for every probe, so no probe waits.
struct ProbeResults {
  struct Result {
    size_t index = 0;
    std::string body;
    int status = 0;
    bool failed = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result> arrived;
  bool done = false;
};

}  // namespace copy_target_detail

namespace ctd = copy_target_detail;

using hubdownload::BodyCloser;

errs::Error invalidCopyPlan() {
  return modelcopy::Refuse("invalid_plan", "Update Halyx on both machines, then try again.");
}

CopyRouteSettings& copyRouteSettings() {
  static CopyRouteSettings settings;
  return settings;
}

bool validCopyChecksum(std::string_view value) {
  return value.size() == 15 && value.starts_with("crc32c:") &&
         std::all_of(value.begin() + 7, value.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// ---- source addresses

std::optional<std::string> cleanCopyBaseURL(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(textfmt::trim_space(raw));
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  const std::string scheme = ctd::lower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
  if (u.encoded_host().empty()) return std::nullopt;
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return std::nullopt;
  return scheme + "://" + std::string(u.encoded_host_and_port());
}

std::vector<std::string> cleanCopyBaseURLs(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& raw : candidates) {
    auto clean = cleanCopyBaseURL(raw);
    if (!clean || std::find(out.begin(), out.end(), *clean) != out.end()) continue;
    out.push_back(std::move(*clean));
  }
  return out;
}

errs::Result<CopyJSONReply> getCopyJSON(httpclient::Doer& client, const ctx::Context& c, const std::string& endpoint,
                                        std::string_view grant) {
  httpclient::Request req;
  req.method = "GET";
  req.url = endpoint;
  req.header.set("Accept", "application/json");
  req.header.set("Authorization", "Bearer " + std::string(grant));
  auto response = client.Do(c, std::move(req));
  if (!response) return errs::fail(response.error());
  BodyCloser closer(*response);
  auto body = http::read_at_most(*response->body, maxCopyPlanBytes + 1);
  if (!body || body->size() > maxCopyPlanBytes) return errs::fail(errs::New("copy response could not be read"));
  return CopyJSONReply{std::move(*body), response->status};
}

BestCopyBase bestCopyBase(httpclient::Doer& client, const ctx::Context& c, std::string_view grant,
                          const std::vector<std::string>& bases, timex::Duration timeout) {
  BestCopyBase out;
  if (bases.empty()) return out;
  auto [probe_ctx, cancel] = ctx::with_timeout(c, timeout);
  auto results = std::make_shared<ctd::ProbeResults>();
  std::vector<std::jthread> probes;
  probes.reserve(bases.size());
  const std::string token(grant);
  for (size_t i = 0; i < bases.size(); ++i) {
    probes.emplace_back([&client, probe_ctx, results, token, i, url = bases[i] + "/v1/model-copies/offers/plan"] {
      ctd::ProbeResults::Result r{.index = i};
      auto reply = getCopyJSON(client, probe_ctx, url, token);
      if (reply) {
        r.body = std::move(reply->body);
        r.status = reply->status;
      } else {
        r.failed = true;
      }
      std::lock_guard lock(results->mu);
      results->arrived.push_back(std::move(r));
      results->cv.notify_all();
    });
  }
  // The probe context's end wakes the wait below.
  auto reg = probe_ctx.on_done([results] {
    std::lock_guard lock(results->mu);
    results->done = true;
    results->cv.notify_all();
  });

  std::vector<bool> answered(bases.size(), false);
  size_t seen = 0;
  std::optional<std::chrono::steady_clock::time_point> settle_at;
  {
    std::unique_lock lock(results->mu);
    for (;;) {
      while (seen < results->arrived.size()) {
        auto& r = results->arrived[seen++];
        answered[r.index] = true;
        if (r.failed) continue;
        if (r.status == 200 && (out.index < 0 || static_cast<int>(r.index) < out.index)) {
          out.index = static_cast<int>(r.index);
          out.body = std::move(r.body);
          if (!settle_at) settle_at = std::chrono::steady_clock::now() + copyRouteSettings().ProbeSettle;
        } else if (r.status == 401) {
          out.unauthorized = true;
        }
      }
      if (out.index >= 0 &&
          std::all_of(answered.begin(), answered.begin() + out.index, [](bool a) { return a; })) {
        break;
      }
      if (seen == bases.size() || results->done) break;
      if (settle_at) {
        if (std::chrono::steady_clock::now() >= *settle_at) break;
        results->cv.wait_until(lock, *settle_at);
      } else {
        results->cv.wait(lock);
      }
    }
  }
  reg.reset();
  cancel();
  probes.clear();
  return out;
}

errs::Result<FetchedCopyPlan> fetchCopyPlan(httpclient::Doer& client, const ctx::Context& c,
                                            const CopySource& source) {
  if (textfmt::is_blank(source.Grant)) return errs::fail(modelcopy::Refuse("grant_invalid", "Start the copy again."));
  const auto bases = cleanCopyBaseURLs(source.BaseURLs);
  auto best = bestCopyBase(client, c, source.Grant, bases, copyPlanTimeout);
  if (c.done()) return errs::fail(c.err());
  if (best.index < 0) {
    if (best.unauthorized) {
      return errs::fail(
          modelcopy::Refuse("grant_invalid", "The other machine no longer accepts this copy. Start the copy again."));
    }
    return errs::fail(
        modelcopy::Refuse("source_unreachable", "This machine cannot reach the machine that has the model."));
  }
  auto plan = jsonx::decode<modelcopy::Plan>(best.body);
  if (!plan || !plan->Validate()) return errs::fail(invalidCopyPlan());
  return FetchedCopyPlan{std::move(*plan), bases[static_cast<size_t>(best.index)]};
}

std::string copyBaseHost(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return {};
  std::string host(parsed->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string copyRouteName(std::string_view base_url) { return modelcopy::RouteFor(copyBaseHost(base_url)); }

bool copyBaseIsTunnel(std::string_view base_url) {
  if (!boost::urls::parse_uri(base_url)) return false;
  return modelcopy::IsTunnelHost(copyBaseHost(base_url));
}

copyRoute::copyRoute(httpclient::Doer& client, CopySource source, std::string current, timex::Time checked_at,
                     std::shared_ptr<timex::Clock> clock)
    : client_(client),
      source_(std::move(source)),
      clock_(clock ? std::move(clock) : timex::system_clock()),
      current_(std::move(current)),
      checkedAt_(checked_at) {}

void copyRoute::setCallbacks(Change on_switch, Change on_loss) {
  std::lock_guard lock(mu_);
  onSwitch_ = std::move(on_switch);
  onLoss_ = std::move(on_loss);
}

std::string copyRoute::base() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool copyRoute::best() const {
  const auto bases = cleanCopyBaseURLs(source_.BaseURLs);
  const std::string current = base();
  auto it = std::find(bases.begin(), bases.end(), current);
  return it == bases.end() || it == bases.begin();
}

std::string copyRoute::refresh(const ctx::Context& c) {
  std::string current;
  {
    std::lock_guard lock(mu_);
    const timex::Time now = clock_->now();
    if (!checkedAt_.is_zero() && now - checkedAt_ < copyRouteSettings().RecheckInterval) return current_;
    // Set before probing, so concurrent callers do not probe again.
    checkedAt_ = now;
    current = current_;
  }
  const auto bases = cleanCopyBaseURLs(source_.BaseURLs);
  auto it = std::find(bases.begin(), bases.end(), current);
  if (it == bases.end() || it == bases.begin()) return current;
  std::vector<std::string> better(bases.begin(), it);
  auto found = bestCopyBase(client_, c, source_.Grant, better, copyRouteProbeTimeout);
  if (found.index < 0) return base();
  Change notify;
  std::string previous, now_base;
  {
    std::lock_guard lock(mu_);
    previous = current_;
    current_ = better[static_cast<size_t>(found.index)];
    now_base = current_;
    notify = onSwitch_;
  }
  if (notify && previous != now_base) notify(previous, now_base);
  return now_base;
}

bool copyRoute::recover(const ctx::Context& c) {
  const auto bases = cleanCopyBaseURLs(source_.BaseURLs);
  auto found = bestCopyBase(client_, c, source_.Grant, bases, copyRouteLossProbeTimeout);
  if (found.index < 0) return false;
  Change notify;
  std::string previous, chosen = bases[static_cast<size_t>(found.index)];
  {
    std::lock_guard lock(mu_);
    previous = current_;
    current_ = chosen;
    checkedAt_ = clock_->now();
    notify = onLoss_;
  }
  if (notify) notify(previous, chosen);
  return true;
}

}  // namespace halyx::modelcopies
