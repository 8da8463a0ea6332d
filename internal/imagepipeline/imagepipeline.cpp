#include "internal/imagepipeline/imagepipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "internal/hashing/hashing.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace halyx::imagepipeline {

// ---- the table

std::string hubBaseURL = "https://huggingface.co";
std::string kleinPublisher = "quav-halyx";

namespace {

// The published digests are filled in by the release process; until then a
// pull or verification of these files fails instead of trusting them.
constexpr std::string_view unpublishedDigest = "";

Artifact artifact(std::string slot, std::string repository, std::string revision, std::string file, int64_t size) {
  return Artifact{std::move(slot), std::move(repository), std::move(revision), std::move(file),
                  std::string(unpublishedDigest), size};
}

Artifact sharedFluxVAE() {
  return artifact("vae", "Comfy-Org/Flux-2-Dev", "9630c1b4b6e690497ae0c19bb6b1b35d4ebedcb7",
                  "split_files/vae/flux2-vae.safetensors", 336213556);
}

}  // namespace

std::vector<Bundle> builtinBundles() {
  std::vector<Bundle> out;
  out.push_back(Bundle{
      .ID = "images/flux-3-image-klein-q4",
      .Directory = "flux-3-image-klein-q4-v1",
      .Name = "FLUX.3 Image Klein",
      .Recipe = "flux3-klein",
      .License = "flux-community",
      .LicenseURL = hubBaseURL + "/black-forest-labs/flux-3-image-klein/blob/main/LICENSE.md",
      .Restricted = true,
      .Artifacts = {artifact("diffusion_model", kleinPublisher + "/flux-3-image-klein-GGUF",
                             "1c2ad2f9b9247ccca6506a23bdb033fdb0873321", "flux3-image-klein-Q4_K.gguf", 3514023104),
                    artifact("llm", "Qwen/Qwen3-VL-4B-Instruct-GGUF", "1cd86afb9a95c410a6038ab3b40d8b578c892266",
                             "Qwen3VL-4B-Instruct-Q4_K_M.gguf", 2497281664),
                    sharedFluxVAE()},
      .DefaultSteps = 8,
      .QualitySteps = {{"low", 8}, {"medium", 12}, {"high", 16}},
      .MaxReferenceImages = 10,
  });
  out.push_back(Bundle{
      .ID = "images/ernie-image-turbo-q4",
      .Directory = "ernie-image-turbo-q4-v1",
      .Name = "ERNIE-Image Turbo",
      .Recipe = "ernie-image-turbo",
      .License = "apache-2.0",
      .LicenseURL = hubBaseURL + "/baidu/ERNIE-Image-Turbo",
      .Artifacts = {artifact("diffusion_model", "unsloth/ERNIE-Image-Turbo-GGUF",
                             "a38270280633a5d318a9f51c18ef95eefb07c423", "ernie-image-turbo-Q4_K_M.gguf", 5019124416),
                    artifact("llm", "unsloth/Ministral-3-3B-Instruct-2512-GGUF",
                             "7564922f37fa5bbb62b87f09a55c12f1f91d7a6a", "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf",
                             2146497824),
                    sharedFluxVAE()},
      .DefaultSteps = 8,
  });
  out.push_back(Bundle{
      .ID = "images/qwen-image-2.1-turbo-q4",
      .Directory = "qwen-image-2.1-turbo-q4-v1",
      .Name = "Qwen-Image 2.1 Turbo",
      .Recipe = "qwen-image-21",
      .License = "qwen-research",
      .LicenseURL = hubBaseURL + "/Qwen/Qwen-Image-2.1-Turbo/blob/main/LICENSE",
      .Restricted = true,
      .Artifacts = {artifact("diffusion_model", "unsloth/Qwen-Image-2.1-Turbo-GGUF",
                             "bd53e520a64472adaff780da0b2f2d7eb1605e30", "qwen-image-2.1-turbo-Q4_K_M.gguf", 4199565120),
                    artifact("llm", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "f982a07559d4a2f6c8744d840bf6fccab30eea96",
                             "Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5027784800),
                    artifact("llm_vision", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "f982a07559d4a2f6c8744d840bf6fccab30eea96",
                             "mmproj-Qwen3VL-8B-Instruct-F16.gguf", 1159029824),
                    artifact("vae", "Comfy-Org/Qwen-Image-2.1", "5dc5850eb514a3685f6a03a2641728a8f7549c69",
                             "vae/qwen_image_2.1_vae_bf16.safetensors", 675509688)},
      .DefaultSteps = 8,
      .Sigmas = {1.0, 0.978453, 0.95418, 0.926626, 0.89508, 0.845148, 0.704534, 0.414568, 0},
      .MaxReferenceImages = 3,
  });
  out.push_back(Bundle{
      .ID = "images/flux-2-klein-9b-q4",
      .Directory = "flux-2-klein-9b-q4-v1",
      .Name = "FLUX.2 klein 9B",
      .Recipe = "flux2-klein-9b",
      .License = "flux-non-commercial",
      .LicenseURL = hubBaseURL + "/black-forest-labs/FLUX.2-klein-9B/blob/main/LICENSE.md",
      .Restricted = true,
      .Artifacts = {artifact("diffusion_model", kleinPublisher + "/FLUX.2-klein-9B-GGUF",
                             "cc588497a95ffc2937ebbd6b9b3916a11ada6e5b", "flux-2-klein-9b-Q4_0.gguf", 5616208032),
                    artifact("llm", "unsloth/Qwen3-8B-GGUF", "a6adef130ffb23ddaf1a62fec9dced968c9bc482",
                             "Qwen3-8B-Q4_K_M.gguf", 5027784512),
                    sharedFluxVAE()},
      .DefaultSteps = 4,
  });
  return out;
}

std::function<std::vector<Bundle>()> bundleTable = builtinBundles;

// ---- artifacts and bundles

std::string Artifact::Category() const {
  if (Slot == "diffusion_model") return "diffusion_models";
  if (Slot == "vae") return "vae";
  return "text_encoders";
}

std::string Artifact::RelativePath() const {
  std::string_view file = File;
  while (!file.empty() && file.back() == '/') file.remove_suffix(1);
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  // A name the table never holds ("", ".", "..") would clean away.
  if (file.empty() || file == "." || file == "..") return Category();
  return Category() + "/" + std::string(file);
}

namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += name;
  return out;
}

// A real directory, not a link, named by path.
bool ownedDirectory(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Hashes one artifact through the bundle handle with the shared buffer.
errs::Status verifyArtifact(const ctx::Context& c, const fileio::RootedDir& bundle, const Artifact& a,
                            std::vector<char>& buffer) {
  const std::string rel = a.RelativePath();
  auto entry = bundle.safe_stat(rel);
  if (!entry || !S_ISREG(entry->st_mode) || entry->st_size != a.Size)
    return errs::fail("image component is missing or invalid");
  auto fd = bundle.open_file(rel, O_RDONLY);
  if (!fd) return errs::fail("image component is unavailable");
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{*fd};
  struct stat opened{};
  if (::fstat(*fd, &opened) != 0 || !sameFile(opened, *entry)) return errs::fail("image component changed");
  hashing::Sha256 digest;
  int64_t total = 0;
  for (;;) {
    if (c.done()) return errs::fail(c.err());
    ssize_t n = ::read(*fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::fail("image component could not be verified");
    }
    if (n == 0) break;
    total += n;
    if (total > a.Size) return errs::fail("image component changed");
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  auto sum = digest.finish();
  if (total != a.Size || hashing::hex(sum) != a.SHA256) return errs::fail("image component checksum mismatch");
  return {};
}

}  // namespace

std::string Bundle::Path(std::string_view cache) const {
  if (cache.empty()) return "";
  return join(Root(cache), Directory);
}

bool Bundle::Available(std::string_view cache) const {
  if (!ManagedRoot(cache)) return false;
  const std::string folder = Path(cache);
  if (!ownedDirectory(folder)) return false;
  for (const auto& a : Artifacts) {
    if (!ownedDirectory(join(folder, a.Category()))) return false;
    struct stat st{};
    const std::string file = join(folder, a.RelativePath());
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != a.Size) return false;
  }
  return true;
}

errs::Status Bundle::VerifyManaged(const ctx::Context& c, std::string_view cache) const {
  auto root = OpenManagedRoot(cache);
  if (!root) return errs::fail(root.error());
  auto entry = root->entry_stat(Directory);
  if (!entry || !S_ISDIR(entry->st_mode)) return errs::fail("image model is unavailable");
  auto folder = root->open_dir(Directory);
  if (!folder) return errs::fail(folder.error());
  std::vector<char> buffer(verifyBufferBytes);
  for (const auto& a : Artifacts) {
    if (c.done()) return errs::fail(c.err());
    if (auto st = verifyArtifact(c, *folder, a, buffer); !st) return st;
  }
  return {};
}

int64_t Bundle::DownloadBytes() const {
  int64_t total = 0;
  for (const auto& a : Artifacts) total += a.Size;
  return total;
}

std::vector<std::string> Bundle::SupportedParameters() const {
  std::vector<std::string> out{"size", "seed", "guidance_scale", "negative_prompt", "n", "output_format",
                               "response_format"};
  if (!QualitySteps.empty()) {
    out.emplace_back("quality");
    out.emplace_back("steps");
  }
  return out;
}

domain::ImageModelBundle Bundle::Summary(bool is_default) const {
  return domain::ImageModelBundle{
      .ID = ID,
      .ServiceID = std::string(ServiceID),
      .Name = Name,
      .DownloadBytes = DownloadBytes(),
      .LicenseURL = LicenseURL,
      .ResearchOnly = Restricted,
      .License = License,
      .Edit = MaxReferenceImages > 0,
      .Default = is_default,
  };
}

// ---- operations

std::vector<Bundle> Bundles() { return bundleTable(); }

std::optional<Bundle> Find(std::string_view id) {
  for (auto& b : Bundles())
    if (b.ID == id) return std::move(b);
  return std::nullopt;
}

Bundle Default() { return Bundles().front(); }

std::string Root(std::string_view cache) {
  if (cache.empty()) return "";
  return join(cache, "images");
}

bool ManagedRoot(std::string_view cache) { return ownedDirectory(Root(cache)); }

std::vector<Bundle> AvailableBundles(std::string_view cache) {
  std::vector<Bundle> out;
  for (auto& b : Bundles())
    if (b.Available(cache)) out.push_back(std::move(b));
  return out;
}

errs::Result<fileio::RootedDir> OpenManagedRoot(std::string_view cache) {
  if (!ManagedRoot(cache)) return errs::fail("image storage is unavailable");
  const std::string root = Root(cache);
  struct stat before{};
  if (::lstat(root.c_str(), &before) != 0) return errs::fail(errs::from_errno(errno, "lstat " + root));
  auto handle = fileio::RootedDir::open(root);
  if (!handle) return errs::fail(handle.error());
  auto after = handle->self_stat();
  if (!after || !sameFile(before, *after)) return errs::fail("image storage changed");
  return std::move(*handle);
}

errs::Status VerifyInstalled(const ctx::Context& c, std::string_view cache) {
  auto available = AvailableBundles(cache);
  if (available.empty()) return errs::fail("image model is unavailable");
  for (const auto& b : available)
    if (auto st = b.VerifyManaged(c, cache); !st) return st;
  return {};
}

errs::Result<std::vector<std::string>> StartArgs(std::string_view cache, std::string_view host,
                                                 std::string_view port) {
  auto bundles = Bundles();
  bool any = false;
  for (const auto& b : bundles) any = any || b.Available(cache);
  if (!any) return errs::fail("prepare the image model before starting local images");
  std::vector<std::string> args{"--halyx-managed", "--listen-ip", std::string(host), "--listen-port",
                                std::string(port)};
  for (const auto& b : bundles) {
    args.emplace_back("--model-dir");
    args.push_back(b.Path(cache));
  }
  const std::string optional = join(Root(cache), ".optional-models");
  args.insert(args.end(), {"--lora-model-dir", optional, "--hires-upscalers-dir", optional, "--offload-to-cpu",
                           "--log-level", "error"});
  return args;
}

bool SupportsHost(std::string_view os, std::string_view arch, std::string_view version) {
  if (os != "darwin" || arch != "arm64") return false;
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  long value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size()) return false;
  return value >= MinimumMacOS;
}

std::string HostOSVersion() {
#ifdef __APPLE__
  char text[64] = {};
  size_t size = sizeof(text);
  if (::sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) == 0) return std::string(text);
#endif
  return "";
}

std::map<std::string, int64_t> Limits() {
  return {{"minDimension", MinDimension}, {"maxDimension", MaxDimension}, {"dimensionStep", DimensionStep},
          {"maxSteps", MaxSteps},         {"maxGuidance", MaxGuidance},   {"maxImages", MaxImages}};
}

std::vector<std::string> RequestFields() {
  return {"model", "prompt",          "n",               "size",   "quality",        "seed",
          "steps", "guidance_scale",  "negative_prompt", "output_format", "response_format", "stream",
          "partial_images", "user"};
}

}  // namespace halyx::imagepipeline
