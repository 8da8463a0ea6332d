#include "internal/communitycatalog/community.h"

#include <cstdlib>
#include <thread>

#include "internal/catalogfetch/catalogfetch.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::communitycatalog {

namespace {

using namespace std::chrono_literals;

constexpr auto retryAfterFailure = 15min;
constexpr auto fetchTimeout = 5s;
constexpr auto backgroundFetchTimeout = 60s;

struct name {
  std::string key, model, quantization;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("key", &name::key), field("model", &name::model),
                           field("quantization", &name::quantization));
  }
};

struct envelope {
  int64_t schema_version = 0;
  std::string generated_at;
  std::string source;
  std::vector<name> names;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("schema_version", &envelope::schema_version),
                           field("generated_at", &envelope::generated_at), field("source", &envelope::source),
                           field("names", &envelope::names));
  }
};

std::string key_of(std::string_view s) { return textfmt::ascii_lower(textfmt::trim_space(s)); }

struct parsedEnvelope {
  envelope env;
  rawjson::Value doc;
};

errs::Result<parsedEnvelope> parseEnvelope(std::string_view body) {
  auto doc = jsonx::parse_raw(body);
  if (!doc) return errs::fail(errs::wrap(doc.error(), "communitycatalog"));
  parsedEnvelope out;
  if (auto st = jsonx::decode_value(*doc, out.env, {}); !st) return errs::fail(errs::wrap(st.error(), "communitycatalog"));
  if (out.env.schema_version != SchemaVersion)
    return errs::fail(errs::errorf("communitycatalog: unsupported schema version {}", out.env.schema_version));
  if (out.env.source != "community") return errs::fail("communitycatalog: not a community file");
  out.doc = std::move(*doc);
  return out;
}

template <class T>
errs::Result<std::vector<T>> list(const rawjson::Value& doc, std::string_view member, std::string_view prefix) {
  const rawjson::Value* v = doc.is_object() ? doc.find(member) : nullptr;
  if (!v || v->is_null()) return errs::fail(errs::errorf("{}: missing list", prefix));
  std::vector<T> out;
  if (auto st = jsonx::decode_value(*v, out, {}, member); !st) return errs::fail(errs::wrap(st.error(), prefix));
  return out;
}

std::map<std::string, Identity, std::less<>> indexNames(const std::vector<name>& names) {
  std::map<std::string, Identity, std::less<>> out;
  for (const auto& n : names) {
    std::string k = key_of(n.key);
    if (k.empty() || n.model.empty()) continue;
    out[k] = Identity{n.model, n.quantization};
  }
  return out;
}

timex::Time generated(const std::string& text) {
  auto t = timex::parse_rfc3339(text);
  return t ? *t : timex::Time();
}

}  // namespace

errs::Result<std::shared_ptr<const Performance>> parsePerformance(std::string_view body, std::string etag) {
  auto env = parseEnvelope(body);
  if (!env) return errs::fail(env.error());
  auto cells = list<Cell>(env->doc, "cells", "communitycatalog: performance cells");
  if (!cells) return errs::fail(cells.error());
  std::vector<Calibration> calibrations;
  if (const auto* v = env->doc.find("calibration"); v && !v->is_null())
    if (auto st = jsonx::decode_value(*v, calibrations, {}, "calibration"); !st)
      return errs::fail(errs::wrap(st.error(), "communitycatalog"));

  auto p = std::make_shared<Performance>();
  p->GeneratedAt = generated(env->env.generated_at);
  p->etag = std::move(etag);
  for (auto& c : *cells) {
    if (c.Model.Key.empty() || c.Chip.Family.empty() || c.N < 3 || c.ContextLength <= 0) continue;
    if (!(c.TG.Median > 0 && c.TG.Median <= 10000 && c.TG.P25 <= c.TG.Median && c.TG.Median <= c.TG.P75)) continue;
    if (c.PP && !(c.PP->Median > 0 && c.PP->Median <= 100000)) c.PP.reset();
    p->Cells.push_back(std::move(c));
  }
  for (auto& cal : calibrations) {
    if (cal.Family.empty() || !(cal.MsPerGB > 0.3 && cal.MsPerGB < 20) ||
        !(cal.OverheadMs >= 0 && cal.OverheadMs <= 60) || cal.Points < 4 || !(cal.R2 >= 0.6))
      continue;
    p->Calibrations.push_back(std::move(cal));
  }
  p->names = indexNames(env->env.names);
  for (size_t i = 0; i < p->Cells.size(); ++i) {
    const Cell& c = p->Cells[i];
    p->byModel[c.Model.Key].push_back(i);
    if (std::string n = key_of(c.Model.Name); !n.empty()) p->cellNames.try_emplace(n, Identity{c.Model.Key, c.Quantization});
    if (!c.Model.FeaturedID.empty()) p->featured.try_emplace(c.Model.FeaturedID, c.Model.Key);
    p->runtimes.insert(c.RuntimeName());
    if (c.Hardware() == "apple" && !c.Chip.Family.empty() && c.Chip.MemoryGB > 0 &&
        std::find(p->chips.begin(), p->chips.end(), c.Chip) == p->chips.end())
      p->chips.push_back(c.Chip);
  }
  return std::shared_ptr<const Performance>(std::move(p));
}

errs::Result<std::shared_ptr<const Intelligence>> parseIntelligence(std::string_view body, std::string etag) {
  auto env = parseEnvelope(body);
  if (!env) return errs::fail(env.error());
  auto entries = list<Entry>(env->doc, "entries", "communitycatalog: intelligence entries");
  if (!entries) return errs::fail(entries.error());
  auto in = std::make_shared<Intelligence>();
  in->GeneratedAt = generated(env->env.generated_at);
  in->etag = std::move(etag);
  for (auto& e : *entries) {
    if (e.Model.Key.empty() || e.Suite.empty() || e.N <= 0 || !(e.Score.Median >= 0 && e.Score.Median <= 100) ||
        !(e.DeltaVsBestQuant <= 0))
      continue;
    in->Entries.push_back(std::move(e));
  }
  in->names = indexNames(env->env.names);
  for (size_t i = 0; i < in->Entries.size(); ++i) {
    const Entry& e = in->Entries[i];
    in->byModel[e.Model.Key].push_back(i);
    if (!e.Model.FeaturedID.empty()) in->featured.try_emplace(e.Model.FeaturedID, e.Model.Key);
  }
  return std::shared_ptr<const Intelligence>(std::move(in));
}

// ---- queries

std::optional<Identity> Snapshot::Resolve(const std::vector<std::string>& names, std::string_view featuredID) const {
  for (const auto& n : names) {
    std::string k = key_of(n);
    if (k.empty()) continue;
    if (Perf)
      if (auto it = Perf->names.find(k); it != Perf->names.end()) return it->second;
    if (Intel)
      if (auto it = Intel->names.find(k); it != Intel->names.end()) return it->second;
    if (Perf)
      if (auto it = Perf->cellNames.find(k); it != Perf->cellNames.end()) return it->second;
  }
  std::string_view f = textfmt::trim_space(featuredID);
  if (!f.empty()) {
    if (Perf)
      if (auto it = Perf->featured.find(f); it != Perf->featured.end()) return Identity{it->second, ""};
    if (Intel)
      if (auto it = Intel->featured.find(f); it != Intel->featured.end()) return Identity{it->second, ""};
  }
  return std::nullopt;
}

std::vector<Cell> Snapshot::Cells(std::string_view model, std::string_view quantization,
                                  std::string_view runtime) const {
  std::vector<Cell> out;
  if (!Perf || runtime.empty()) return out;
  auto it = Perf->byModel.find(model);
  if (it == Perf->byModel.end()) return out;
  for (size_t i : it->second) {
    const Cell& c = Perf->Cells[i];
    if (!quantization.empty() && !textfmt::equal_fold(c.Quantization, quantization)) continue;
    if (c.RuntimeName() != runtime) continue;
    out.push_back(c);
  }
  return out;
}

std::optional<Calibration> Snapshot::CalibrationFor(std::string_view family, std::string_view variant,
                                                    int64_t gpuCores) const {
  if (!Perf) return std::nullopt;
  const Calibration* best = nullptr;
  for (const auto& c : Perf->Calibrations) {
    if (!textfmt::equal_fold(c.Family, family) || !textfmt::equal_fold(c.Variant, variant)) continue;
    if (!best || std::llabs(c.GPUCores - gpuCores) < std::llabs(best->GPUCores - gpuCores)) best = &c;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool Snapshot::HasRuntime(std::string_view runtime) const { return Perf && Perf->runtimes.contains(runtime); }

std::vector<Chip> Snapshot::AppleChips() const { return Perf ? Perf->chips : std::vector<Chip>{}; }

std::vector<Entry> Snapshot::Entries(std::string_view model) const {
  std::vector<Entry> out;
  if (!Intel) return out;
  if (auto it = Intel->byModel.find(model); it != Intel->byModel.end())
    for (size_t i : it->second) out.push_back(Intel->Entries[i]);
  return out;
}

// ---- the catalogue

Catalog::Catalog(Options o)
    : client_(std::move(o.Client)),
      base_(textfmt::trim_space(o.BaseURL)),
      freshness_(o.Freshness > 0ns ? o.Freshness : std::chrono::nanoseconds(DefaultFreshness)),
      clock_(o.Now ? std::move(o.Now) : timex::system_clock()) {
  while (base_.ends_with('/')) base_.pop_back();
  if (!client_) client_ = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = 30s});
}

Catalog::~Catalog() { Close(); }

void Catalog::Close() { background_.close(); }

std::shared_ptr<const Snapshot> Catalog::Loaded() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

bool Catalog::coolingLocked(timex::Time now) const {
  return !inflight_ && !attemptedAt_.is_zero() && now - attemptedAt_ < retryAfterFailure;
}

errs::Result<std::pair<std::string, std::string>> Catalog::get(const ctx::Context& c, std::string_view path,
                                                               const std::string& etag, bool& unchanged) {
  unchanged = false;
  auto doc = catalogfetch::get(*client_, c, base_ + std::string(path), etag, maxFileBytes);
  if (!doc) {
    if (errs::is(doc.error(), http::ErrBodyTooLarge)) return errs::fail("communitycatalog: file is too large");
    return errs::fail(doc.error());
  }
  if (doc->NotModified) {
    unchanged = true;
    return std::pair<std::string, std::string>{};
  }
  if (doc->Status != 200) return errs::fail(errs::errorf("communitycatalog: {} responded {}", path, doc->Status));
  return std::pair{std::move(doc->Body), std::move(doc->ETag)};
}

void Catalog::finish(const ctx::Context& c, const std::shared_ptr<refreshCall>& call) {
  std::shared_ptr<const Performance> perf = call->current ? call->current->Perf : nullptr;
  std::shared_ptr<const Intelligence> intel = call->current ? call->current->Intel : nullptr;
  errs::Error perfErr, intelErr;
  auto readPerf = [&] {
    bool unchanged;
    auto got = get(c, PerformancePath, perf ? perf->etag : "", unchanged);
    if (!got) perfErr = got.error();
    else if (!unchanged) {
      auto parsed = parsePerformance(got->first, got->second);
      if (parsed) perf = *parsed;
      else perfErr = parsed.error();
    }
  };
  {
    std::jthread other(readPerf);
    bool unchanged;
    auto got = get(c, IntelligencePath, intel ? intel->etag : "", unchanged);
    if (!got) intelErr = got.error();
    else if (!unchanged) {
      auto parsed = parseIntelligence(got->first, got->second);
      if (parsed) intel = *parsed;
      else intelErr = parsed.error();
    }
  }
  std::shared_ptr<const Snapshot> result;
  errs::Error err;
  if (perf || intel) {
    auto s = std::make_shared<Snapshot>();
    s->Perf = perf;
    s->Intel = intel;
    bool full = !perfErr && !intelErr;
    s->FetchedAt = full ? clock_->now() : (call->current ? call->current->FetchedAt : timex::Time());
    result = s;
  } else if (perfErr || intelErr) {
    err = errs::join(perfErr, intelErr);
  }
  {
    std::lock_guard lock(mu_);
    if (result) {
      snapshot_ = result;
      if (!perfErr && !intelErr) attemptedAt_ = timex::Time();
    }
    if (inflight_ == call) inflight_.reset();
  }
  std::lock_guard lock(call->mu);
  call->result = result;
  call->err = err;
  call->done = true;
  call->cv.notify_all();
}

std::shared_ptr<Catalog::refreshCall> Catalog::start() {
  std::lock_guard lock(mu_);
  if (inflight_) return inflight_;
  auto call = std::make_shared<refreshCall>();
  call->current = snapshot_;
  attemptedAt_ = clock_->now();
  inflight_ = call;
  bool started = background_.go([this, call](const ctx::Context& group) {
    auto [c, cancel] = ctx::with_timeout(group, backgroundFetchTimeout);
    ctx::CancelGuard guard(cancel);
    finish(c, call);
  });
  if (!started) {
    inflight_.reset();
    std::lock_guard callLock(call->mu);
    call->done = true;
    call->err = errs::New("communitycatalog: catalog is closed");
  }
  return call;
}

std::shared_ptr<const Snapshot> Catalog::snapshot(const ctx::Context& c) {
  if (base_.empty()) return nullptr;
  std::shared_ptr<const Snapshot> held;
  {
    std::lock_guard lock(mu_);
    timex::Time now = clock_->now();
    held = snapshot_;
    bool cooling = coolingLocked(now);
    if (held) {
      if (now - held->FetchedAt >= freshness_ && !inflight_ && !cooling) {
        // started below, outside the lock
      } else {
        return held;
      }
    } else if (cooling) {
      return nullptr;
    }
  }
  auto call = start();
  if (held) return held;
  auto [wc, cancel] = ctx::with_timeout(c, fetchTimeout);
  ctx::CancelGuard guard(cancel);
  auto reg = wc.on_done([call] {
    std::lock_guard lock(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->done || wc.done(); });
  if (call->done && !call->err) return call->result;
  return nullptr;
}

errs::Result<std::shared_ptr<const Snapshot>> Catalog::Refresh(const ctx::Context& c) {
  if (base_.empty()) return errs::fail("communitycatalog: no control plane configured");
  std::shared_ptr<refreshCall> call;
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    if (inflight_) {
      call = inflight_;
      joined = true;
    } else {
      call = std::make_shared<refreshCall>();
      call->current = snapshot_;
      attemptedAt_ = clock_->now();
      inflight_ = call;
    }
  }
  if (!joined) finish(c, call);
  auto reg = c.on_done([call] {
    std::lock_guard lock(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->done || c.done(); });
  if (!call->done) return errs::fail(c.err());
  if (call->err) return errs::fail(call->err);
  return call->result;
}

}  // namespace halyx::communitycatalog
