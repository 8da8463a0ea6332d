// The Ollama half of the health scan: the runtime's tag list against the
// records, and the managed store's files against what the listed models need.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include <re2/re2.h>

#include "internal/config/config.h"
#include "internal/hashing/hashing.h"
#include "internal/libraryhealth/ollama_store.h"
#include "internal/libraryhealth/walk.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::libraryhealth {

namespace wd = walk_detail;

OllamaRegistryHosts& ollamaRegistryHosts() {
  static OllamaRegistryHosts hosts;
  return hosts;
}

std::string normalizeOllamaModelReference(std::string_view ref) {
  std::string t(textfmt::trim_space(ref));
  if (t.empty()) return t;
  size_t slash = t.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(t) : std::string_view(t).substr(slash + 1);
  if (last.find(':') == std::string_view::npos) t += ":latest";
  return t;
}

std::string validOllamaDigest(std::string_view digest) {
  std::string t = textfmt::ascii_lower(textfmt::trim_space(digest));
  std::string_view rest = t;
  if (rest.starts_with("sha256:")) rest.remove_prefix(7);
  if (rest.size() != 64 || rest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return {};
  return "sha256:" + std::string(rest);
}

std::string ollamaManifestName(std::string_view rel) {
  std::string_view rest;
  if (rel.starts_with("manifests-v2/")) {
    rest = rel.substr(13);
  } else if (rel.starts_with("manifests/")) {
    rest = rel.substr(10);
  } else {
    return {};
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 4) return {};
  const std::string& host = parts.front();
  const std::string& tag = parts.back();
  std::string repo;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!repo.empty()) repo += "/";
    repo += parts[i];
  }
  const auto& hosts = ollamaRegistryHosts();
  if (host == hosts.Web || host == hosts.Registry) {
    if (repo.starts_with("library/")) repo = repo.substr(8);
  } else {
    repo = host + "/" + repo;
  }
  return normalizeOllamaModelReference(repo + ":" + tag);
}

namespace ollama_detail {

namespace json = boost::json;

const RE2& blobPattern() {
  static const RE2 re("^blobs/sha256-[0-9a-f]{64}$");
  return re;
}

bool isBlobPath(std::string_view rel) { return RE2::FullMatch(rel, blobPattern()); }
bool isManifestPath(std::string_view rel) { return rel.starts_with("manifests/") || rel.starts_with("manifests-v2/"); }

bool ollamaIsExternal(const domain::Service& service) {
  const auto* v = service.Metadata.if_contains("runtimeOwnership");
  return v && v->is_string() && v->get_string() == "external";
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

timex::Time modTimeOf(const struct stat& st) { return timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

std::string runtimeName(const OllamaTag& tag) {
  std::string m(textfmt::trim_space(tag.Model));
  return m.empty() ? std::string(textfmt::trim_space(tag.Name)) : m;
}

struct TagsResponse {
  std::optional<std::vector<OllamaTag>> Models;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &TagsResponse::Models)); }
};

Tags fetchOllamaTags(const Scanner& scanner, const ctx::Context& c, const domain::Service& service) {
  auto probe = scanner.fetch(c, service, "/api/tags");
  if (!probe.addressed) return {{}, "skipped"};
  if (!probe.ok) return {{}, "unreachable"};
  auto reply = jsonx::decode<TagsResponse>(probe.body);
  if (!reply || !reply->Models) return {{}, "unreachable"};
  return {std::move(*reply->Models), "ok"};
}

bool ollamaTagsHaveUsableDigests(const std::vector<OllamaTag>& tags) {
  return std::all_of(tags.begin(), tags.end(), [](const OllamaTag& t) {
    return !normalizeOllamaModelReference(runtimeName(t)).empty() && !validOllamaDigest(t.Digest).empty();
  });
}

// The file's bytes when it holds at most limit of them.
std::optional<std::string> readBoundedFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  bool failed = false;
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed || out.size() > limit) return std::nullopt;
  return out;
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// target relative to base when it lies below it.
std::optional<std::string> relativeBelow(const std::string& base, const std::string& target) {
  if (target.size() <= base.size() + 1 || !target.starts_with(base) || target[base.size()] != '/') return std::nullopt;
  return target.substr(base.size() + 1);
}

bool managedOllamaManifestLink(const std::string& folder, const std::string& path) {
  auto base = realPath(folder);
  auto target = realPath(path);
  if (!base || !target) return false;
  auto rel = relativeBelow(*base, *target);
  return rel && isBlobPath(*rel);
}

bool managedOllamaDanglingManifestLink(const std::string& folder, const std::string& path) {
  char text[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), text, sizeof(text) - 1);
  if (n <= 0) return false;
  std::string link(text, static_cast<size_t>(n));
  auto base = realPath(folder);
  auto parent = realPath(config::dir_path(path));
  if (!base || !parent) return false;
  if (!link.starts_with("/")) link = *parent + "/" + link;
  auto rel = relativeBelow(*base, config::clean_path(link));
  if (!rel || !isBlobPath(*rel)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool cleanableOllamaFile(const DiskFile& f, timex::Time cutoff) {
  if (f.linked || f.modTime.after(cutoff)) return false;
  if (isBlobPath(f.relPath) && f.regular) return true;
  return !ollamaManifestName(f.relPath).empty() && (f.regular || f.manifestLink);
}

bool hasRetainedOllamaManifest(const FileTable& files, timex::Time cutoff) {
  for (const auto& [rel, f] : files) {
    if (!f.tracked && isManifestPath(rel) && !cleanableOllamaFile(f, cutoff)) return true;
  }
  return false;
}

namespace {

struct Descriptor {
  std::string Digest;
  int64_t Size = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("digest", &Descriptor::Digest), jsonx::field("size", &Descriptor::Size));
  }
};

struct Manifest {
  Descriptor Config;
  std::vector<Descriptor> Layers;
  std::vector<Descriptor> Manifests;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("config", &Manifest::Config), jsonx::field("layers", &Manifest::Layers),
                           jsonx::field("manifests", &Manifest::Manifests));
  }
};

struct NamedManifest {
  DiskFile* entry;
  std::string digest;
  Manifest manifest;
};

std::string digestOf(std::string_view bytes) { return "sha256:" + hashing::sha256_hex(bytes); }

std::string blobKey(std::string_view digest) { return "blobs/sha256-" + std::string(digest.substr(7)); }

// Follows one tag's manifests to the blobs they need.
struct Tracker {
  FileTable& files;
  std::vector<Issue>& issues;
  const domain::Service& service;
  const domain::Model* record;
  std::string name;
  std::set<std::string> visited;

  Issue issue(std::string type, std::string path, std::string repair) const {
    Issue i = recordIssue(std::move(type), service, record, std::move(path), std::move(repair));
    if (!record || record->Name.empty()) i.ModelName = name;
    return i;
  }

  void track(const Descriptor& d, bool required) {
    std::string digest = validOllamaDigest(d.Digest);
    if (digest.empty()) return;
    std::string key = blobKey(digest);
    if (auto it = files.find(key); it != files.end()) {
      it->second.tracked = true;
      if (required && d.Size > 0 && d.Size != it->second.size) {
        Issue i = issue("size_mismatch", key, "pull");
        i.SizeBytes = it->second.size;
        i.ExpectedSizeBytes = d.Size;
        issues.push_back(std::move(i));
      }
    } else if (required) {
      Issue i = issue("missing_file", key, "pull");
      i.ExpectedSizeBytes = d.Size;
      issues.push_back(std::move(i));
    }
  }

  bool walk(const Manifest& m, bool required, const std::string& selectedChild, bool current) {
    std::vector<const Descriptor*> descriptors{&m.Config};
    for (const auto& l : m.Layers) descriptors.push_back(&l);
    if (current) {
      for (size_t i = 0; i < descriptors.size(); ++i) {
        if (i == 0 && descriptors[i]->Digest.empty()) continue;
        if (validOllamaDigest(descriptors[i]->Digest).empty()) return false;
      }
    }
    for (const auto* d : descriptors) track(*d, required);
    for (const auto& child : m.Manifests) {
      std::string d = validOllamaDigest(child.Digest);
      if (d.empty()) {
        if (current) return false;
        continue;
      }
      const bool childRequired = required || d == selectedChild;
      track(child, childRequired);
      auto it = files.find(blobKey(d));
      if (it == files.end() || visited.contains(d)) continue;
      visited.insert(d);
      auto bytes = readBoundedFile(it->second.absPath, maxManifestBytes);
      if (!bytes || digestOf(*bytes) != d) return false;
      auto decoded = jsonx::decode<Manifest>(*bytes);
      if (!decoded) return false;
      if (!walk(*decoded, childRequired, "", current)) return false;
    }
    return true;
  }
};

}  // namespace

ReadResult readOllamaFiles(const Scanner& scanner, const ctx::Context& c, const std::string& folder,
                           const std::vector<OllamaTag>& tags,
                           const std::map<std::string, const domain::Model*>* catalog, const domain::Service& service) {
  ReadResult out;
  std::set<std::string> listed;
  for (const auto& t : tags) {
    if (auto n = normalizeOllamaModelReference(runtimeName(t)); !n.empty()) listed.insert(n);
  }
  const std::string markers = modelstorage::OllamaBlobLinkDir(scanner.modelCacheDir());
  auto st = wd::walkModelsDir(folder, [&](const wd::Entry& e, const errs::Error& err) -> errs::Result<wd::Visit> {
    if (c.done()) return errs::fail(c.err());
    if (err) return errs::fail(err);
    if (e.path == folder) return wd::Visit::Continue;
    const std::string rel = e.path.substr(folder.size() + 1);
    if (e.isDir()) return rel == "halyx" || rel == "metadata" ? wd::Visit::SkipDir : wd::Visit::Continue;
    const bool blob = rel.starts_with("blobs/sha256-");
    const bool linkedBlob = blob && e.isLink();
    const bool manifestLink = e.isLink() && rel.starts_with("manifests-v2/");
    bool dangling = false;
    if (manifestLink && !managedOllamaManifestLink(folder, e.path)) {
      std::string name = ollamaManifestName(rel);
      if (name.empty() || listed.contains(name) || !managedOllamaDanglingManifestLink(folder, e.path)) {
        return wd::Visit::Continue;
      }
      dangling = true;
    }
    if (!e.isRegular() && !linkedBlob && !manifestLink) return wd::Visit::Continue;
    DiskFile f;
    f.absPath = e.path;
    f.relPath = rel;
    f.diskInfo = e.st;
    f.info = e.st;
    if ((linkedBlob || manifestLink) && !dangling) {
      if (::stat(e.path.c_str(), &f.info) != 0) return wd::Visit::Continue;
    }
    const struct stat& sized = manifestLink ? f.diskInfo : f.info;
    f.size = static_cast<int64_t>(sized.st_size);
    f.modTime = modTimeOf(sized);
    f.manifestLink = manifestLink;
    f.danglingLink = dangling;
    f.regular = e.isRegular();
    if (linkedBlob) {
      f.linked = true;
    } else if (blob && e.isRegular() && !markers.empty()) {
      struct stat marker {};
      if (::stat((markers + "/" + e.name).c_str(), &marker) == 0) {
        f.linked = marker.st_size == 0 || sameFile(marker, e.st);
      }
    }
    out.files.emplace(rel, std::move(f));
    return wd::Visit::Continue;
  });
  if (!st && !wd::notExist(st.error())) return out;

  std::map<std::string, std::vector<NamedManifest>> byName;
  for (auto& [rel, f] : out.files) {
    std::string name = ollamaManifestName(rel);
    if (name.empty() || !listed.contains(name)) continue;
    auto bytes = readBoundedFile(f.absPath, maxManifestBytes);
    if (!bytes) return out;
    auto decoded = jsonx::decode<Manifest>(*bytes);
    if (!decoded) return out;
    byName[name].push_back(NamedManifest{&f, digestOf(*bytes), std::move(*decoded)});
  }

  for (const auto& tag : tags) {
    const std::string name = normalizeOllamaModelReference(runtimeName(tag));
    const std::string d = validOllamaDigest(tag.Digest);
    if (name.empty() || d.empty()) continue;
    const domain::Model* record = nullptr;
    if (catalog) {
      if (auto it = catalog->find(name); it != catalog->end()) record = it->second;
    }
    std::vector<NamedManifest>& candidates = byName[name];
    NamedManifest* selected = nullptr;
    std::string selectedChild;
    bool byOwnDigest = false;
    for (bool v2 : {true, false}) {
      auto inGroup = [&](const NamedManifest& m) { return m.entry->relPath.starts_with("manifests-v2/") == v2; };
      for (auto& m : candidates) {
        if (inGroup(m) && m.digest == d) {
          selected = &m;
          byOwnDigest = true;
          break;
        }
      }
      if (selected) break;
      for (auto& m : candidates) {
        if (!inGroup(m)) continue;
        for (const auto& child : m.manifest.Manifests) {
          if (validOllamaDigest(child.Digest) == d) {
            selected = &m;
            selectedChild = d;
            break;
          }
        }
        if (selected) break;
      }
      if (selected) break;
    }
    Tracker tracker{out.files, out.issues, service, record, name, {}};
    if (!selected) {
      out.issues.push_back(tracker.issue("missing_file", "manifests", "pull"));
      continue;
    }
    auto trackManifest = [&](NamedManifest& m) {
      m.entry->tracked = true;
      if (auto it = out.files.find(blobKey(m.digest)); it != out.files.end()) it->second.tracked = true;
    };
    trackManifest(*selected);
    if (!tracker.walk(selected->manifest, byOwnDigest, selectedChild, true)) return out;
    for (auto& m : candidates) {
      if (&m == selected) continue;
      trackManifest(m);
      if (!tracker.walk(m.manifest, false, "", false)) return out;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace ollama_detail

namespace od = ollama_detail;

void Scanner::scanOllama(const ctx::Context& c, const std::vector<domain::Model>& models, Report& report,
                         const domain::Service& service) const {
  auto tags = od::fetchOllamaTags(*this, c, service);
  if (tags.status != "ok") {
    report.Scans.push_back({service.ID, tags.status});
    return;
  }
  std::map<std::string, bool> listed;
  for (const auto& t : tags.tags) {
    if (auto n = normalizeOllamaModelReference(od::runtimeName(t)); !n.empty()) listed[n] = false;
  }
  std::map<std::string, const domain::Model*> catalog;
  for (const domain::Model* record : serviceModels(models, service.ID)) {
    ++report.ScannedModels;
    std::string name = normalizeOllamaModelReference(metadataString(record->Metadata, "upstreamModelId"));
    if (name.empty()) continue;
    catalog[name] = record;
    if (auto it = listed.find(name); it != listed.end()) {
      it->second = true;
    } else {
      Issue i = recordIssue("record_missing_upstream", service, record, "", "sync");
      report.Issues.push_back(std::move(i));
    }
  }
  for (const auto& [name, matched] : listed) {
    if (matched) continue;
    Issue i = recordIssue("upstream_not_cataloged", service, nullptr, "", "sync");
    i.ModelName = name;
    report.Issues.push_back(std::move(i));
  }

  // The managed files: only a store in the model cache that this service's
  // own Ollama writes.
  bool ok = true;
  if (!modelCacheDir_.empty() && !od::ollamaIsExternal(service)) {
    if (!od::ollamaTagsHaveUsableDigests(tags.tags)) {
      ok = false;
    } else {
      auto read = od::readOllamaFiles(*this, c, modelstorage::OllamaDir(modelCacheDir_), tags.tags, &catalog, service);
      if (!read.ok) {
        ok = false;
      } else {
        const bool complete = read.issues.empty();
        for (auto& i : read.issues) report.Issues.push_back(std::move(i));
        const timex::Time cutoff = now_() - unusedFileMinAge;
        const bool retained = od::hasRetainedOllamaManifest(read.files, cutoff);
        for (const auto& [rel, f] : read.files) {
          if (f.tracked || f.linked) continue;
          const bool library = rel.starts_with("blobs/") || od::isManifestPath(rel);
          const bool cleanable = complete && !(retained && od::isBlobPath(rel)) && od::cleanableOllamaFile(f, cutoff);
          Issue i = recordIssue(library ? "orphan_file" : "stray_file", service, nullptr, rel,
                                cleanable ? "cleanup" : "none");
          i.SizeBytes = f.size;
          report.UntrackedBytes += f.size;
          report.Issues.push_back(std::move(i));
        }
      }
    }
  }
  if (ok) {
    report.Scans.push_back({service.ID, "ok", !modelCacheDir_.empty() && !od::ollamaIsExternal(service)});
  } else {
    report.Scans.push_back({service.ID, "failed"});
  }
}

}  // namespace halyx::libraryhealth
