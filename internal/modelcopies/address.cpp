// The target side of a model copy before any byte moves: which of the
// source's addresses to talk to (probed at once, the most preferred that
// answers wins), the plan it serves, and whether that plan fits a local
// runtime and its disk. Nothing here writes to disk.
#include "internal/modelactions/copy_target.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <boost/url/parse.hpp>

#include "internal/http/read.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/modelidentity/modelidentity.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/runtimeinstall/disk_space.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace copy_target_detail {

const std::string kInvalidPlan = "Update Halyx on both machines, then try again.";

errs::Error invalid_plan() { return modelcopy::Refuse("invalid_plan", kInvalidPlan); }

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

CopyRouteSettings& copyRouteSettings() {
  static CopyRouteSettings settings;
  return settings;
}

CopyDiskSpace& copyDiskSpace() {
  static CopyDiskSpace fn = [](std::string_view path) { return runtimeinstall::AvailableDiskBytes(path); };
  return fn;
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
  if (!plan || !plan->Validate()) return errs::fail(ctd::invalid_plan());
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

errs::Result<FetchedCopyPlan> LocalActionExecutor::FetchModelCopyPlan(const ctx::Context& c,
                                                                      const CopySource& source) {
  return fetchCopyPlan(client(), c, source);
}

// ---- the check

errs::Result<std::string> LocalActionExecutor::copyRootDir(const domain::Service& service,
                                                           std::string_view kind) const {
  std::string dir;
  if (kind == domain::ProviderKindMLX) {
    auto hub = mlxHubCacheRoot(modelCacheRoot());
    if (!hub) return errs::fail(hub.error());
    dir = *hub;
  } else if (kind == domain::ProviderKindOllama) {
    const auto* own = service.Metadata.if_contains("runtimeOwnership");
    if (own && own->is_string() && own->get_string() == "external") {
      return errs::fail(modelcopy::Refuse("runtime_unavailable",
                                          "This machine uses its own Ollama app, so Halyx can't add models to it."));
    }
    const std::string root = modelCacheRoot();
    if (!root.empty()) dir = modelstorage::join_root(root, {"ollama"});
  } else if (kind == domain::ProviderKindLlamaCpp) {
    auto models = llamaCppModelsDir(service);
    if (!models) return errs::fail(models.error());
    dir = *models;
  }
  if (textfmt::is_blank(dir)) {
    return errs::fail(modelcopy::Refuse("runtime_unavailable", "This machine can't store this kind of model."));
  }
  return dir;
}

errs::Result<std::vector<copyTarget>> LocalActionExecutor::copyTargets(const domain::Service& service,
                                                                       const modelcopy::Plan& plan) const {
  if (!plan.Validate()) return errs::fail(ctd::invalid_plan());
  if (plan.ServiceKind != service.Kind) return errs::fail(ctd::invalid_plan());
  auto root = copyRootDir(service, plan.ServiceKind);
  if (!root) return errs::fail(root.error());
  std::vector<copyTarget> targets;
  targets.reserve(plan.Files.size());
  for (const auto& f : plan.Files) targets.push_back({f, modelstorage::join_root(*root, {f.Path})});

  std::vector<int> ranks(targets.size(), 0);
  if (plan.ServiceKind == domain::ProviderKindOllama) {
    const std::string canonical = modelidentity::CanonicalOllamaReference(plan.Model);
    auto manifest = ollamaManifestRelativePath(canonical);
    if (!manifest || canonical != plan.Model) return errs::fail(ctd::invalid_plan());
    int manifests = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& f = targets[i].file;
      if (f.Path == *manifest) {
        ++manifests;
        ranks[i] = 1;
        continue;
      }
      if (!f.Path.starts_with("blobs/sha256-") || !validOllamaBlobDigest(f.Digest) ||
          f.Path != "blobs/sha256-" + f.Digest.substr(7)) {
        return errs::fail(ctd::invalid_plan());
      }
    }
    if (manifests != 1) return errs::fail(ctd::invalid_plan());
  } else if (plan.ServiceKind == domain::ProviderKindLlamaCpp) {
    if (!modelstorage::ValidLlamaCppRuntimeModelID(plan.Model)) return errs::fail(ctd::invalid_plan());
    int primaries = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& p = targets[i].file.Path;
      if (!ctd::lower(p).ends_with(".gguf")) return errs::fail(ctd::invalid_plan());
      if (p == plan.Model) {
        ++primaries;
        ranks[i] = 1;
      }
    }
    if (primaries != 1) return errs::fail(ctd::invalid_plan());
  } else if (plan.ServiceKind == domain::ProviderKindMLX) {
    if (!plan.MLX) return errs::fail(ctd::invalid_plan());
    const auto& snap = *plan.MLX;
    auto repo = cleanMLXHuggingFacePath("repository", snap.Repository);
    if (!repo || *repo != plan.Model) return errs::fail(ctd::invalid_plan());
    if (!cleanMLXHuggingFaceRevision(snap.Commit)) return errs::fail(ctd::invalid_plan());
    if (!snap.Revision.empty() && !cleanMLXHuggingFaceRevision(snap.Revision)) return errs::fail(ctd::invalid_plan());
    if (!snap.RuntimeName.empty() &&
        (looksLikeLocalPath(snap.RuntimeName) ||
         snap.RuntimeName.find_first_of(std::string_view("\0\r\n\t", 4)) != std::string::npos)) {
      return errs::fail(ctd::invalid_plan());
    }
    const std::string prefix = mlxRepositoryDirName(*repo) + "/snapshots/" + snap.Commit + "/";
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& p = targets[i].file.Path;
      if (!p.starts_with(prefix) || !cleanMLXSnapshotFile(std::string_view(p).substr(prefix.size()))) {
        return errs::fail(ctd::invalid_plan());
      }
      if (p.ends_with(".safetensors")) {
        ranks[i] = 0;
      } else if (p.ends_with("/config.json")) {
        ranks[i] = 2;
      } else {
        ranks[i] = 1;
      }
    }
  } else {
    return errs::fail(ctd::invalid_plan());
  }
  std::vector<size_t> order(targets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
  std::vector<copyTarget> sorted;
  sorted.reserve(targets.size());
  for (size_t i : order) sorted.push_back(std::move(targets[i]));
  return sorted;
}

errs::Result<CopyCheck> LocalActionExecutor::CheckModelCopy(const ctx::Context&, const domain::Service& service,
                                                            const modelcopy::Plan& plan, std::string_view base_url) {
  auto targets = copyTargets(service, plan);
  if (!targets) return errs::fail(targets.error());
  CopyCheck check;
  check.Plan = plan;
  check.BaseURL = std::string(base_url);
  check.AlreadyPresent = true;
  check.ViaTunnel = copyBaseIsTunnel(base_url);
  const bool llamacpp = service.Kind == domain::ProviderKindLlamaCpp;
  for (const auto& t : *targets) {
    struct stat st {};
    const bool exists = ::lstat(t.path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode) && st.st_size == t.file.SizeBytes) continue;
    if (exists && llamacpp) {
      return errs::fail(modelcopy::Refuse("file_conflict",
                                          "This machine already has a different model file with the same name."));
    }
    check.AlreadyPresent = false;
    int64_t missing = t.file.SizeBytes;
    struct stat part {};
    const std::string part_path = t.path + ".part";
    if (::lstat(part_path.c_str(), &part) == 0 && S_ISREG(part.st_mode) && part.st_size <= t.file.SizeBytes) {
      missing -= part.st_size;
    }
    check.MissingBytes += missing;
  }
  auto root = copyRootDir(service, plan.ServiceKind);
  if (!root) return errs::fail(root.error());
  auto [free_bytes, known] = copyDiskSpace()(*root);
  if (known) {
    check.AvailableBytes = static_cast<int64_t>(std::min<uint64_t>(free_bytes, uint64_t{1} << 62));
    check.AvailableBytesKnown = true;
    if (check.MissingBytes > 0 && check.AvailableBytes < check.MissingBytes + copyDiskReserveBytes) {
      return errs::fail(modelcopy::RefuseProblem(
          {.Reason = "insufficient_disk_space",
           .Message = "This machine does not have enough free space for the model.",
           .RequiredBytes = check.MissingBytes + copyDiskReserveBytes,
           .AvailableBytes = check.AvailableBytes}));
    }
  }
  return check;
}

}  // namespace halyx::modelactions
