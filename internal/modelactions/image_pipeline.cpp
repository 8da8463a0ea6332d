// The model actions of the managed local image runtime: a bundle is pulled,
// repaired, removed and listed only as a whole. A pull downloads every file
// into a private staging folder, checks each file's exact size and digest,
// and swaps the folder into place in one rename, keeping the previous copy
// until the new one is complete.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

#include "internal/entropy/entropy.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/http/body.h"
#include "internal/jsonx/jsonx.h"
#include "internal/imagepipeline/imagepipeline.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/runtimeinstall/disk_space.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;
namespace ip = imagepipeline;

ImagePipelineOps& imagePipelineOps() {
  static ImagePipelineOps ops{
      .CheckSpace = [](std::string_view path, int64_t bytes) { return runtimeinstall::CheckModelDownloadSpace(path, bytes); },
  };
  return ops;
}

namespace image_detail {

constexpr size_t imageEngineReplyBytes = size_t{1} << 20;
constexpr auto imageEngineTimeout = std::chrono::seconds(30);

errs::Error unsupported(std::string message, errs::Error cause = {}) {
  return newActionError(CodeUnsupported, std::move(message), std::move(cause));
}

json::array texts(std::initializer_list<std::string_view> items) {
  json::array out;
  for (auto item : items) out.emplace_back(item);
  return out;
}

// The bundle the options name: the runtime's own name first, then the
// gateway's id.
std::optional<ip::Bundle> requestedBundle(const ActionOptions& options) {
  if (auto b = ip::Find(options.Model)) return b;
  return ip::Find(options.ModelID);
}

bool wholeBundleRequest(const ActionOptions& o) {
  return o.SourcePath.empty() && o.Repository.empty() && o.File.empty() && o.Revision.empty() && !o.Projector &&
         (o.Source.empty() || o.Source == SourceHuggingFace);
}

std::string stagingName() {
  unsigned char bytes[8];
  if (!entropy::read(bytes, sizeof(bytes))) return "";
  return ".prepare-" + hashing::hex(bytes);
}

// Removes the staging folder on every way out of a pull.
struct StagingGuard {
  const fileio::RootedDir& root;
  std::string name;
  ~StagingGuard() {
    if (!name.empty()) (void)root.remove_all(name);
  }
};

}  // namespace image_detail

namespace imd = image_detail;

domain::Model imageBundleModel(const domain::Service& service, const imagepipeline::Bundle& bundle) {
  const bool edit = bundle.MaxReferenceImages > 0;
  domain::Model m;
  m.ID = bundle.ID;
  m.ProviderID = service.ID;
  m.Name = bundle.Name;
  m.Scope = std::string(domain::ScopeLocal);
  m.EndpointFamilies = {std::string(domain::EndpointOpenAIImages)};
  m.IsLocal = true;
  m.Hidden = false;
  json::array parameters;
  for (const auto& p : bundle.SupportedParameters()) parameters.emplace_back(p);
  json::object limits;
  for (const auto& [key, value] : ip::Limits()) limits[key] = value;
  m.Metadata = json::object{
      {"managedBy", "quav-halyx"},
      {"serviceId", service.ID},
      {"modelRuntimeKind", "images"},
      {"upstreamModelId", bundle.ID},
      {"inputModalities", edit ? imd::texts({"text", "image"}) : imd::texts({"text"})},
      {"outputModalities", imd::texts({"image"})},
      {"imageOperations", edit ? imd::texts({"generate", "edit"}) : imd::texts({"generate"})},
      {"maxReferenceImages", bundle.MaxReferenceImages},
      {"supportedParameters", std::move(parameters)},
      {"imageLimits", std::move(limits)},
      {"imageBundle", bundle.Directory},
      {"license", bundle.License},
      {"modelSizeBytes", bundle.DownloadBytes()},
      {"imageStreaming", true},
  };
  return m;
}

errs::Result<ActionResult> LocalActionExecutor::executeImagePipeline(const ctx::Context& c,
                                                                     const domain::Service& service,
                                                                     std::string_view action,
                                                                     const ActionOptions& options) {
  if (service.ID != ip::ServiceID)
    return errs::fail(imd::unsupported("Image bundles belong to the managed image runtime."));
  const std::string cache = modelCacheRoot();
  if (cache.empty()) return errs::fail(imd::unsupported("Managed model storage is not configured."));
  auto bundle = imd::requestedBundle(options);
  if (action != ActionSync && !bundle) return errs::fail(imd::unsupported("Choose a supported image model bundle."));
  if (!imd::wholeBundleRequest(options))
    return errs::fail(imd::unsupported("Image models use their complete, verified bundle."));
  const bool running = service.State == domain::ServiceStateRunning;

  if (action == ActionDelete) {
    if (!ip::ManagedRoot(cache)) return errs::fail(imd::unsupported("Image model storage is unavailable."));
    if (running) {
      if (auto st = releaseImageBundle(c, service, *bundle); !st) {
        return errs::fail(imd::unsupported(
            "Local images is using this model. Try again when it finishes, or stop local images first.", st.error()));
      }
    }
    auto root = ip::OpenManagedRoot(cache);
    if (!root) return errs::fail(imd::unsupported("Image model storage is unavailable.", root.error()));
    if (auto st = root->remove_all(bundle->Directory); !st)
      return errs::fail(imd::unsupported("The image model could not be removed.", st.error()));
    // The engine lists its models again; a refusal changes nothing on disk.
    if (running) (void)imageEngineCall(c, service, "POST", "/sdcpp/v1/models/refresh", std::nullopt);
    ActionResult result;
    result.DeleteModelID = bundle->ID;
    return result;
  }
  if (action == ActionPull) {
    ActionResult result;
    result.Provider = localProviderForService(service);
    auto verified = bundle->VerifyManaged(c, cache);
    if (c.done()) return errs::fail(c.err());
    if (!verified) {
      struct stat st{};
      const std::string folder = bundle->Path(cache);
      if (::lstat(folder.c_str(), &st) == 0 && running)
        return errs::fail(imd::unsupported("Stop local images before repairing its model."));
      if (auto st2 = pullImagePipelineArtifacts(c, cache, service.ID, options, bundle->Directory, bundle->Artifacts);
          !st2) {
        return errs::fail(st2.error());
      }
    }
    if (bundle->Available(cache)) result.Model = imageBundleModel(service, *bundle);
    return result;
  }
  if (action == ActionSync) {
    ActionResult result;
    result.Provider = localProviderForService(service);
    result.PruneMissingManagedModels = true;
    for (const auto& b : ip::AvailableBundles(cache)) {
      auto verified = b.VerifyManaged(c, cache);
      if (c.done()) return errs::fail(c.err());
      if (verified) result.Models.push_back(imageBundleModel(service, b));
    }
    return result;
  }
  return errs::fail(imd::unsupported("This image model action is not supported."));
}

errs::Status LocalActionExecutor::pullImagePipelineArtifacts(const ctx::Context& c, const std::string& cache,
                                                             const std::string& service_id,
                                                             const ActionOptions& options,
                                                             const std::string& directory,
                                                             const std::vector<imagepipeline::Artifact>& artifacts) {
  const std::string root_path = ip::Root(cache);
  if (auto made = fileio::make_dirs(root_path, 0700); !made)
    return errs::fail(imd::unsupported("Image model storage is unavailable.", made.error()));
  if (!ip::ManagedRoot(cache)) return errs::fail(imd::unsupported("Image model storage must be a managed directory."));
  auto root = ip::OpenManagedRoot(cache);
  if (!root) return errs::fail(imd::unsupported("Image model storage is unavailable.", root.error()));
  bool previous = false;
  if (auto entry = root->entry_stat(directory); entry) {
    if (!S_ISDIR(entry->st_mode)) return errs::fail(imd::unsupported("Image model storage is not a managed directory."));
    previous = true;
  } else if (!errs::has_errno(entry.error(), ENOENT)) {
    return errs::fail(imd::unsupported("Image model storage is not a managed directory.", entry.error()));
  }
  int64_t required = 0;
  for (const auto& a : artifacts) required += a.Size;
  if (auto st = imagePipelineOps().CheckSpace(root_path, required); !st) {
    return errs::fail(
        newActionError(CodeInsufficientDiskSpace, "Not enough storage is available for this image model.", st.error()));
  }
  const std::string staging = imd::stagingName();
  if (staging.empty()) return errs::fail(imd::unsupported("Image model storage is unavailable."));
  if (auto st = root->make_dir(staging, 0700); !st)
    return errs::fail(imd::unsupported("Image model storage is unavailable.", st.error()));
  imd::StagingGuard guard{*root, staging};

  int64_t completed = 0;
  for (const auto& a : artifacts) {
    const std::string rel = a.RelativePath();
    const std::string category = staging + "/" + a.Category();
    if (auto st = root->make_dir(category, 0700); !st && !errs::has_errno(st.error(), EEXIST))
      return errs::fail(imd::unsupported("Image model storage is unavailable.", st.error()));
    DownloadProgressFunc progress;
    if (options.ReportProgress) {
      progress = [&, report = options.ReportProgress](int64_t downloaded, int64_t) -> errs::Status {
        const int64_t bytes = std::min(required, completed + downloaded);
        const int percent = required > 0 ? static_cast<int>(5 + 85 * bytes / required) : 5;
        return report(percent, json::object{{"downloadedBytes", bytes}, {"totalBytes", required}, {"serviceId", service_id}});
      };
    }
    auto written = downloadHuggingFaceFileWithDigest(downloadClient(), c, root_path + "/" + staging + "/" + rel, a.Size,
                                                     progress, HubFileSource{a.Repository, a.File, a.Revision});
    if (!written) return errs::fail(written.error());
    if (written->bytes != a.Size || written->digest != "sha256:" + a.SHA256)
      return errs::fail(imd::unsupported("An image model component did not pass verification."));
    completed += a.Size;
  }
  if (c.done()) return errs::fail(c.err());

  const std::string backup = staging + "-previous";
  if (previous) {
    if (auto st = root->rename(directory, backup); !st)
      return errs::fail(imd::unsupported("The previous image model could not be replaced.", st.error()));
  }
  if (auto st = root->rename(staging, directory); !st) {
    if (previous) (void)root->rename(backup, directory);
    return errs::fail(imd::unsupported("The image model could not be prepared.", st.error()));
  }
  guard.name.clear();
  if (previous) (void)root->remove_all(backup);
  return {};
}

errs::Status LocalActionExecutor::releaseImageBundle(const ctx::Context& c, const domain::Service& service,
                                                     const imagepipeline::Bundle& bundle) {
  auto body = imageEngineCall(c, service, "GET", "/sdcpp/v1/models/status", std::nullopt);
  if (!body) return errs::fail(body.error());
  struct Status {
    std::string state;
    std::map<std::string, std::string> models;
  } status;
  auto parsed = jsonx::parse(*body);
  if (!parsed || !parsed->is_object()) return errs::fail("decode image engine status");
  const auto& obj = parsed->as_object();
  if (auto* s = obj.if_contains("state")) {
    if (!s->is_string()) return errs::fail("decode image engine status");
    status.state = std::string(s->as_string());
  }
  if (auto* m = obj.if_contains("models"); m && !m->is_null()) {
    if (!m->is_object()) return errs::fail("decode image engine status");
    for (const auto& [slot, path] : m->as_object()) {
      if (!path.is_string()) return errs::fail("decode image engine status");
      status.models[std::string(slot)] = std::string(path.as_string());
    }
  }
  if (status.state == "empty" || status.state == "error") return {};
  if (status.state == "ready") {
    const std::string loaded = status.models["diffusion_model"];
    if (bundle.Artifacts.empty() || !loaded.ends_with(bundle.Artifacts.front().RelativePath())) return {};
    auto unloaded = imageEngineCall(c, service, "POST", "/sdcpp/v1/models/unload", std::string("{}"));
    if (!unloaded) return errs::fail(unloaded.error());
    return {};
  }
  return errs::fail("image engine is changing models");
}

errs::Result<std::string> LocalActionExecutor::imageEngineCall(const ctx::Context& c, const domain::Service& service,
                                                               std::string_view method, std::string_view path,
                                                               const std::optional<std::string>& body) {
  std::string_view base = service.BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.ends_with("/v1")) base.remove_suffix(3);
  auto url = boost::urls::parse_absolute_uri(base);
  if (!url || url->scheme() != "http" || url->has_userinfo() ||
      (url->host() != "127.0.0.1" && url->host() != "localhost")) {
    return errs::fail("image engine address is unavailable");
  }
  auto req = newModelHTTPRequest()(std::string(method), std::string(base) + std::string(path), body.value_or(""));
  if (!req) return errs::fail(req.error());
  if (body) req->header.set("Content-Type", "application/json");
  auto [call_ctx, cancel] = ctx::with_timeout(c, imd::imageEngineTimeout);
  struct CancelOnExit {
    ctx::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  auto response = client_->Do(call_ctx, std::move(*req));
  if (!response) return errs::fail(response.error());
  BodyCloser closer(*response);
  std::string text;
  if (response->body) {
    // A longer answer is cut at the bound: only its start is ever read.
    text.resize(imd::imageEngineReplyBytes);
    size_t used = 0;
    while (used < text.size()) {
      auto n = response->body->read(text.data() + used, text.size() - used);
      if (!n) return errs::fail(n.error());
      if (*n == 0) break;
      used += *n;
    }
    text.resize(used);
  }
  if (response->status < 200 || response->status > 299) return errs::fail("image engine refused the request");
  return text;
}

}  // namespace halyx::modelactions
