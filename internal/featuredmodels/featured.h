// The vendor's featured models: curated collections of recommended models
// with how to install each on Ollama, llama.cpp and MLX. The catalogue
// downloads the document from the vendor's catalogue host, keeps an immutable
// snapshot, adds current download and like counts from the Hugging Face Hub
// and refreshes itself in the background; callers never wait on the network
// once a snapshot is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/catalogfetch/catalogfetch.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/taskgroup/taskgroup.h"
#include "internal/timex/timex.h"

namespace halyx::featuredmodels {

inline constexpr int SchemaVersion = 1;
inline constexpr std::chrono::hours DefaultFreshness{6};
inline constexpr std::string_view DefaultURL = "https://catalog.quavhalyx.com/v1/featured-models.json";
inline constexpr std::string_view DefaultHubBaseURL = "https://huggingface.co/api/models";

inline const errs::Error& ErrSchemaVersion = errs::sentinel("featuredmodels: unsupported schema version");

struct Install {
  std::string Runtime;  // "ollama", "llamacpp" or "mlx"
  std::string Model;
  std::string Repository;
  std::string File;
  std::string Revision;
  std::string Quantization;
  int64_t SizeBytes = 0;
  std::string ProjectorFile;
};

struct Model {
  std::string ID;
  std::string Name;
  std::string Publisher;
  std::string Summary;
  std::string Parameters;
  int64_t ContextTokens = 0;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Tags;
  int64_t Downloads = 0;
  int64_t Likes = 0;
  std::vector<Install> Installs;
  std::string Tier;
};

struct Collection {
  std::string ID;
  std::string Title;
  std::string Description;
  std::vector<Model> Models;
};

struct Snapshot {
  timex::Time GeneratedAt;
  timex::Time FetchedAt;
  std::string ETag;
  std::vector<Collection> Collections;
};

// The document read into collections; bad entries are dropped alone.
errs::Result<Snapshot> parse(std::string_view body);

struct Options {
  std::string URL;
  std::chrono::nanoseconds Freshness{0};
  std::shared_ptr<httpclient::Doer> Client;
  std::string HubBaseURL;
  std::shared_ptr<timex::Clock> Now;
};

class Catalog {
 public:
  explicit Catalog(Options options);
  // Stops a background refresh under way.
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The current snapshot (or none), loading it with a 5 s budget when none is
  // held and starting a background refresh when it is old. Never fails.
  std::shared_ptr<const Snapshot> snapshot(const ctx::Context& c);
  // The published snapshot, without network activity.
  std::shared_ptr<const Snapshot> Loaded() const;
  // Downloads or revalidates the document now.
  errs::Result<std::shared_ptr<const Snapshot>> Refresh(const ctx::Context& c);
  // Ends and joins a background refresh; later ones are not started.
  void Close();

 private:
  void maybeRefresh();
  void enrich(const ctx::Context& c, Snapshot& s);
  bool recentAttemptLocked(timex::Time now) const;

  std::shared_ptr<httpclient::Doer> client_;
  std::string url_;
  std::string hubBaseURL_;
  std::chrono::nanoseconds freshness_;
  std::shared_ptr<timex::Clock> clock_;

  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  timex::Time attemptedAt_;

  catalogfetch::SingleRefresh refresh_;
  taskgroup::Group background_;
};

// Whether a Hub repository is "owner/name" of plain characters, so it may be
// put into a Hub address.
bool validHubRepository(std::string_view repository);

}  // namespace halyx::featuredmodels
