// Putting one GGUF model file (and optionally its multimodal projector) into
// the llama.cpp models folder, from the Hugging Face Hub or from a file on
// this machine, and describing it as a catalogue model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "internal/http/file_body.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/hub.h"
#include "internal/modelactions/llamacpp_pull.h"
#include "internal/modelstorage/modelstorage.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace llamacpp_pull_detail {

namespace json = boost::json;

inline constexpr int llamaCppPullProgressPreparing = 10;
inline constexpr int llamaCppPullProgressDownloadingStart = 15;
inline constexpr int llamaCppPullProgressDownloadingEnd = 89;
inline constexpr int llamaCppPullProgressProjectorStart = 70;
inline constexpr int llamaCppPullProgressImported = 90;
inline constexpr auto llamaCppModelInfoTimeout = std::chrono::seconds(5);

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with_gguf(std::string_view name) { return textfmt::ascii_lower(name).ends_with(".gguf"); }

errs::Error pullProgressError(const errs::Error& cause) {
  return storeError("Unable to save llama.cpp model pull progress.", cause);
}

}  // namespace llamacpp_pull_detail

using namespace llamacpp_pull_detail;
namespace json = boost::json;

errs::Result<std::string> cleanHuggingFacePath(std::string_view field, std::string_view raw) {
  std::string text = textfmt::trimmed(raw);
  auto invalid = [&] { return errs::fail(unsupportedAction(fmt::format("llama.cpp Hugging Face {} is invalid.", field))); };
  if (text.empty() || text.find('\\') != std::string::npos || text.find('\0') != std::string::npos ||
      text.find('?') != std::string::npos || text.find('#') != std::string::npos ||
      text.find("://") != std::string::npos) {
    return invalid();
  }
  std::string_view rest = text;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return invalid();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return text;
}

errs::Result<std::string> cleanHuggingFaceGGUFFile(std::string_view raw) {
  auto file = cleanHuggingFacePath("file", raw);
  if (!file) return file;
  if (!ends_with_gguf(base_name(*file))) {
    return errs::fail(unsupportedAction("llama.cpp Hugging Face file must be a GGUF file."));
  }
  return file;
}

errs::Result<std::pair<std::string, std::string>> splitHuggingFaceGGUFLocator(std::string_view model) {
  auto cleaned = cleanHuggingFacePath("model", model);
  if (!cleaned) return errs::fail(cleaned.error());
  size_t first = cleaned->find('/');
  size_t second = first == std::string::npos ? std::string::npos : cleaned->find('/', first + 1);
  if (second == std::string::npos) {
    return errs::fail(unsupportedAction("llama.cpp Hugging Face model must use repository/file GGUF path."));
  }
  return std::make_pair(cleaned->substr(0, second), cleaned->substr(second + 1));
}

bool validHuggingFaceRevision(std::string_view revision) {
  return !revision.empty() && revision != "." && revision != ".." &&
         revision.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos && !revision.starts_with("-");
}

errs::Result<std::string> cleanLlamaCppImportSourcePath(std::string_view raw) {
  std::string path = textfmt::trimmed(raw);
  if (path.empty()) return errs::fail(unsupportedAction("llama.cpp local file import requires sourcePath."));
  if (!path.starts_with("/") || path.find('\0') != std::string::npos || !ends_with_gguf(path)) {
    return errs::fail(unsupportedAction("llama.cpp sourcePath must be an absolute GGUF file path."));
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to inspect llama.cpp source model file."));
  }
  if (!S_ISREG(st.st_mode)) {
    return errs::fail(unsupportedAction("llama.cpp sourcePath must reference a regular GGUF file."));
  }
  return path;
}

errs::Result<llamaCppPullSource> llamaCppPullSourceFromOptionsWithProjector(bool projector_allowed,
                                                                            const ModelActionFileSource& in,
                                                                            std::string_view model) {
  llamaCppPullSource out;
  out.Source = in.Source;
  if (out.Source.empty()) {
    if (!textfmt::is_blank(in.SourcePath)) {
      out.Source = SourceLocalFile;
    } else if (!textfmt::is_blank(in.Repository) || !textfmt::is_blank(in.File) || !textfmt::is_blank(in.Revision)) {
      out.Source = SourceHuggingFace;
    }
  }
  const char* grouped = "llama.cpp grouped shards and projector files require a complete grouped install.";
  if (out.Source == SourceLocalFile) {
    if (!textfmt::is_blank(in.Repository) || !textfmt::is_blank(in.File) || !textfmt::is_blank(in.Revision)) {
      return errs::fail(unsupportedAction("llama.cpp local file import must not include Hugging Face fields."));
    }
    auto path = cleanLlamaCppImportSourcePath(in.SourcePath);
    if (!path) return errs::fail(path.error());
    if (!projector_allowed && !modelstorage::IsStandaloneLlamaCppFileName(base_name(*path))) return errs::fail(unsupportedAction(grouped));
    out.SourcePath = std::move(*path);
    return out;
  }
  if (out.Source != SourceHuggingFace) {
    return errs::fail(unsupportedAction("llama.cpp pull requires source local_file or huggingface."));
  }
  if (!textfmt::is_blank(in.SourcePath)) {
    return errs::fail(unsupportedAction("llama.cpp Hugging Face download must not include sourcePath."));
  }
  std::string repository = textfmt::trimmed(in.Repository);
  std::string file = textfmt::trimmed(in.File);
  if (repository.empty() && file.empty()) {
    auto split = splitHuggingFaceGGUFLocator(model);
    if (!split) return errs::fail(split.error());
    std::tie(repository, file) = std::move(*split);
  }
  auto repo = cleanHuggingFacePath("repository", repository);
  if (!repo) return errs::fail(repo.error());
  auto cleaned_file = cleanHuggingFaceGGUFFile(file);
  if (!cleaned_file) return errs::fail(cleaned_file.error());
  if (!projector_allowed && !modelstorage::IsStandaloneLlamaCppFileName(base_name(*cleaned_file))) return errs::fail(unsupportedAction(grouped));
  std::string revision = textfmt::trimmed(in.Revision);
  if (revision.empty()) revision = "main";
  if (!validHuggingFaceRevision(revision)) {
    return errs::fail(unsupportedAction("llama.cpp Hugging Face revision is invalid."));
  }
  out.Repository = std::move(*repo);
  out.File = std::move(*cleaned_file);
  out.Revision = std::move(revision);
  return out;
}

bool llamaCppProjectorModelID(std::string_view name) {
  return textfmt::ascii_lower(textfmt::trim_space(name)).ends_with(".mmproj.gguf");
}

std::string llamaCppProjectorPath(std::string_view model_path) {
  std::string_view base = base_name(model_path);
  size_t dot = base.rfind('.');
  std::string_view stem = model_path.substr(0, model_path.size() - (dot == std::string_view::npos ? 0 : base.size() - dot));
  return std::string(stem) + ".mmproj.gguf";
}

double llamaCppDownloadFraction(int64_t downloaded, int64_t total) {
  if (total > 0) return static_cast<double>(downloaded) / static_cast<double>(total);
  return downloaded > 0 ? 0.5 : 0.0;
}

int boundedDownloadProgress(int start, int end, double fraction) {
  if (start >= end) return start;
  fraction = std::clamp(fraction, 0.0, 1.0);
  int p = start + static_cast<int>(std::trunc(fraction * (end - start)));
  return p > start ? p : start + 1;
}

namespace llamacpp_pull_detail {

// Progress of one transfer over start..end of the job's range.
DownloadProgressFunc progressReporterRange(const ActionOptions& options, std::string label, std::string kind,
                                           std::string service_id, int start, int end) {
  if (!options.ReportProgress) return nullptr;
  return [report = options.ReportProgress, label = std::move(label), kind = std::move(kind),
          service_id = std::move(service_id), start, end](int64_t downloaded, int64_t total) -> errs::Status {
    json::object details{{"runtimeStatus", label},
                         {"modelSource", kind},
                         {"downloadedBytes", downloaded},
                         {"serviceId", service_id}};
    if (total > 0) details["totalBytes"] = total;
    if (auto st = report(boundedDownloadProgress(start, end, llamaCppDownloadFraction(downloaded, total)), details);
        !st) {
      return errs::fail(pullProgressError(st.error()));
    }
    return {};
  };
}

// Copies a file of this machine into a new managed file. The source is opened
// without following a link and checked through the open handle, so a link
// swapped in after the path check is refused.
errs::Result<WrittenModelFile> copyLocalLlamaCppFile(const ctx::Context& c, const std::string& source,
                                                     const std::string& target, const DownloadProgressFunc& progress,
                                                     std::string_view open_message) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return errs::fail(newActionError(CodeRequestFailed, std::string(open_message)));
  }
  std::shared_ptr<http::Body> body = std::make_shared<http::FileBody>(fd, "read");
  if (progress) body = std::make_shared<modelDownloadProgressReader>(body, st.st_size, progress);
  auto written = writeManagedModelFileWithDigest(c, target, *body, 0, llamaCppFileWriteMessages());
  (void)body->close();
  return written;
}

}  // namespace llamacpp_pull_detail

errs::Result<WrittenModelFile> LocalActionExecutor::downloadHuggingFaceLlamaCppFileWithDigest(
    const ctx::Context& c, const std::string& target, int64_t max_bytes, const DownloadProgressFunc& progress,
    const HubFileSource& source) {
  return downloadHuggingFaceFileWithDigest(downloadClient(), c, target, max_bytes, progress, source);
}

errs::Result<ActionResult> LocalActionExecutor::pullLlamaCpp(const ctx::Context& c, const domain::Service& service,
                                                             const ActionOptions& options) {
  auto runtime_id = llamaCppRuntimeModelID(options.Model);
  if (!runtime_id) return errs::fail(runtime_id.error());
  if (llamaCppProjectorModelID(options.Model)) {
    return errs::fail(
        unsupportedAction("llama.cpp model names ending in .mmproj.gguf are reserved for attached projectors."));
  }
  const std::string_view name = base_name(*runtime_id);
  if (modelstorage::IsLlamaCppShardFileName(name)) {
    return errs::fail(unsupportedAction("This GGUF file is one part of a model split into several files. Halyx "
                                        "downloads only models published as one GGUF file."));
  }
  if (modelstorage::IsLlamaCppProjectorFileName(name)) {
    return errs::fail(
        unsupportedAction("This GGUF file is a vision projector, not a model. Download the model file instead."));
  }
  if (!modelstorage::IsStandaloneLlamaCppFileName(name)) {
    return errs::fail(unsupportedAction("llama.cpp single-file pull and import require a standalone GGUF model name."));
  }
  auto models_dir = llamaCppModelsDir(service);
  if (!models_dir) return errs::fail(models_dir.error());
  const std::string dir(textfmt::trim_right(*models_dir, '/'));
  // The id is a checked relative path (no "." or ".." parts), so the target
  // stays inside the models folder.
  const std::string target = dir + "/" + *runtime_id;

  auto source = llamaCppPullSourceFromOptionsWithProjector(
      false,
      ModelActionFileSource{options.Source, options.SourcePath, options.Repository, options.File, options.Revision},
      options.Model);
  if (!source) return errs::fail(source.error());
  std::optional<llamaCppPullSource> projector;
  if (options.Projector) {
    ModelActionFileSource p = *options.Projector;
    if (p.Source.empty()) p.Source = source->Source;
    if (p.Source != source->Source) {
      return errs::fail(unsupportedAction("llama.cpp model and projector must use the same source kind."));
    }
    auto ps = llamaCppPullSourceFromOptionsWithProjector(true, p, p.File);
    if (!ps) return errs::fail(ps.error());
    projector = std::move(*ps);
  }

  std::optional<huggingFaceModelInfo> info;
  if (source->Source == SourceHuggingFace) {
    auto [info_ctx, cancel] = ctx::with_timeout(c, llamaCppModelInfoTimeout);
    ctx::CancelGuard guard(cancel);
    // Without the description the file comes from the requested revision and
    // is not compared with published values.
    if (auto got = fetchHuggingFaceModelInfo(downloadClient(), info_ctx, source->Repository, source->Revision);
        got && validHuggingFaceRevision(got->SHA)) {
      info = std::move(*got);
    }
  }
  const std::string projector_path = projector ? llamaCppProjectorPath(target) : std::string();

  auto report = [&](int progress, json::object details, std::string_view message) -> errs::Status {
    if (!options.ReportProgress) return {};
    if (auto st = options.ReportProgress(progress, details); !st) {
      return errs::fail(storeError(std::string(message), st.error()));
    }
    return {};
  };
  const std::string pull_message = "Unable to save llama.cpp model pull progress.";
  if (auto st = report(llamaCppPullProgressPreparing,
                       json::object{{"runtimeStatus", "preparing llama.cpp model import"},
                                    {"modelSource", source->Source},
                                    {"serviceId", service.ID}},
                       pull_message);
      !st) {
    return errs::fail(st.error());
  }

  // What this pull placed goes again when a later step fails.
  bool model_placed = false, projector_placed = false, succeeded = false;
  struct Cleanup {
    const std::string& target;
    const std::string& projector;
    bool& model_placed;
    bool& projector_placed;
    bool& succeeded;
    ~Cleanup() {
      if (succeeded) return;
      if (model_placed) ::unlink(target.c_str());
      if (projector_placed) ::unlink(projector.c_str());
    }
  } cleanup{target, projector_path, model_placed, projector_placed, succeeded};

  const int model_end = projector ? llamaCppPullProgressProjectorStart - 1 : llamaCppPullProgressDownloadingEnd;
  bool adopted = false;
  int64_t imported_bytes = 0;
  std::string digest;
  if (options.AdoptExistingTarget) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        return errs::fail(unsupportedAction("llama.cpp existing target must be a regular GGUF file."));
      }
      adopted = true;
      imported_bytes = st.st_size;
    } else if (errno != ENOENT) {
      return errs::fail(newActionError(CodeRequestFailed, "Unable to inspect existing llama.cpp model file.",
                                       errs::from_errno(errno, "lstat")));
    }
  }
  if (!adopted) {
    errs::Result<WrittenModelFile> written;
    if (source->Source == SourceLocalFile) {
      written = copyLocalLlamaCppFile(
          c, source->SourcePath, target,
          progressReporterRange(options, "copying local llama.cpp model", source->Source, service.ID,
                                llamaCppPullProgressDownloadingStart, model_end),
          "Unable to open llama.cpp source model file.");
    } else {
      if (auto st = report(llamaCppPullProgressDownloadingStart,
                           json::object{{"runtimeStatus", "downloading llama.cpp model"},
                                        {"modelSource", source->Source},
                                        {"serviceId", service.ID}},
                           pull_message);
          !st) {
        return errs::fail(st.error());
      }
      HubFileSource hub{source->Repository, source->File, info ? info->SHA : source->Revision};
      written = downloadHuggingFaceLlamaCppFileWithDigest(
          c, target, -1,
          progressReporterRange(options, "downloading llama.cpp model", source->Source, service.ID,
                                llamaCppPullProgressDownloadingStart, model_end),
          hub);
      if (written && info) {
        if (auto st = llamaCppVerifyPublishedDigest(source->File, written->bytes, written->digest, *info); !st) {
          ::unlink(target.c_str());
          return errs::fail(st.error());
        }
      }
    }
    if (!written) return errs::fail(written.error());
    imported_bytes = written->bytes;
    digest = written->digest;
  }
  // A file that was there before the pull is the user's: never removed.
  model_placed = !adopted;

  WrittenModelFile projector_file;
  if (projector) {
    if (auto st = report(llamaCppPullProgressProjectorStart,
                         json::object{{"runtimeStatus", "importing llama.cpp multimodal projector"},
                                      {"modelSource", projector->Source},
                                      {"serviceId", service.ID}},
                         "Unable to save llama.cpp projector progress.");
        !st) {
      return errs::fail(st.error());
    }
    errs::Result<WrittenModelFile> written;
    if (projector->Source == SourceLocalFile) {
      written = copyLocalLlamaCppFile(
          c, projector->SourcePath, projector_path,
          progressReporterRange(options, "copying local llama.cpp multimodal projector", projector->Source,
                                service.ID, llamaCppPullProgressProjectorStart, llamaCppPullProgressDownloadingEnd),
          "Unable to open llama.cpp projector source file.");
    } else {
      written = downloadHuggingFaceLlamaCppFileWithDigest(
          c, projector_path, -1,
          progressReporterRange(options, "downloading llama.cpp multimodal projector", projector->Source, service.ID,
                                llamaCppPullProgressProjectorStart, llamaCppPullProgressDownloadingEnd),
          HubFileSource{projector->Repository, projector->File, projector->Revision});
    }
    if (!written) return errs::fail(written.error());
    projector_file = std::move(*written);
    projector_placed = true;
  }

  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return errs::fail(newActionError(CodeRequestFailed, "Unable to inspect imported llama.cpp model file."));
  }
  modelstorage::LlamaCppModelFile layout;
  layout.RuntimeModelID = *runtime_id;
  layout.ModelPath = target;
  layout.SizeBytes = st.st_size;
  layout.ModifiedAt = timex::Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (projector) {
    layout.MMProjPath = projector_path;
    layout.MMProjSizeBytes = projector_file.bytes;
    layout.SizeBytes += projector_file.bytes;
    layout.CompanionPaths = {projector_path};
  }
  const char* unrepresentable = "llama.cpp imported model cannot be represented as a Halyx model ID.";
  auto built = llamaCppModelForLayout(service, layout);
  if (!built) return errs::fail(unsupportedAction(unrepresentable));
  domain::Model model = std::move(*built);
  const std::string model_id = textfmt::is_blank(options.ModelID) ? service.ID + "/" + options.Model : options.ModelID;
  if (!domain::IsValidModelID(model_id)) return errs::fail(unsupportedAction(unrepresentable));
  model.ID = model_id;

  json::object md = model.Metadata;
  md["modelSource"] = source->Source;
  md["importedBy"] = "quav-halyx";
  md["importedBytes"] = imported_bytes;
  if (!digest.empty()) md["artifactDigest"] = digest;
  if (source->Source == SourceHuggingFace) {
    md["sourceRepository"] = source->Repository;
    md["sourceFile"] = source->File;
    md["sourceRevision"] = source->Revision;
    if (info) {
      md["sourceCommit"] = info->SHA;
      if (!info->License.empty()) {
        md["license"] = info->License;
        md["licenseVerified"] = true;
      }
    }
  }
  if (projector) {
    const std::string prefix = dir + "/";
    if (!projector_path.starts_with(prefix)) {
      return errs::fail(unsupportedAction("llama.cpp projector cannot be represented as managed model metadata."));
    }
    md["projectorModelId"] = projector_path.substr(prefix.size());
    md["projectorSizeBytes"] = projector_file.bytes;
    md["projectorSource"] = projector->Source;
    md["projectorArtifactDigest"] = projector_file.digest;
    if (projector->Source == SourceHuggingFace) {
      md["projectorRepository"] = projector->Repository;
      md["projectorFile"] = projector->File;
      md["projectorRevision"] = projector->Revision;
    }
  }
  model.Metadata = std::move(md);

  if (auto st = report(llamaCppPullProgressImported,
                       json::object{{"runtimeStatus", "imported llama.cpp model"},
                                    {"installedModelCount", 1},
                                    {"modelSource", source->Source},
                                    {"serviceId", service.ID}},
                       pull_message);
      !st) {
    return errs::fail(st.error());
  }

  ActionResult result;
  result.Provider = localProviderForService(service);
  result.Details = json::object{{"model", options.Model},         {"modelId", model_id},
                                {"modelSource", source->Source},  {"importedBytes", imported_bytes},
                                {"installedModelCount", 1},       {"serviceId", service.ID}};
  if (adopted) result.Details["adoptedExistingTarget"] = true;
  if (projector) {
    result.Details["projectorAttached"] = true;
    result.Details["projectorBytes"] = projector_file.bytes;
  }
  result.Model = std::move(model);
  succeeded = true;
  return result;
}

}  // namespace halyx::modelactions
