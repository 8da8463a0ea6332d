// Models that other applications of the machine already downloaded (Quav
// Kiln, Ollama, LM Studio, oMLX, the Hugging Face cache), found where they lie
// and linked into the model cache without copying their bytes. Other
// applications' folders are only read; everything written lies inside the
// model cache, and nothing this package did not make is ever removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/timex/timex.h"

namespace halyx::modellinks {

// ---- sources

// One place where another application keeps models.
struct Spec {
  std::string ID;
  std::string Name;
  std::string Root;
  // "hub", "flat", "gguf", "gguf-hub" or "ollama".
  std::string Layout;
  // "mlx", "llamacpp", "ollama" or empty.
  std::string RuntimeKind;
  // "quav-kiln", "lmstudio", "omlx", "ollama"; empty for the Hugging Face cache.
  std::string App;
};

// "ollama", "llamacpp" or "mlx": which runtime serves the source's models.
std::string runtime_class(const Spec& spec);

// An environment variable; nullopt when unset.
using EnvLookup = config::EnvLookup;

// The sources of a home folder on an operating system ("linux", "darwin",
// "windows"), in their fixed order; none for a blank home. A null lookup reads
// the process environment.
std::vector<Spec> DefaultSpecs(std::string_view home, std::string_view goos, const EnvLookup& lookup_env = {});

// ---- records

struct Source {
  std::string ID;
  std::string Name;
  std::string Root;
  std::string Layout;
  std::string RuntimeKind;
  bool Available = false;
  int64_t ModelCount = 0;
  std::string InstallationStatus;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using S = Source;
    return std::make_tuple(field("id", &S::ID), field("name", &S::Name), field("root", &S::Root),
                           field("layout", &S::Layout), field("runtimeKind", &S::RuntimeKind),
                           field("available", &S::Available), field("modelCount", &S::ModelCount),
                           field("installationStatus", &S::InstallationStatus, omitempty));
  }
};
HALYX_JSON_CODEC(Source);

struct Candidate {
  std::string SourceID;
  std::string Repository;
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t FileCount = 0;
  // "linkable", "linked", "conflict" or "unusable".
  std::string State;
  std::string Reason;
  std::string RuntimeKind;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = Candidate;
    return std::make_tuple(field("sourceId", &C::SourceID), field("repository", &C::Repository),
                           field("path", &C::Path), field("sizeBytes", &C::SizeBytes),
                           field("fileCount", &C::FileCount), field("state", &C::State),
                           field("reason", &C::Reason, omitempty), field("runtimeKind", &C::RuntimeKind));
  }
};
HALYX_JSON_CODEC(Candidate);

inline constexpr std::string_view CatalogObject = "quav.halyx.model_link_catalog";
inline constexpr std::string_view ApplyObject = "quav.halyx.model_link_apply";

struct Catalog {
  std::string Object{CatalogObject};
  std::vector<Source> Sources;
  std::vector<Candidate> Candidates;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("object", &Catalog::Object), field("sources", &Catalog::Sources),
                           field("candidates", &Catalog::Candidates));
  }
};
HALYX_JSON_CODEC(Catalog);

struct ApplyRequest {
  std::string Action;
  std::string SourceID;
  std::vector<std::string> Repositories;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = ApplyRequest;
    return std::make_tuple(field("action", &R::Action), field("sourceId", &R::SourceID),
                           field("repositories", &R::Repositories));
  }
};
HALYX_JSON_CODEC(ApplyRequest);

struct Result {
  std::string Repository;
  std::string SourceID;
  // "linked", "unlinked", "unchanged" or "failed".
  std::string Status;
  std::string Reason;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = Result;
    return std::make_tuple(field("repository", &R::Repository), field("sourceId", &R::SourceID),
                           field("status", &R::Status), field("reason", &R::Reason, omitempty));
  }
};
HALYX_JSON_CODEC(Result);

struct ApplyResponse {
  std::string Object{ApplyObject};
  std::vector<Result> Results;
  int64_t Linked = 0;
  int64_t Unlinked = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using R = ApplyResponse;
    return std::make_tuple(field("object", &R::Object), field("results", &R::Results),
                           field("linked", &R::Linked), field("unlinked", &R::Unlinked));
  }
};
HALYX_JSON_CODEC(ApplyResponse);

// What the model cache keeps about one linked MLX repository, at
// mlx/halyx/model-links/<hub folder name>.json.
struct LinkManifest {
  int64_t Version = 1;
  std::string Repository;
  std::string SourceID;
  std::string SourcePath;
  std::string Revision;
  std::vector<std::string> Files;
  int64_t SizeBytes = 0;
  std::string LinkedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using M = LinkManifest;
    return std::make_tuple(field("version", &M::Version), field("repository", &M::Repository),
                           field("sourceId", &M::SourceID), field("sourcePath", &M::SourcePath),
                           field("revision", &M::Revision), field("files", &M::Files),
                           field("sizeBytes", &M::SizeBytes), field("linkedAt", &M::LinkedAt));
  }
};
HALYX_JSON_CODEC(LinkManifest);

// ---- file-system operations

enum class EntryType { regular, directory, symlink, other };

struct FileInfo {
  EntryType type = EntryType::other;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct DirEntry {
  std::string name;
  // As the entry itself is (links not followed).
  EntryType type = EntryType::other;
};

// Every file-system call of the package, the manifest encoder and the clock;
// tests replace single ones to make a step fail.
struct FileOps {
  std::function<errs::Status(const std::string& path, mode_t mode)> mkdir_all;
  std::function<errs::Status(const std::string& target, const std::string& link)> symlink;
  // Hard links: one for GGUF files, one for Ollama blobs. A link across file
  // systems fails with EXDEV.
  std::function<errs::Status(const std::string& from, const std::string& to)> link_file;
  std::function<errs::Status(const std::string& from, const std::string& to)> link_blob;
  std::function<errs::Status(const std::string& from, const std::string& to)> rename;
  std::function<errs::Status(const std::string& path)> remove;
  std::function<errs::Status(const std::string& path)> remove_all;
  // Replaces the file whole: a crash leaves the old content or the new one.
  std::function<errs::Status(const std::string& path, std::string_view data, mode_t mode)> write_file;
  // Sorted by name.
  std::function<errs::Result<std::vector<DirEntry>>(const std::string& path)> read_dir;
  std::function<errs::Result<FileInfo>(const std::string& path)> stat;
  std::function<errs::Result<FileInfo>(const std::string& path)> lstat;
  std::function<errs::Result<std::string>(const std::string& path, size_t limit)> read_file;
  std::function<errs::Result<std::string>(const std::string& path)> readlink;
  // Flushes a file or a folder to stable storage.
  std::function<errs::Status(const std::string& path)> sync;
  std::function<errs::Result<std::string>(const LinkManifest& manifest)> marshal_manifest;
  std::function<timex::Time()> now_utc;
};

// The operating system's calls, compact JSON and the system clock.
FileOps os_file_ops();

// ---- the link manager

using SpecResolver = std::function<std::vector<Spec>()>;
// Application key -> installed.
using AppInstallations = std::function<std::map<std::string, bool>(const ctx::Context& c)>;

// What the HTTP routes reach the links through.
class Linker {
 public:
  virtual ~Linker() = default;
  virtual ApplyResponse Apply(const ctx::Context& c, const ApplyRequest& request) = 0;
  virtual Catalog Discover(const ctx::Context& c) = 0;
};

struct ManagerOptions {
  // The model cache folder; empty: nothing is usable and nothing is linked.
  std::string CacheRoot;
  // Fixed sources, used only without a resolver.
  std::vector<Spec> Specs;
  // Asked afresh at every discovery and apply.
  SpecResolver Resolver;
  // Absent: every installation status is "unknown".
  AppInstallations Installations;
  // Absent operations are the operating system's.
  std::optional<FileOps> Ops;
};

struct GGUFApplyCatalog;
struct GGUFScan;

struct RemoveOutcome {
  // False: not a link this package made.
  bool linked = false;
  // Why a link was not removed; empty when it is gone.
  std::string reason;
};

class Manager : public Linker {
 public:
  explicit Manager(ManagerOptions options);

  ApplyResponse Apply(const ctx::Context& c, const ApplyRequest& request) override;
  Catalog Discover(const ctx::Context& c) override;
  // Removes the hub link of repository made at revision, for a model delete.
  RemoveOutcome RemoveLink(std::string_view repository, std::string_view revision);

  // Removes the GGUF link whose library id ("external/<revision>/<file>") is
  // being deleted; removed counts the files taken away.
  struct GGUFRemoval {
    bool linked = false;
    int64_t removed = 0;
    std::string reason;
  };
  GGUFRemoval RemoveGGUFLink(std::string_view runtime_model_id);
  // Clears the staging folders an interrupted GGUF link left, where they are
  // provably the service's own; run once before requests are served.
  errs::Status RecoverGGUFStaging();
  // Removes the Ollama link of a model being deleted (its reference made
  // canonical). replaced: another manifest now stands at the model's path.
  struct OllamaRemoval {
    bool linked = false;
    bool replaced = false;
    std::string reason;
  };
  OllamaRemoval RemoveOllamaLink(std::string_view model);

  // The sources discovery and apply may use, roots resolved.
  std::vector<Spec> usable_specs() const;

 private:
  // What walking one model folder found.
  struct Inspection {
    std::vector<std::string> files;
    int64_t size_bytes = 0;
    std::string reason;
  };
  struct ModelFolder {
    Candidate candidate;
    Inspection inspection;
  };

  std::vector<Candidate> discover_source(const ctx::Context& c, const Spec& spec);
  std::vector<Candidate> discover_hub_source(const ctx::Context& c, const Spec& spec);
  std::vector<Candidate> discover_flat_source(const ctx::Context& c, const Spec& spec);
  std::vector<Candidate> stranded_links(const Spec& spec, const std::vector<Candidate>& found);
  ModelFolder candidate_with_files(const Spec& spec, const std::string& repository, const std::string& folder);
  Inspection inspect(const std::string& root, const std::string& folder);
  std::optional<std::string> hub_snapshot_dir(const std::string& repo_dir);
  std::pair<std::string, std::string> link_state(const std::string& source_id, const std::string& repository,
                                                 const std::string& folder);
  bool linked_from(const std::string& source_id, const std::string& repository, const std::string& folder);

  // GGUF sources.
  errs::Result<GGUFScan> scan_gguf_source(const Spec& spec);
  std::vector<Candidate> discover_gguf_source(const ctx::Context& c, const Spec& spec);
  std::vector<Candidate> stranded_gguf_links(const Spec& spec, const std::vector<Candidate>& found);
  GGUFApplyCatalog prepare_gguf_apply(const Spec& spec, bool include_source);
  std::pair<std::string, std::string> gguf_link_state(const Spec& spec, const modelstorage::LlamaCppModelFile& model,
                                                      const modelstorage::GGUFLinkManifest* record);
  Result link_gguf(const Spec& spec, const std::string& model_id, const GGUFApplyCatalog& catalog);
  Result unlink_gguf(const Spec& spec, const std::string& model_id, const GGUFApplyCatalog& catalog);

  // Ollama sources.
  std::vector<Candidate> discover_ollama_source(const ctx::Context& c, const Spec& spec);
  std::vector<Candidate> stranded_ollama_links(const Spec& spec, const std::vector<Candidate>& found);
  Result link_ollama(const Spec& spec, const std::string& model);
  Result unlink_ollama(const Spec& spec, const std::string& model);

  Result link(const Spec& spec, const std::string& repository);
  Result unlink(const Spec& spec, const std::string& repository);
  std::optional<std::string> source_dir_for(const Spec& spec, const std::string& repository);
  errs::Status build_link_tree(const std::string& staging, const std::string& revision,
                               const std::string& source_folder, const std::vector<std::string>& files);
  std::string remove_linked_snapshot(const std::string& repository, const std::string& revision);

  std::string hub_dir() const;
  std::string target_dir(const std::string& repository) const;
  std::string manifest_path(const std::string& repository) const;
  std::optional<LinkManifest> read_manifest(const std::string& repository);
  errs::Status write_manifest(const LinkManifest& manifest);
  bool dir_exists(const std::string& path);
  bool repo_dir_is_empty_shell(const std::string& path);
  bool only_symlinks(const std::string& path);

  std::string cache_root_;
  std::vector<Spec> specs_;
  SpecResolver resolver_;
  AppInstallations installations_;
  FileOps ops_;
};

// The manager the service uses: the user's sources for this machine, its
// installed applications, and the model cache folder.
std::shared_ptr<Manager> default_linker(std::string_view cache_root);

// ---- helpers shared by the link kinds

// The cleaned path with symbolic links resolved on its longest leading part
// that exists, the rest appended unchanged.
std::string resolve_existing_prefix(const std::string& path);
// Lexical containment: candidate is root or lies below it.
bool path_within(std::string_view root, std::string_view candidate);
// Owner and name, each non-empty, not starting with ".", without "--" and
// without separators, colons, NUL or white space.
bool valid_repository(std::string_view repository);
// "models--a--b" gives "a/b"; anything else none.
std::optional<std::string> repository_from_cache_dir_name(std::string_view name);
// "models--" + repository with "/" as "--".
std::string hub_folder_name(std::string_view repository);
// 40 hex digits naming the link of one source folder.
std::string link_revision(std::string_view source_id, std::string_view source_path);
using modelstorage::valid_link_revision;

// Application key -> installed, from desktop entries and the search path;
// keys of an incomplete scan that were not found are left out ("unknown").
std::map<std::string, bool> registered_applications(const ctx::Context& c, std::string_view home,
                                                    const EnvLookup& lookup_env, const FileOps& ops);

}  // namespace halyx::modellinks
