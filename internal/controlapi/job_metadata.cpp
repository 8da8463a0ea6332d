// Public job metadata: a whitelist of keys, each with its own test and
// normalisation. Values may come from the store (decoded JSON: strings,
// doubles, booleans, arrays, objects) or from a job built in memory (integers
// too); both forms are accepted where a rule says so.
#include "internal/controlapi/job_metadata.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/domain/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::controlapi {

namespace json = boost::json;

namespace jobmeta {

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A value that is an integer, or a double without fraction, within int64.
std::optional<int64_t> whole_number(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 itself is out of range; every double below it converts exactly.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 16> kActions = {
    "start", "stop",  "restart", "enable", "disable", "install", "update", "uninstall",
    "rollback", "load", "pull",  "sync",   "delete",  "import",  "unload", "check"};
constexpr std::array<std::string_view, 7> kBackends = {"automatic", "cpu", "metal", "cuda", "rocm", "vulkan", "sycl"};
constexpr std::array<std::string_view, 6> kRuntimeStages = {"reusing",     "resolving", "downloading",
                                                            "extracting", "promoting", "retaining"};
constexpr std::array<std::string_view, 3> kModelSources = {"local_file", "huggingface", "halyx_copy"};
constexpr std::array<std::string_view, 5> kClusterStages = {"connections", "model", "machines", "download", "start"};
constexpr std::array<std::string_view, 6> kMemberStates = {"queued",    "running", "waiting",
                                                           "succeeded", "failed",  "cancelled"};
constexpr std::array<std::string_view, 3> kCopyPaths = {"internet", "http", "rdma"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto s : list) {
    if (s == v) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 34> kCounters = {
    "syncedModelCount",   "skippedModelCount",     "installedModelCount",  "removedModelCount",
    "blockedModelCount",  "blockedPresetCount",    "blockedRouteCount",    "blockedBalancerCount",
    "importedBytes",      "runtimeRetainedVersions", "runtimePrunedVersions", "runtimeRemovedVersions",
    "profileRevision",    "weightFileCount",       "peerFileCount",        "rdmaFileCount",
    "rdmaBytes",          "cachedFileCount",       "reusedFileCount",      "downloadedBytes",
    "totalBytes",         "requiredBytes",         "availableBytes",       "copiedFileCount",
    "bytesPerSecond",     "requestsPlanned",       "requestsSent",         "requestsSucceeded",
    "requestsFailed",     "requestsDropped",       "routePackCount",       "downloadQueuePosition",
    "downloadRetryAttempt", "restartResumes"};

constexpr std::array<std::string_view, 14> kFlags = {
    "runtimeInstalled", "runtimeUpdated",        "runtimeSelected",   "runtimeUninstalled", "runtimeRetentionFailed",
    "runtimeStopped",   "runtimeProcessExited",  "removedFile",       "reused",             "restarted",
    "restartStartFailed", "portConfigured",      "rolledBack",        "weightFanOut"};

enum class Rule { Token, Id, IdList, Action, Backend, InstallField, RuntimeStage, ModelSource, Port, Cluster, Flag };
enum class IdKind { Provider, Model, Preset, Formation, Member };

struct KeyRule {
  std::string_view key;
  Rule rule;
  size_t max = 0;             // token and text
  IdKind id = IdKind::Provider;  // id and id list
};

// The whitelist in processing order (counters, code counts and flags follow).
constexpr KeyRule kRules[] = {
    {"action", Rule::Action},
    {"runtimeAction", Rule::Action},
    {"serviceId", Rule::Id, 0, IdKind::Provider},
    {"providerId", Rule::Id, 0, IdKind::Provider},
    {"modelId", Rule::Id, 0, IdKind::Model},
    {"blockedByModelId", Rule::Id, 0, IdKind::Model},
    {"presetSlug", Rule::Id, 0, IdKind::Preset},
    {"poolSlug", Rule::Id, 0, IdKind::Preset},
    {"burstTarget", Rule::Token, 16},
    {"clusterFormationId", Rule::Id, 0, IdKind::Formation},
    {"benchmarkId", Rule::Token, 128},
    {"failedMemberId", Rule::Id, 0, IdKind::Member},
    {"failedMemberIds", Rule::IdList, 64, IdKind::Member},
    {"modelSource", Rule::ModelSource},
    {"copySourceName", Rule::Token, 64},
    {"copyReason", Rule::Token, 32},
    {"copyRoute", Rule::Token, 16},
    {"copyRouteFrom", Rule::Token, 16},
    {"port", Rule::Port},
    {"startedAt", Rule::Token, 96},
    {"finishedAt", Rule::Token, 96},
    {"cancelledAt", Rule::Token, 96},
    {"updatedAt", Rule::Token, 96},
    {"errorCode", Rule::Token, 128},
    {"memberErrorCode", Rule::Token, 128},
    {"errorMessage", Rule::Token, 256},
    {"warningCode", Rule::Token, 128},
    {"warningMessage", Rule::Token, 256},
    {"installStrategy", Rule::InstallField},
    {"executable", Rule::Token, 128},
    {"runtimeVersion", Rule::Token, 128},
    {"backend", Rule::Backend},
    {"runtimeBackend", Rule::Backend},
    {"runtimeStatus", Rule::Token, 96},
    {"clusterProfileId", Rule::Token, 80},
    {"clusterProfileName", Rule::Token, 100},
    {"clusterProfileStage", Rule::Token, 80},
    {"clusterStage", Rule::Cluster},
    {"recoveryAction", Rule::Token, 32},
    {"downloadPhase", Rule::Token, 16},
    {"downloadRetryReason", Rule::Token, 32},
    {"downloadRetryAt", Rule::Token, 96},
    {"awaitJobId", Rule::Token, 64},
    {"runtimeSetup", Rule::Token, 16},
    {"clusterNetworkAction", Rule::Token, 16},
    {"clusterNetworkMemberId", Rule::Id, 0, IdKind::Member},
    {"cancellable", Rule::Flag},
    {"weightsMode", Rule::Token, 16},
    {"weightsModeReason", Rule::Token, 256},
    {"benchmarkMode", Rule::Token, 32},
    {"placementStatus", Rule::Token, 64},
    {"runtimeStage", Rule::RuntimeStage},
};

bool valid_id(IdKind kind, std::string_view id) {
  switch (kind) {
    case IdKind::Provider:
    case IdKind::Preset:
      return validProviderID(id);
    case IdKind::Model:
      return domain::IsValidModelID(id);
    case IdKind::Formation:
      return valid_formation_id(id);
    case IdKind::Member:
      return valid_member_id(id);
  }
  return false;
}

const json::string* as_str(const json::value& v) { return v.is_string() ? &v.get_string() : nullptr; }

std::string_view sv(const json::string& s) { return std::string_view(s.data(), s.size()); }

std::optional<json::array> id_list(const json::value& v, IdKind kind, size_t max) {
  if (!v.is_array()) return std::nullopt;
  const json::array& in = v.get_array();
  if (in.size() > max) return std::nullopt;
  for (const auto& e : in) {
    if (!e.is_string()) return std::nullopt;
  }
  json::array out;
  std::vector<std::string_view> seen;
  for (const auto& e : in) {
    std::string_view s = textfmt::trim_space(sv(e.get_string()));
    if (s.empty() || !valid_id(kind, s)) continue;
    bool dup = false;
    for (auto p : seen) dup = dup || p == s;
    if (dup) continue;
    seen.push_back(s);
    out.emplace_back(json::string(s));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<json::object> code_counts(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& in = v.get_object();
  if (in.size() > 24) return std::nullopt;
  json::object out;
  for (const auto& kv : in) {
    auto key = publicJobText(std::string_view(kv.key().data(), kv.key().size()), 64);
    auto n = whole_number(kv.value());
    if (!key || !n || *n < 0) return std::nullopt;
    out[*key] = *n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<json::object> copy_source_row(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& in = v.get_object();
  const json::value* source = in.if_contains("source");
  const json::value* path = in.if_contains("path");
  const json::value* files = in.if_contains("fileCount");
  const json::value* bytes = in.if_contains("bytes");
  if (!source || !path || !files || !bytes) return std::nullopt;
  const json::string* src = as_str(*source);
  if (!src || src->empty() || src->size() > 64) return std::nullopt;
  for (char c : sv(*src)) {
    if (c == '\0' || c == '\r' || c == '\n' || c == '\t') return std::nullopt;
  }
  const json::string* p = as_str(*path);
  if (!p || !one_of(kCopyPaths, sv(*p))) return std::nullopt;
  auto nf = whole_number(*files);
  auto nb = whole_number(*bytes);
  if (!nf || !nb || *nf < 0 || *nb < 0) return std::nullopt;
  std::string_view reason;
  if (const json::value* fr = in.if_contains("fallbackReason")) {
    const json::string* r = as_str(*fr);
    if (!r || r->size() > 48) return std::nullopt;
    for (char c : sv(*r)) {
      if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
    }
    reason = sv(*r);
  }
  json::object row;
  row["source"] = *src;
  row["path"] = *p;
  row["fileCount"] = *nf;
  row["bytes"] = *nb;
  if (!reason.empty()) row["fallbackReason"] = json::string(reason);
  return row;
}

std::optional<json::array> copy_source_rows(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  json::array out;
  for (const auto& e : v.get_array()) {
    if (out.size() >= 32) break;
    if (auto row = copy_source_row(e)) out.emplace_back(std::move(*row));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void copy_cluster_progress(const json::object& in, json::object& out) {
  const json::value* stage = in.if_contains("clusterStage");
  if (!stage || !stage->is_string() || !one_of(kClusterStages, sv(stage->get_string()))) return;
  json::object members;
  if (const json::value* progress = in.if_contains("clusterMemberProgress"); progress && progress->is_object()) {
    for (const auto& kv : progress->get_object()) {
      if (members.size() >= 64) break;
      std::string_view id(kv.key().data(), kv.key().size());
      if (!valid_member_id(id) || !kv.value().is_object()) continue;
      const json::object& m = kv.value().get_object();
      const json::value* st = m.if_contains("state");
      const json::value* pr = m.if_contains("progress");
      if (!st || !pr || !st->is_string() || !one_of(kMemberStates, sv(st->get_string()))) continue;
      auto n = whole_number(*pr);
      if (!n || *n < 0 || *n > 100) continue;
      json::object entry;
      entry["progress"] = *n;
      entry["state"] = st->get_string();
      members[id] = std::move(entry);
    }
  }
  out["clusterStage"] = stage->get_string();
  out["clusterMemberProgress"] = std::move(members);
}

void copy_cluster_copy_paths(const json::object& in, json::object& out) {
  const json::value* v = in.if_contains("clusterCopyPaths");
  if (!v || !v->is_object()) return;
  json::object result;
  size_t taken = 0;
  for (const auto& kv : v->get_object()) {
    if (taken >= 64) break;
    std::string_view id(kv.key().data(), kv.key().size());
    if (!valid_member_id(id)) continue;
    taken++;
    if (auto rows = copy_source_rows(kv.value())) result[id] = std::move(*rows);
  }
  if (!result.empty()) out["clusterCopyPaths"] = std::move(result);
}

void apply_rule(const KeyRule& rule, const json::value& v, json::object& out) {
  const json::string* s = as_str(v);
  switch (rule.rule) {
    case Rule::Token:
      if (s) {
        if (auto t = publicJobText(sv(*s), rule.max)) out[rule.key] = *t;
      }
      return;
    case Rule::Id:
      if (s) {
        std::string_view t = textfmt::trim_space(sv(*s));
        if (!t.empty() && valid_id(rule.id, t)) out[rule.key] = json::string(t);
      }
      return;
    case Rule::IdList:
      if (auto list = id_list(v, rule.id, rule.max)) out[rule.key] = std::move(*list);
      return;
    case Rule::Action:
      if (s) {
        std::string_view t = textfmt::trim_space(sv(*s));
        if (one_of(kActions, t)) out[rule.key] = json::string(t);
      }
      return;
    case Rule::Backend:
      if (s) {
        std::string t = textfmt::ascii_lower(textfmt::trim_space(sv(*s)));
        if (one_of(kBackends, t)) out[rule.key] = t;
      }
      return;
    case Rule::InstallField:
      if (s) {
        std::string_view t = textfmt::trim_space(sv(*s));
        if (t == "managed" || t == "path") out[rule.key] = json::string(t);
      }
      return;
    case Rule::RuntimeStage:
      if (s) {
        std::string_view t = textfmt::trim_space(sv(*s));
        if (one_of(kRuntimeStages, t)) out[rule.key] = json::string(t);
      }
      return;
    case Rule::ModelSource:
      if (s && one_of(kModelSources, sv(*s))) out[rule.key] = *s;
      return;
    case Rule::Port:
      if (auto n = whole_number(v); n && *n >= 1 && *n <= 65535) out[rule.key] = *n;
      return;
    case Rule::Flag:
      if (v.is_bool()) out[rule.key] = v.get_bool();
      return;
    case Rule::Cluster:
      return;  // handled with the whole map
  }
}

}  // namespace

bool valid_member_id(std::string_view id) {
  if (!id.starts_with("mbr_")) return false;
  std::string_view rest = id.substr(4);
  if (rest.empty() || rest.size() > 124) return false;
  for (char c : rest) {
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool valid_formation_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 40) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

bool is_router_model_id(std::string_view id) {
  return id == "ollama/smart-route-arch-router-q4_k_m" || id == "mlx/mlx-community/Arch-Router-1.5B-mlx-8Bit" ||
         id == "llamacpp/smart-route-arch-router-q4_k_m.gguf";
}

}  // namespace jobmeta

bool validProviderID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> publicJobText(std::string_view value, size_t max_bytes) {
  std::string_view t = textfmt::trim_space(value);
  if (t.empty() || t.size() > max_bytes) return std::nullopt;
  for (char c : t) {
    if (c == '\r' || c == '\n' || c == '/' || c == '\\' || c == '~') return std::nullopt;
  }
  // "://" cannot pass once "/" is refused; kept as its own test so the rule
  // reads as written for the callers that rely on it.
  if (t.find("://") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> publicJobToken(std::string_view value, size_t max_bytes) {
  return publicJobText(value, max_bytes);
}

std::string jobMetadataString(const boost::json::object& metadata, std::string_view key) {
  const json::value* v = metadata.if_contains(key);
  if (!v || !v->is_string()) return {};
  const json::string& s = v->get_string();
  return std::string(textfmt::trim_space(std::string_view(s.data(), s.size())));
}

std::optional<boost::json::object> publicJobMetadata(const boost::json::object& metadata) {
  using namespace jobmeta;
  if (metadata.empty()) return std::nullopt;
  json::object out;
  for (const KeyRule& rule : kRules) {
    if (rule.rule == Rule::Cluster) {
      copy_cluster_progress(metadata, out);
      copy_cluster_copy_paths(metadata, out);
      if (const json::value* v = metadata.if_contains("copySources")) {
        if (auto rows = copy_source_rows(*v)) out["copySources"] = std::move(*rows);
      }
      continue;
    }
    if (const json::value* v = metadata.if_contains(rule.key)) apply_rule(rule, *v, out);
    if (rule.key == "blockedByModelId") {
      for (std::string_view key : {std::string_view("modelId"), std::string_view("blockedByModelId")}) {
        if (const json::value* got = out.if_contains(key); got && got->is_string()) {
          const json::string& s = got->get_string();
          if (is_router_model_id(textfmt::trim_space(std::string_view(s.data(), s.size())))) out.erase(key);
        }
      }
    }
  }
  for (std::string_view key : kCounters) {
    if (const json::value* v = metadata.if_contains(key)) {
      if (auto n = whole_number(*v); n && *n >= 0) out[key] = *n;
    }
  }
  for (std::string_view key : {std::string_view("failureCodes"), std::string_view("skipReasons")}) {
    if (const json::value* v = metadata.if_contains(key)) {
      if (auto m = code_counts(*v)) out[key] = std::move(*m);
    }
  }
  for (std::string_view key : kFlags) {
    if (const json::value* v = metadata.if_contains(key); v && v->is_bool()) out[key] = v->get_bool();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

domain::Job publicJob(const domain::Job& job) {
  domain::Job out;
  out.ID = job.ID;
  out.Kind = job.Kind;
  out.State = job.State;
  out.Progress = job.Progress;
  if (auto m = publicJobMetadata(job.Metadata)) out.Metadata = std::move(*m);
  return out;
}

std::vector<domain::Job> publicJobs(const std::vector<domain::Job>& jobs) {
  std::vector<domain::Job> out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(publicJob(j));
  return out;
}

}  // namespace halyx::controlapi
