// Ollama stores: references and manifest paths, the models another store
// holds with their link state, and links into the model cache's store. Blob
// files of the cache are never deleted here; a manifest is placed by a hard
// link (never replacing one Ollama wrote) and removed only after it was
// renamed away and its bytes verified.
#include "internal/modellinks/ollama.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>

#include "internal/config/config.h"
#include "internal/hashing/hashing.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellinks {

HALYX_JSON_CODEC_DEFINE(OllamaLinkManifest)

namespace {

// Every Ollama link, unlink and delete of the process, whichever manager.
std::mutex& ollama_link_mu() {
  static std::mutex m;
  return m;
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

bool not_found(const errs::Error& err) { return errs::has_errno(err, ENOENT); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::string digest_of(std::string_view bytes) { return "sha256:" + hashing::sha256_hex(bytes); }

struct OllamaBlob {
  std::string rel;
  std::string path;
  int64_t size = 0;
};

struct OllamaInspection {
  std::string raw;
  std::string digest;
  std::vector<OllamaBlob> blobs;
  int64_t size_bytes = 0;
  std::string reason;
};

struct FileDigest {
  std::string digest;
  bool exists = false;
  std::optional<errs::Error> error;
};

// The paths, records and steps of one model cache's Ollama store.
class OllamaStore {
 public:
  OllamaStore(const FileOps& ops, const std::string& cache_root)
      : ops_(ops),
        ollama_dir_(modelstorage::OllamaDir(cache_root)),
        record_dir_(modelstorage::OllamaModelLinkDir(cache_root)),
        marker_dir_(modelstorage::OllamaBlobLinkDir(cache_root)) {}

  const std::string& ollama_dir() const { return ollama_dir_; }

  std::string record_path(std::string_view model) const {
    if (record_dir_.empty() || !ollama_manifest_path_for_reference(model)) return {};
    return record_dir_ + "/" + ollama_record_name(model);
  }
  std::string marker_path(std::string_view rel) const {
    if (marker_dir_.empty() || !valid_ollama_blob_relative_path(rel)) return {};
    return marker_dir_ + "/" + std::string(rel.substr(rel.rfind('/') + 1));
  }
  static std::string claim_path(const std::string& file, std::string_view digest) {
    return config::dir_path(file) + "/.quav-modellink-unlink-" + std::string(digest.substr(7, 16));
  }

  OllamaInspection inspect(const std::string& root, const std::string& manifest) const {
    OllamaInspection out;
    auto invalid = [] { return OllamaInspection{{}, {}, {}, 0, "invalid_manifest"}; };
    auto info = ops_.stat(manifest);
    if (!info || info->type != EntryType::regular || info->size < 1 ||
        info->size > static_cast<int64_t>(MaxOllamaManifestBytes))
      return invalid();
    auto raw = ops_.read_file(manifest, MaxOllamaManifestBytes);
    if (!raw || raw->empty()) return invalid();
    auto doc = jsonx::parse(*raw);
    if (!doc || !doc->is_object()) return invalid();
    struct Descriptor {
      std::string digest;
      int64_t size = -1;
    };
    std::vector<Descriptor> descriptors;
    auto descriptor = [](const boost::json::value& v) -> std::optional<Descriptor> {
      if (!v.is_object()) return std::nullopt;
      Descriptor d;
      const auto& o = v.get_object();
      if (const auto* dg = o.if_contains("digest"); dg && dg->is_string()) d.digest = std::string(dg->get_string());
      if (const auto* sz = o.if_contains("size")) {
        if (sz->is_int64()) {
          d.size = sz->get_int64();
        } else if (sz->is_uint64()) {
          return std::nullopt;
        } else if (sz->is_null()) {
          d.size = 0;
        } else {
          return std::nullopt;
        }
      } else {
        d.size = 0;
      }
      return d;
    };
    const auto& o = doc->get_object();
    const auto* config = o.if_contains("config");
    auto first = config ? descriptor(*config) : std::nullopt;
    if (!first) return invalid();
    descriptors.push_back(*first);
    if (const auto* layers = o.if_contains("layers"); layers && !layers->is_null()) {
      if (!layers->is_array()) return invalid();
      if (layers->get_array().size() + 1 > MaxOllamaModelBlobs) return invalid();
      for (const auto& l : layers->get_array()) {
        auto d = descriptor(l);
        if (!d) return invalid();
        descriptors.push_back(*d);
      }
    }
    std::set<std::string> seen;
    for (const auto& d : descriptors) {
      if (!valid_ollama_digest(d.digest) || d.size < 0) return invalid();
      if (!seen.insert(d.digest).second) continue;
      OllamaBlob blob{"blobs/sha256-" + d.digest.substr(7), "", d.size};
      blob.path = config::join_path({root, blob.rel});
      auto b = ops_.stat(blob.path);
      if (!b || b->type != EntryType::regular || b->size != d.size) {
        out.reason = "missing_blob";
        return out;
      }
      out.size_bytes += d.size;
      out.blobs.push_back(std::move(blob));
    }
    out.raw = std::move(*raw);
    out.digest = digest_of(out.raw);
    return out;
  }

  FileDigest file_digest(const std::string& path) const {
    auto info = ops_.lstat(path);
    if (!info) return not_found(info.error()) ? FileDigest{} : FileDigest{{}, false, info.error()};
    if (info->type != EntryType::regular || info->size > static_cast<int64_t>(MaxOllamaManifestBytes))
      return FileDigest{{}, true, std::nullopt};
    auto raw = ops_.read_file(path, MaxOllamaManifestBytes);
    if (!raw) return FileDigest{{}, true, raw.error()};
    return FileDigest{digest_of(*raw), true, std::nullopt};
  }
  std::string regular_file_digest(const std::string& path) const {
    auto d = file_digest(path);
    return d.error ? std::string() : d.digest;
  }
  // Exists, or cannot be examined.
  bool present(const std::string& path) const {
    auto info = ops_.lstat(path);
    return info || !not_found(info.error());
  }

  static std::optional<OllamaLinkManifest> decode_link(std::string_view model, std::string_view raw) {
    auto m = jsonx::decode<OllamaLinkManifest>(raw);
    if (!m || m->Version != 1 || m->Model != model) return std::nullopt;
    auto target = ollama_manifest_path_for_reference(model);
    if (!target || m->TargetManifest != *target || !valid_ollama_digest(m->ManifestDigest)) return std::nullopt;
    if (m->Blobs.empty() || m->Blobs.size() > MaxOllamaModelBlobs) return std::nullopt;
    for (const auto& b : m->Blobs)
      if (!valid_ollama_blob_relative_path(b)) return std::nullopt;
    return std::move(*m);
  }
  std::optional<OllamaLinkManifest> read_link(std::string_view model) const {
    std::string path = record_path(model);
    if (path.empty()) return std::nullopt;
    auto raw = ops_.read_file(path, fileio_no_limit);
    if (!raw) return std::nullopt;
    return decode_link(model, *raw);
  }
  std::pair<std::vector<OllamaLinkManifest>, bool> load_links() const {
    std::vector<OllamaLinkManifest> out;
    if (record_dir_.empty()) return {out, true};
    auto entries = ops_.read_dir(record_dir_);
    if (!entries) return {out, not_found(entries.error())};
    for (const auto& e : *entries) {
      if (e.type == EntryType::directory || !e.name.ends_with(".json")) continue;
      auto raw = ops_.read_file(record_dir_ + "/" + e.name, fileio_no_limit);
      if (!raw) return {out, false};
      auto doc = jsonx::parse(*raw);
      if (!doc || !doc->is_object()) continue;
      const auto* model = doc->get_object().if_contains("model");
      if (!model || !model->is_string()) continue;
      std::string name(model->get_string());
      if (e.name != ollama_record_name(name)) continue;
      if (auto m = decode_link(name, *raw)) out.push_back(std::move(*m));
    }
    return {out, true};
  }

  std::pair<std::string, std::string> link_state(const std::string& source_id, const std::string& model,
                                                 const std::string& source_manifest) const {
    auto rel = ollama_manifest_path_for_reference(model);
    if (!rel) return {"unusable", "unsupported_name"};
    std::string target = config::join_path({ollama_dir_, *rel});
    auto record = read_link(model);
    if (record && record->SourceID == source_id && record->SourceManifest == source_manifest) {
      if (regular_file_digest(target) == record->ManifestDigest) return {"linked", ""};
      if (present(target)) return {"linked", "unexpected_files"};
      std::string claim = regular_file_digest(claim_path(target, record->ManifestDigest));
      if (!claim.empty() && claim != record->ManifestDigest) return {"linked", "unexpected_files"};
      return {"linked", "incomplete_link"};
    }
    if (record) return {"conflict", "linked_elsewhere"};
    if (!present(target)) return {"linkable", ""};
    return {"conflict", "already_in_library"};
  }

  // ---- placing blobs

  bool has_size(const std::string& path, int64_t size) const {
    auto info = ops_.stat(path);
    return info && info->type == EntryType::regular && info->size == size;
  }
  errs::Status create_blob_link(const std::string& source, const std::string& target) const {
    if (ops_.link_blob(source, target)) return {};
    return ops_.symlink(source, target);
  }
  errs::Status create_from_marker(const std::string& marker, const std::string& target) const {
    auto info = ops_.lstat(marker);
    if (!info) return errs::fail(info.error());
    if (info->type == EntryType::symlink) return ops_.symlink(marker, target);
    return ops_.link_blob(marker, target);
  }
  // (uses marker, inspected)
  std::pair<bool, bool> marker_use(const std::string& target, const std::string& marker) const {
    auto t = ops_.lstat(target);
    auto m = ops_.lstat(marker);
    if ((!t && not_found(t.error())) || (!m && not_found(m.error()))) return {false, true};
    if (!t || !m) return {false, false};
    if (t->type == EntryType::symlink) {
      auto text = ops_.readlink(target);
      if (!text) return {false, false};
      return {config::clean_path(*text) == config::clean_path(marker), true};
    }
    if (t->type == EntryType::regular && m->type == EntryType::regular)
      return {m->size == 0 || (t->device == m->device && t->inode == m->inode), true};
    return {false, true};
  }
  // Puts tmp in place of path; when a plain rename fails, by way of path.old.
  bool swap_in(const std::string& tmp, const std::string& path) const {
    if (ops_.rename(tmp, path)) return true;
    std::string old = path + ".old";
    (void)ops_.remove(old);
    if (!ops_.rename(path, old)) {
      (void)ops_.remove(tmp);
      return false;
    }
    if (!ops_.rename(tmp, path)) {
      (void)ops_.rename(old, path);
      (void)ops_.remove(tmp);
      return false;
    }
    (void)ops_.remove(old);
    return true;
  }
  bool refresh_marker(const std::string& marker, const std::string& source, int64_t size) const {
    std::string tmp = marker + ".tmp";
    (void)ops_.remove(tmp);
    if (!create_blob_link(source, tmp) || !has_size(tmp, size)) {
      (void)ops_.remove(tmp);
      return false;
    }
    return swap_in(tmp, marker);
  }
  // (created, ok)
  std::pair<bool, bool> ensure_blob_link(const std::string& target, const std::string& source,
                                         const std::string& marker, int64_t size) const {
    if (marker.empty()) return {false, false};
    auto [uses, inspected] = marker_use(target, marker);
    if (uses) {
      if (has_size(target, size)) return {false, true};
      if (!refresh_marker(marker, source, size)) return {false, false};
      return {false, has_size(target, size)};
    }
    auto m = ops_.lstat(marker);
    if (!m && !not_found(m.error())) return {false, false};
    if (m) {
      auto t = ops_.lstat(target);
      if (!t && !not_found(t.error())) return {false, false};
      if (!ops_.remove(marker)) return {false, false};
    }
    if (auto t = ops_.stat(target)) return {false, t->type == EntryType::regular && t->size == size};
    if (auto t = ops_.lstat(target); t || !not_found(t.error())) return {false, false};
    if (!ops_.mkdir_all(config::dir_path(target), 0700) || !ops_.mkdir_all(config::dir_path(marker), 0700))
      return {false, false};
    if (!create_blob_link(source, marker)) return {false, false};
    if (create_from_marker(marker, target)) return {true, true};
    (void)ops_.remove(marker);
    return {false, has_size(target, size)};
  }

  // ---- records and manifests

  // Writes data to tmp, flushes it and hard-links it to path; an existing
  // file at path is never replaced.
  bool place_new_file(const std::string& tmp, const std::string& path, std::string_view data) const {
    (void)ops_.remove(tmp);
    bool ok = ops_.write_file(tmp, data, 0600) && ops_.sync(tmp) && ops_.link_file(tmp, path);
    (void)ops_.remove(tmp);
    if (ok) (void)ops_.sync(config::dir_path(path));
    return ok;
  }
  bool write_manifest(const std::string& target, std::string_view raw) const {
    if (!ops_.mkdir_all(config::dir_path(target), 0700)) return false;
    auto digest = hashing::sha256(target);
    std::string tmp = record_dir_ + "/.quav-modellink-manifest-" + hashing::hex(std::span<const uint8_t>(digest.data(), 8));
    return place_new_file(tmp, target, raw);
  }
  bool write_link(const OllamaLinkManifest& record) const {
    if (record_dir_.empty() || !ops_.mkdir_all(record_dir_, 0700)) return false;
    std::string path = record_path(record.Model);
    if (path.empty()) return false;
    std::string data = jsonx::encode(record);
    auto existing = ops_.read_file(path, fileio_no_limit);
    if (!existing && !not_found(existing.error())) return false;
    if (existing) {
      if (decode_link(record.Model, *existing)) return false;
      if (!ops_.remove(path)) return false;
    }
    return place_new_file(path + ".tmp", path, data);
  }
  bool compact_marker(const std::string& target, const std::string& marker) const {
    auto t = ops_.lstat(target);
    auto m = ops_.lstat(marker);
    if (!t || !m) return false;
    if (t->type == EntryType::symlink || (m->type == EntryType::regular && m->size == 0)) return true;
    if (t->type != EntryType::regular || m->type != EntryType::regular || t->device != m->device ||
        t->inode != m->inode)
      return false;
    std::string tmp = marker + ".tmp";
    (void)ops_.remove(tmp);
    if (!ops_.write_file(tmp, "", 0600) || !ops_.sync(tmp)) {
      (void)ops_.remove(tmp);
      return false;
    }
    if (!swap_in(tmp, marker)) return false;
    (void)ops_.sync(marker_dir_);
    return true;
  }
  bool release_blobs(const std::vector<std::string>& blobs) const {
    auto gone_or = [&](const errs::Status& st) { return st || not_found(st.error()); };
    for (const auto& rel : blobs) {
      std::string target = config::join_path({ollama_dir_, rel});
      std::string marker = marker_path(rel);
      if (marker.empty()) return false;
      auto m = ops_.lstat(marker);
      if (!m) {
        if (!not_found(m.error())) return false;
        if (!gone_or(ops_.rename(marker + ".old", marker))) return false;
      } else if (!gone_or(ops_.remove(marker + ".old"))) {
        return false;
      }
      if (!gone_or(ops_.remove(marker + ".tmp"))) return false;
      auto [uses, inspected] = marker_use(target, marker);
      if (!inspected) return false;
      if (!uses) {
        if (!gone_or(ops_.remove(marker))) return false;
      } else if (!compact_marker(target, marker)) {
        return false;
      }
    }
    if (!marker_dir_.empty()) (void)ops_.sync(marker_dir_);
    return true;
  }
  bool remove_record(std::string_view model) const {
    std::string path = record_path(model);
    if (path.empty()) return false;
    if (auto st = ops_.remove(path); !st && !not_found(st.error())) return false;
    (void)ops_.sync(record_dir_);
    return true;
  }
  bool remove_verified_manifest(const std::string& file, const std::string& digest) const {
    std::string claim = claim_path(file, digest);
    auto c = ops_.lstat(claim);
    if (!c) {
      if (!not_found(c.error()) || !ops_.rename(file, claim)) return false;
    }
    if (regular_file_digest(claim) == digest) {
      if (!ops_.remove(claim)) return false;
      (void)ops_.sync(config::dir_path(file));
      return true;
    }
    if (!ops_.link_file(claim, file)) return false;
    (void)ops_.remove(claim);
    (void)ops_.sync(config::dir_path(file));
    return false;
  }
  void remove_empty_dirs(const std::string& file, const std::string& stop_in) const {
    std::string stop = config::clean_path(stop_in);
    std::string dir = config::dir_path(file);
    while (dir != stop && path_within(stop, dir)) {
      auto entries = ops_.read_dir(dir);
      if (!entries || !entries->empty() || !ops_.remove(dir)) return;
      dir = config::dir_path(dir);
    }
  }

  Result record_only_unlink(Result r, const OllamaLinkManifest& record) const {
    if (release_blobs(record.Blobs) && remove_record(record.Model)) {
      r.Status = "unlinked";
    } else {
      r.Status = "failed";
      r.Reason = "write_failed";
    }
    return r;
  }

  Result unlink_locked(const std::string& model, const std::string& source_id) const {
    Result r{model, source_id, "failed", ""};
    auto record = read_link(model);
    if (!record || (!source_id.empty() && source_id != record->SourceID)) {
      r.Reason = "not_linked";
      return r;
    }
    std::string target = config::join_path({ollama_dir_, record->TargetManifest});
    const std::string& d = record->ManifestDigest;
    std::string claim = claim_path(target, d);
    auto t = file_digest(target);
    auto c = file_digest(claim);
    if (t.error || c.error) {
      r.Reason = "write_failed";
      return r;
    }
    if (t.exists && t.digest != d) {
      if (c.exists && c.digest == d) {
        if (!ops_.remove(claim)) {
          r.Reason = "write_failed";
          return r;
        }
        (void)ops_.sync(config::dir_path(claim));
      }
      return record_only_unlink(r, *record);
    }
    if (!t.exists && c.exists && c.digest != d) {
      if (ops_.link_file(claim, target)) {
        (void)ops_.remove(claim);
        (void)ops_.sync(config::dir_path(target));
      }
      return record_only_unlink(r, *record);
    }
    if (t.exists || c.exists) {
      if (!remove_verified_manifest(target, d)) {
        auto again = file_digest(target);
        if (again.error) {
          r.Reason = "write_failed";
        } else if (!again.exists || again.digest == d) {
          r.Reason = "unexpected_files";
        } else {
          return record_only_unlink(r, *record);
        }
        return r;
      }
    }
    if (!release_blobs(record->Blobs) || !remove_record(model)) {
      r.Reason = "write_failed";
      return r;
    }
    remove_empty_dirs(target, config::join_path({ollama_dir_, "manifests"}));
    r.Status = "unlinked";
    return r;
  }

  Result link_locked(const std::string& model, const Spec& spec) const {
    Result r{model, spec.ID, "failed", ""};
    auto rel = ollama_manifest_path_for_reference(model);
    if (!rel) {
      r.Reason = "unsupported_name";
      return r;
    }
    std::string root = config::clean_path(spec.Root);
    std::string source_manifest = config::join_path({root, *rel});
    auto in = inspect(root, source_manifest);
    if (!in.reason.empty()) {
      r.Reason = in.reason;
      return r;
    }
    auto [state, reason] = link_state(spec.ID, model, source_manifest);
    if (state == "linked") return Result{model, spec.ID, "unchanged", ""};
    if (state != "linkable") {
      r.Reason = reason;
      return r;
    }
    if (ollama_dir_.empty()) {
      r.Reason = "write_failed";
      return r;
    }
    std::vector<std::string> created;
    for (const auto& blob : in.blobs) {
      std::string target = config::join_path({ollama_dir_, blob.rel});
      auto [made, ok] = ensure_blob_link(target, blob.path, marker_path(blob.rel), blob.size);
      if (!ok) {
        (void)release_blobs(created);
        r.Reason = "write_failed";
        return r;
      }
      if (made) created.push_back(blob.rel);
    }
    OllamaLinkManifest record;
    record.Model = model;
    record.SourceID = spec.ID;
    record.SourceRoot = root;
    record.SourceManifest = source_manifest;
    record.TargetManifest = *rel;
    record.ManifestDigest = in.digest;
    for (const auto& b : in.blobs) record.Blobs.push_back(b.rel);
    record.SizeBytes = in.size_bytes;
    record.LinkedAt = timex::format_rfc3339(ops_.now_utc());
    if (!write_link(record)) {
      (void)release_blobs(created);
      r.Reason = "write_failed";
      return r;
    }
    if (write_manifest(config::join_path({ollama_dir_, *rel}), in.raw)) return Result{model, spec.ID, "linked", ""};
    bool rolled_back = release_blobs(created) && remove_record(model);
    r.Reason = rolled_back ? "already_in_library" : "write_failed";
    return r;
  }

 private:
  static constexpr size_t fileio_no_limit = 0;
  const FileOps& ops_;
  std::string ollama_dir_;
  std::string record_dir_;
  std::string marker_dir_;
};

}  // namespace

bool valid_ollama_path_part(std::string_view part, bool allow_colon) {
  if (part.empty() || part == "." || part == ".." || part.front() == '.' || part.size() > 255) return false;
  for (unsigned char ch : part) {
    if (ch <= 0x20 || ch == 0x7f || ch == '/' || ch == '\\') return false;
    if (ch == ':' && !allow_colon) return false;
  }
  return true;
}

std::optional<std::string> ollama_manifest_path_for_reference(std::string_view model_in) {
  std::string_view model = textfmt::trim_space(model_in);
  size_t colon = model.rfind(':');
  size_t slash = model.rfind('/');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == model.size()) return std::nullopt;
  if (slash != std::string_view::npos && colon < slash) return std::nullopt;
  std::string tag(model.substr(colon + 1));
  auto name = split(model.substr(0, colon), '/');
  std::vector<std::string> parts;
  if (name.size() == 1) {
    parts = {std::string(OllamaDefaultRegistryHost), "library", name[0]};
  } else if (name.size() == 2) {
    parts = {std::string(OllamaDefaultRegistryHost), name[0], name[1]};
  } else {
    parts = name;
  }
  for (size_t i = 0; i < parts.size(); ++i)
    if (!valid_ollama_path_part(parts[i], i == 0)) return std::nullopt;
  if (!valid_ollama_path_part(tag, false)) return std::nullopt;
  std::string out = "manifests";
  for (const auto& p : parts) out += "/" + p;
  return out + "/" + tag;
}

std::optional<std::string> ollama_reference_from_manifest_path(std::string_view rel) {
  auto parts = split(rel, '/');
  if (parts.size() < 5 || parts[0] != "manifests") return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i)
    if (!valid_ollama_path_part(parts[i], i == 1)) return std::nullopt;
  const std::string& host = parts[1];
  const std::string& tag = parts.back();
  std::string name;
  if (host == OllamaDefaultRegistryHost && parts.size() == 5 && parts[2] == "library") {
    name = parts[3];
  } else {
    if (host != OllamaDefaultRegistryHost) name = host;
    for (size_t i = 2; i + 1 < parts.size(); ++i) name += (name.empty() ? "" : "/") + parts[i];
  }
  std::string ref = name + ":" + tag;
  if (!ollama_manifest_path_for_reference(ref)) return std::nullopt;
  return ref;
}

bool valid_ollama_digest(std::string_view digest) {
  return digest.starts_with("sha256:") && lower_hex64(digest.substr(7));
}

bool valid_ollama_blob_relative_path(std::string_view rel) {
  constexpr std::string_view prefix = "blobs/sha256-";
  return rel.starts_with(prefix) && lower_hex64(rel.substr(prefix.size()));
}

std::string ollama_record_name(std::string_view model) {
  std::string data = "quav-halyx-ollama-link";
  data.push_back('\0');
  data += model;
  return hashing::sha256_hex(data) + ".json";
}

std::vector<Candidate> Manager::discover_ollama_source(const ctx::Context& c, const Spec& spec) {
  std::vector<Candidate> out;
  OllamaStore store(ops_, cache_root_);
  std::string root = config::clean_path(spec.Root);
  bool stop = false;
  std::function<void(const std::string&)> walk = [&](const std::string& rel_dir) {
    auto entries = ops_.read_dir(root + "/" + rel_dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (stop || c.done() || out.size() >= MaxOllamaSourceModels) {
        stop = true;
        return;
      }
      std::string rel = rel_dir + "/" + e.name;
      if (e.type == EntryType::directory) {
        walk(rel);
        continue;
      }
      auto model = ollama_reference_from_manifest_path(rel);
      if (!model) continue;
      std::string manifest = root + "/" + rel;
      Candidate cand{spec.ID, *model, manifest, 0, 0, "", "", "ollama"};
      auto in = store.inspect(root, manifest);
      cand.FileCount = static_cast<int64_t>(in.blobs.size()) + 1;
      cand.SizeBytes = in.size_bytes;
      if (!in.reason.empty()) {
        auto record = store.read_link(*model);
        bool linked = record && record->SourceID == spec.ID && record->SourceManifest == manifest;
        cand.State = linked ? "linked" : "unusable";
        cand.Reason = in.reason;
      } else {
        std::tie(cand.State, cand.Reason) = store.link_state(spec.ID, *model, manifest);
      }
      out.push_back(std::move(cand));
    }
  };
  walk("manifests");
  return out;
}

std::vector<Candidate> Manager::stranded_ollama_links(const Spec& spec, const std::vector<Candidate>& found) {
  std::vector<Candidate> out;
  OllamaStore store(ops_, cache_root_);
  std::set<std::string> listed;
  for (const auto& c : found) listed.insert(c.Repository);
  for (const auto& record : store.load_links().first) {
    if (record.SourceID != spec.ID || listed.contains(record.Model)) continue;
    std::string target = config::join_path({store.ollama_dir(), record.TargetManifest});
    std::string reason = "incomplete_link";
    if (store.regular_file_digest(target) == record.ManifestDigest) {
      reason = "source_missing";
    } else if (store.present(target)) {
      reason = "unexpected_files";
    } else if (std::string claim = store.regular_file_digest(OllamaStore::claim_path(target, record.ManifestDigest));
               !claim.empty() && claim != record.ManifestDigest) {
      reason = "unexpected_files";
    }
    out.push_back({spec.ID, record.Model, record.SourceManifest, record.SizeBytes,
                   static_cast<int64_t>(record.Blobs.size()) + 1, "linked", reason, "ollama"});
  }
  return out;
}

Result Manager::link_ollama(const Spec& spec, const std::string& model) {
  std::lock_guard lock(ollama_link_mu());
  return OllamaStore(ops_, cache_root_).link_locked(model, spec);
}

Result Manager::unlink_ollama(const Spec& spec, const std::string& model) {
  std::lock_guard lock(ollama_link_mu());
  return OllamaStore(ops_, cache_root_).unlink_locked(model, spec.ID);
}

Manager::OllamaRemoval Manager::RemoveOllamaLink(std::string_view model_in) {
  std::lock_guard lock(ollama_link_mu());
  std::string model(model_in);
  OllamaStore store(ops_, cache_root_);
  auto record = store.read_link(model);
  if (!record) return {};
  std::string target = config::join_path({store.ollama_dir(), record->TargetManifest});
  auto r = store.unlink_locked(model, "");
  if (r.Status != "unlinked") return {true, false, r.Reason};
  auto info = ops_.lstat(target);
  if (info) return {true, true, ""};
  if (not_found(info.error())) return {true, false, ""};
  return {true, false, "write_failed"};
}

}  // namespace halyx::modellinks
