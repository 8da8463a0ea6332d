// The scanner, its probes, and the llama.cpp and MLX checks.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <re2/re2.h>
#include <boost/json/parse.hpp>

#include "internal/config/config.h"
#include "internal/http/body.h"
#include "internal/libraryhealth/libraryhealth.h"
#include "internal/libraryhealth/walk.h"
#include "internal/loadedmodels/loadedmodels.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::libraryhealth {

namespace json = boost::json;

namespace walk_detail {

bool notExist(const errs::Error& err) { return err && errs::has_errno(err, ENOENT); }

namespace {

errs::Result<bool> walkInto(const Entry& dir, const Visitor& visit) {
  DIR* d = ::opendir(dir.path.c_str());
  if (!d) {
    auto err = errs::from_errno(errno, "open " + dir.path);
    auto r = visit(dir, err);
    if (!r) return errs::fail(r.error());
    return true;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    Entry child;
    child.path = dir.path + "/" + name;
    child.name = name;
    if (::lstat(child.path.c_str(), &child.st) != 0) {
      auto r = visit(child, errs::from_errno(errno, "lstat " + child.path));
      if (!r) return errs::fail(r.error());
      continue;
    }
    auto r = visit(child, {});
    if (!r) return errs::fail(r.error());
    if (child.isDir() && *r == Visit::Continue) {
      auto sub = walkInto(child, visit);
      if (!sub) return errs::fail(sub.error());
    }
  }
  return true;
}

}  // namespace

errs::Status walkModelsDir(const std::string& root, const Visitor& visit) {
  Entry top;
  top.path = root;
  size_t slash = root.rfind('/');
  top.name = slash == std::string::npos ? root : root.substr(slash + 1);
  if (::lstat(root.c_str(), &top.st) != 0) {
    auto r = visit(top, errs::from_errno(errno, "lstat " + root));
    if (!r) return errs::fail(r.error());
    return {};
  }
  auto r = visit(top, {});
  if (!r) return errs::fail(r.error());
  if (!top.isDir() || *r == Visit::SkipDir) return {};
  auto done = walkInto(top, visit);
  if (!done) return errs::fail(done.error());
  return {};
}

}  // namespace walk_detail

namespace wd = walk_detail;

// ---- shared helpers

std::vector<const domain::Model*> serviceModels(const std::vector<domain::Model>& models,
                                                const std::string& service_id) {
  std::vector<const domain::Model*> out;
  for (const auto& m : models) {
    if (!m.IsLocal || m.ProviderID != service_id) continue;
    std::string owner = metadataString(m.Metadata, "serviceId");
    if (owner.empty() || owner == service_id) out.push_back(&m);
  }
  return out;
}

std::string repairForMissing(const domain::Model& record) {
  return metadataString(record.Metadata, "sourceRepository").empty() ? "sync" : "pull";
}

Issue recordIssue(std::string type, const domain::Service& service, const domain::Model* record, std::string path,
                  std::string repair) {
  Issue i;
  i.Type = std::move(type);
  i.ServiceID = service.ID;
  if (record) {
    i.ProviderID = record->ProviderID;
    i.ModelID = record->ID;
    i.ModelName = record->Name;
  }
  i.Path = std::move(path);
  i.SuggestedRepair = std::move(repair);
  return i;
}

// ---- scanner

Scanner::Scanner(std::shared_ptr<httpclient::Doer> client, std::string model_cache_dir,
                 std::function<timex::Time()> now, timex::Duration timeout)
    : client_(std::move(client)),
      modelCacheDir_(textfmt::trim_space(model_cache_dir)),
      now_(now ? std::move(now) : std::function<timex::Time()>(timex::now)),
      timeout_(timeout) {}

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<httpclient::Doer> client, std::string model_cache_dir) {
  return std::make_shared<Scanner>(std::move(client), std::move(model_cache_dir));
}

Scanner::Probe Scanner::fetch(const ctx::Context& c, const domain::Service& service, std::string_view path) const {
  Probe out;
  auto url = loadedmodels::serviceProbeURL(service, path);
  if (!url) return out;
  out.addressed = true;
  if (!client_) return out;
  auto [pc, cancel] = ctx::with_timeout(c, timeout_);
  ctx::CancelGuard guard(cancel);
  auto req = loadedmodels::newProbeHTTPRequest()("GET", *url);
  if (!req) return out;
  req->header.set("Accept", "application/json");
  auto response = client_->Do(pc, std::move(*req));
  if (!response) return out;
  if (response->status >= 200 && response->status <= 299 && response->body) {
    // Read up to the bound; what lies beyond is not read.
    std::string body;
    char buf[64 * 1024];
    bool failed = false;
    while (body.size() < maxProbeBodyBytes) {
      size_t want = std::min(sizeof(buf), maxProbeBodyBytes - body.size());
      auto n = response->body->read(buf, want);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    out.ok = !failed;
    if (out.ok) out.body = std::move(body);
  } else if (response->status >= 200 && response->status <= 299) {
    out.ok = true;
  }
  if (response->body) (void)response->body->close();
  return out;
}

Report Scanner::Scan(const ctx::Context& c, const std::vector<domain::Service>& services,
                     const std::vector<domain::Model>& models, const std::vector<domain::Preset>& presets) {
  Report report;
  for (const auto& s : services) {
    if (s.Kind == domain::ProviderKindLlamaCpp) {
      scanLlamaCpp(c, models, report, s);
    } else if (s.Kind == domain::ProviderKindOllama) {
      scanOllama(c, models, report, s);
    } else if (s.Kind == domain::ProviderKindMLX) {
      scanMLX(c, models, presets, report, s);
    }
  }
  report.Healthy = report.Issues.empty();
  std::stable_sort(report.Issues.begin(), report.Issues.end(), [](const Issue& a, const Issue& b) {
    return std::tie(a.ServiceID, a.Type, a.ModelID, a.Path) < std::tie(b.ServiceID, b.Type, b.ModelID, b.Path);
  });
  std::stable_sort(report.Scans.begin(), report.Scans.end(),
                   [](const ServiceScan& a, const ServiceScan& b) { return a.ServiceID < b.ServiceID; });
  return report;
}

// ---- llama.cpp

namespace llamacpp_detail {

struct DiskFile {
  std::string rel;
  int64_t size = 0;
  bool tracked = false;
};

std::string lower(std::string_view s) { return textfmt::ascii_lower(s); }

std::string shardNameKey(std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return dir + '\0' + lower(name);
}

// All shard paths, first to last, when the path names the first shard of a
// split model; else none.
std::vector<std::string> shardIDs(std::string_view rel) {
  static const RE2 re(R"((?i)^(.*)-(\d{5})-of-(\d{5})(\.gguf)$)");
  std::string prefix, index, total, ext;
  if (!RE2::FullMatch(std::string(rel), re, &prefix, &index, &total, &ext)) return {};
  int n = std::stoi(total);
  if (std::stoi(index) != 1 || n < 1) return {};
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}-{:05d}-of-{}{}", prefix, i, total, ext));
  return out;
}

std::string extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

}  // namespace llamacpp_detail

namespace lcd = llamacpp_detail;

void Scanner::scanLlamaCpp(const ctx::Context& c, const std::vector<domain::Model>& models, Report& report,
                           const domain::Service& service) const {
  std::string folder =
      modelCacheDir_.empty() ? metadataString(service.Metadata, "modelsDir") : runtimes::LlamaCppDir(modelCacheDir_);
  if (folder.empty()) {
    report.Scans.push_back({service.ID, "skipped"});
    return;
  }
  std::map<std::string, lcd::DiskFile> byPath;
  std::map<std::string, std::string> byShardName;
  std::vector<Issue> strays;
  auto st = wd::walkModelsDir(folder, [&](const wd::Entry& e, const errs::Error& err) -> errs::Result<wd::Visit> {
    if (c.done()) return errs::fail(c.err());
    if (err) return errs::fail(err);
    if (e.isDir()) return wd::Visit::Continue;
    std::string rel = e.path.substr(folder.size() + 1);
    std::string relDir = rel.find('/') == std::string::npos ? std::string() : rel.substr(0, rel.rfind('/'));
    if (relDir == "halyx/model-links" && lcd::extension(e.name) == ".json") return wd::Visit::Continue;
    std::string low = lcd::lower(e.name);
    if (e.name.starts_with(".") || low.ends_with(".gguf.part") || low.ends_with(".gguf.part.resume")) {
      return wd::Visit::Continue;
    }
    const bool model = lcd::lower(lcd::extension(e.name)) == ".gguf";
    int64_t size = 0;
    if (e.isRegular()) {
      size = static_cast<int64_t>(e.st.st_size);
    } else if (e.isLink() && model) {
      auto target = modelstorage::OwnedExternalLinkTarget(folder, rel, e.path);
      if (!target) return wd::Visit::Continue;
      size = static_cast<int64_t>(target->st_size);
    } else {
      return wd::Visit::Continue;
    }
    if (model) {
      byPath[rel] = lcd::DiskFile{rel, size, false};
      byShardName.emplace(lcd::shardNameKey(rel), rel);
    } else {
      Issue i = recordIssue("stray_file", service, nullptr, rel, "none");
      i.SizeBytes = size;
      strays.push_back(std::move(i));
    }
    return wd::Visit::Continue;
  });
  if (!st && !wd::notExist(st.error())) {
    report.Scans.push_back({service.ID, "failed"});
    return;
  }

  for (const domain::Model* record : serviceModels(models, service.ID)) {
    ++report.ScannedModels;
    const std::string p = metadataString(record->Metadata, "projectorModelId");
    const int64_t pe = metadataInt64(record->Metadata, "projectorSizeBytes");
    const lcd::DiskFile* projector = nullptr;
    if (!p.empty()) {
      if (auto it = byPath.find(p); it != byPath.end()) {
        it->second.tracked = true;
        projector = &it->second;
        if (pe > 0 && pe != it->second.size) {
          Issue i = recordIssue("size_mismatch", service, record, p, repairForMissing(*record));
          i.SizeBytes = it->second.size;
          i.ExpectedSizeBytes = pe;
          report.Issues.push_back(std::move(i));
        }
      } else {
        report.Issues.push_back(recordIssue("missing_file", service, record, p, repairForMissing(*record)));
      }
    }
    const std::string u = metadataString(record->Metadata, "upstreamModelId");
    if (u.empty()) continue;
    std::vector<std::string> expected = lcd::shardIDs(u);
    if (expected.empty()) expected = {u};
    int64_t sum = 0;
    bool all = true;
    for (size_t i = 0; i < expected.size(); ++i) {
      lcd::DiskFile* file = nullptr;
      if (auto it = byPath.find(expected[i]); it != byPath.end()) {
        file = &it->second;
      } else if (i > 0) {
        // A later shard may differ in case only.
        if (auto k = byShardName.find(lcd::shardNameKey(expected[i])); k != byShardName.end())
          file = &byPath[k->second];
      }
      if (file) {
        file->tracked = true;
        sum += file->size;
      } else {
        all = false;
        report.Issues.push_back(recordIssue("missing_file", service, record, expected[i], repairForMissing(*record)));
      }
    }
    if (!all) continue;
    int64_t e = metadataInt64(record->Metadata, "sizeBytes");
    if (e < 1) e = metadataInt64(record->Metadata, "importedBytes");
    if (!p.empty() && pe == 0) {
      if (!projector) continue;
      // A size that counts the projector too.
      if (e == projector->size + sum) e = sum;
    }
    if (e > 0 && e != sum) {
      Issue i = recordIssue("size_mismatch", service, record, u, repairForMissing(*record));
      i.SizeBytes = sum;
      i.ExpectedSizeBytes = e;
      report.Issues.push_back(std::move(i));
    }
  }

  for (const auto& [rel, file] : byPath) {
    if (file.tracked) continue;
    std::string repair = "sync";
    if (lcd::lower(rel).ends_with(".mmproj.gguf")) {
      std::string main = rel;
      if (main.ends_with(".mmproj.gguf")) main.resize(main.size() - std::string_view(".mmproj.gguf").size());
      main += ".gguf";
      repair = byPath.contains(main) ? "sync" : "none";
    }
    report.UntrackedBytes += file.size;
    Issue i = recordIssue("orphan_file", service, nullptr, rel, repair);
    i.SizeBytes = file.size;
    report.Issues.push_back(std::move(i));
  }
  for (auto& i : strays) {
    report.UntrackedBytes += i.SizeBytes;
    report.Issues.push_back(std::move(i));
  }

  auto probe = fetch(c, service, "/models");
  std::string status = "unreachable";
  if (!probe.addressed) {
    status = "skipped";
  } else if (probe.ok) {
    boost::system::error_code ec;
    json::value v = json::parse(probe.body, ec);
    if (!ec && v.is_object() && v.as_object().contains("data") && !v.as_object().at("data").is_null()) status = "ok";
  }
  report.Scans.push_back({service.ID, status});
}

// ---- MLX

namespace mlx_health_detail {

std::string hubCacheDirName(std::string_view repo) {
  std::string out = "models--";
  for (char ch : repo) {
    if (ch == '/') {
      out += "--";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string repositoryFromModelID(std::string_view id) {
  std::string_view t = textfmt::trim_space(id);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view rest = t.substr(slash + 1);
  if (std::count(rest.begin(), rest.end(), '/') != 1) return {};
  return std::string(rest);
}

int64_t dirSizeBytes(const std::string& dir) {
  int64_t total = 0;
  (void)wd::walkModelsDir(dir, [&](const wd::Entry& e, const errs::Error& err) -> errs::Result<wd::Visit> {
    if (!err && e.isRegular()) total += static_cast<int64_t>(e.st.st_size);
    return wd::Visit::Continue;
  });
  return total;
}

}  // namespace mlx_health_detail

namespace mhd = mlx_health_detail;

void Scanner::scanMLX(const ctx::Context& c, const std::vector<domain::Model>& models,
                      const std::vector<domain::Preset>& presets, Report& report,
                      const domain::Service& service) const {
  if (modelCacheDir_.empty()) {
    report.Scans.push_back({service.ID, "skipped"});
    return;
  }
  const std::string hub = runtimes::MLXHubDir(modelCacheDir_);
  std::map<std::string, bool> claimed;  // cache folder -> claimed
  if (DIR* d = ::opendir(hub.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.starts_with("models--")) continue;
      struct stat st {};
      if (::lstat((hub + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) claimed[name] = false;
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    report.Scans.push_back({service.ID, "failed"});
    return;
  }

  for (const domain::Model* record : serviceModels(models, service.ID)) {
    ++report.ScannedModels;
    const std::string r = metadataString(record->Metadata, "sourceRepository");
    if (r.empty()) continue;
    const std::string folder = mhd::hubCacheDirName(r);
    if (auto it = claimed.find(folder); it != claimed.end()) {
      it->second = true;
      const std::string commit = metadataString(record->Metadata, "sourceCommit");
      struct stat st {};
      if (!commit.empty() && ::stat((hub + "/" + folder + "/snapshots/" + commit).c_str(), &st) != 0 &&
          errno == ENOENT) {
        report.Issues.push_back(recordIssue("missing_file", service, record, folder + "/snapshots/" + commit, "pull"));
      }
    } else {
      report.Issues.push_back(recordIssue("missing_file", service, record, folder, "pull"));
    }
  }

  // Folders any record or preset names, of any service, are not orphans.
  std::set<std::string> known;
  auto know = [&](std::string_view repo) {
    std::string t(textfmt::trim_space(repo));
    if (t.find('/') != std::string::npos) known.insert(mhd::hubCacheDirName(t));
  };
  for (const auto& m : models) {
    for (std::string_view key : {"sourceRepository", "upstreamModelId", "runtimeName"}) {
      const auto* v = m.Metadata.if_contains(key);
      if (v && v->is_string()) know(v->get_string());
    }
    know(mhd::repositoryFromModelID(m.ID));
  }
  for (const auto& p : presets) {
    if (p.Acceleration) know(mhd::repositoryFromModelID(p.Acceleration->DraftModelID));
  }
  know(mhd::repositoryFromModelID("mlx/mlx-community/Arch-Router-1.5B-mlx-8Bit"));
  for (auto& [name, taken] : claimed) {
    if (taken || known.contains(name)) continue;
    int64_t size = mhd::dirSizeBytes(hub + "/" + name);
    report.UntrackedBytes += size;
    Issue i = recordIssue("orphan_file", service, nullptr, name, "sync");
    i.SizeBytes = size;
    report.Issues.push_back(std::move(i));
  }

  std::string status;
  if (service.State == domain::ServiceStateStopped) {
    status = "unreachable";
  } else {
    auto probe = fetch(c, service, "/health");
    status = !probe.addressed ? "skipped" : probe.ok ? "ok" : "unreachable";
  }
  report.Scans.push_back({service.ID, status});
}

}  // namespace halyx::libraryhealth
