#include "internal/runtimes/mlx_facts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "internal/config/config.h"
#include "internal/fileio/fileio.h"
#include "internal/logging/logging.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/launch.h"
#include "internal/runtimes/managed_versions.h"
#include "internal/runtimes/process.h"
#include "internal/runtimes/seams.h"
#include "internal/textfmt/textfmt.h"

extern char** environ;

namespace halyx::runtimes {

namespace {

namespace fs = std::filesystem;

std::string mlxFactsLower(std::string_view s) { return textfmt::ascii_lower(textfmt::trim_space(s)); }

const boost::json::value* mlxFactsMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

const boost::json::object* mlxFactsObject(const boost::json::object& o, std::string_view key) {
  auto v = mlxFactsMember(o, key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

bool mlxFactsPositive(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return false;
  auto v = mlxFactsMember(*o, key);
  if (v == nullptr) return false;
  if (v->is_double()) return v->get_double() > 0;
  if (v->is_int64()) return v->get_int64() > 0;
  if (v->is_uint64()) return v->get_uint64() > 0;
  return false;
}

std::string mlxFactsRawModelType(const boost::json::object& config) {
  auto v = mlxFactsMember(config, "model_type");
  return v && v->is_string() ? mlxFactsLower(v->get_string()) : "";
}

bool mlxConfigHasMTPHeads(const boost::json::object& config) {
  const auto* text = mlxFactsObject(config, "text_config");
  return mlxFactsPositive(&config, "mtp_num_hidden_layers") || mlxFactsPositive(&config, "num_nextn_predict_layers") ||
         mlxFactsPositive(text, "mtp_num_hidden_layers") || mlxFactsPositive(text, "num_nextn_predict_layers");
}

std::string mlxFactsMetadataText(const boost::json::object& metadata, std::string_view key) {
  auto v = mlxFactsMember(metadata, key);
  return v && v->is_string() ? std::string(textfmt::trim_space(v->get_string())) : "";
}

// The JSON object a file holds; nothing when it cannot be read or holds
// anything else.
std::optional<boost::json::object> mlxFactsReadJSONObject(const std::string& path) {
  auto text = fileio::read_file(path);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

bool mlxFactsHasControl(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

bool mlxFactsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

errs::Result<std::string> mlxFactsRunCommand(const ctx::Context& c, const std::string& command,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::fail(errs::New(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> argv_s{command};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = mergeEnvironment(childEnviron(), env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errs::fail(errs::New(fmt::format("start {}: {}", command, std::strerror(rc))));
  }
  std::string output;
  bool killed = false;
  char buf[4096];
  while (true) {
    if (!killed && c.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return errs::fail(c.err() ? c.err() : errs::New("killed"));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return errs::fail(errs::New(fmt::format("exit status {}", WEXITSTATUS(status))));
  return errs::fail(errs::New(fmt::format("signal: {}", WTERMSIG(status))));
}

// The weight names of a model: the index's weight map, else the headers of
// its safetensors files.
std::vector<std::string> mlxFactsWeightNames(const std::string& model_path) {
  std::vector<std::string> names;
  auto parse_keys = [&](std::string_view text, bool weight_map) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const boost::json::object* o = &v.get_object();
    if (weight_map) o = mlxFactsObject(*o, "weight_map");
    if (o == nullptr) return;
    for (const auto& kv : *o) names.emplace_back(kv.key());
  };
  if (auto index = fileio::read_file(model_path + "/model.safetensors.index.json")) {
    parse_keys(*index, true);
    return names;
  }
  std::error_code ec;
  for (fs::directory_iterator it(model_path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".safetensors") continue;
    std::ifstream in(it->path(), std::ios::binary);
    unsigned char len_bytes[8];
    if (!in.read(reinterpret_cast<char*>(len_bytes), 8)) continue;
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | len_bytes[i];
    if (len == 0 || len > 100'000'000) continue;
    std::string header(len, '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(len))) continue;
    parse_keys(header, false);
  }
  return names;
}

bool mlxFactsHasMTPWeights(std::string_view model_path_in) {
  std::string model_path(textfmt::trim_space(model_path_in));
  if (model_path.empty()) return false;
  for (const auto& name : mlxFactsWeightNames(model_path)) {
    for (std::string_view prefix : {"mtp.", "model.mtp.", "model.language_model.mtp.", "language_model.mtp."}) {
      if (std::string_view(name).starts_with(prefix)) return true;
    }
  }
  return false;
}

// A sidecar declared by config.json (mlx_lm_extra_tensors.mtp_file) that is a
// regular file inside the model folder, with a runtime manifest beside it.
std::optional<MTPLXSidecar> mlxFactsSidecarPending(std::string_view model_path_in) {
  std::string model_path(textfmt::trim_space(model_path_in));
  if (model_path.empty() || mlxModelMetadata().HasMTPWeights(model_path)) return std::nullopt;
  auto config = readMLXRuntimeModelConfig(model_path);
  if (!config) return std::nullopt;
  const auto* extra = mlxFactsObject(*config, "mlx_lm_extra_tensors");
  if (extra == nullptr) return std::nullopt;
  auto file = mlxFactsMember(*extra, "mtp_file");
  if (file == nullptr || !file->is_string()) return std::nullopt;
  auto rel = cleanManifestRelativePath(file->get_string());
  if (!rel) return std::nullopt;
  std::string sidecar = model_path + "/" + *rel;
  if (!mlxFactsRegularFile(sidecar)) return std::nullopt;
  std::string manifest = model_path + "/mtplx_runtime.json";
  if (!mlxFactsReadJSONObject(manifest)) return std::nullopt;
  return MTPLXSidecar{model_path, sidecar, manifest};
}

constexpr std::string_view mlxImportProgram =
    "import json, sys\n"
    "from omlx.oq import import_mtplx_sidecar\n"
    "print(json.dumps(import_mtplx_sidecar(sys.argv[1])))\n";

}  // namespace

std::string MLXConfigModelType(const boost::json::object& config) {
  auto v = mlxFactsMember(config, "model_type");
  return normalizeMLXModelType(v && v->is_string() ? std::string_view(v->get_string()) : std::string_view());
}

bool MLXConfigSupportsDFlashTarget(const boost::json::object& config) {
  auto t = mlxFactsRawModelType(config);
  return t.find("qwen") != std::string::npos || t == "gemma4" || t == "gemma4_text";
}

bool MLXConfigSupportsDFlashDraft(const boost::json::object& config) {
  const auto* dflash = mlxFactsObject(config, "dflash_config");
  bool block = mlxFactsPositive(&config, "block_size") || mlxFactsPositive(dflash, "block_size") ||
               mlxFactsPositive(dflash, "runtime_block_size");
  if (!block || !mlxFactsPositive(&config, "head_dim") || !mlxFactsPositive(&config, "num_target_layers")) {
    return false;
  }
  if (dflash != nullptr && !dflash->empty()) return true;
  std::vector<std::string> names;
  if (auto a = mlxFactsMember(config, "architectures"); a && a->is_array()) {
    for (const auto& v : a->get_array()) {
      if (v.is_string() && !textfmt::trim_space(v.get_string()).empty()) names.emplace_back(v.get_string());
    }
  }
  if (const auto* auto_map = mlxFactsObject(config, "auto_map")) {
    for (const auto& kv : *auto_map) {
      if (kv.value().is_string()) names.emplace_back(kv.value().get_string());
    }
  }
  for (const auto& n : names) {
    if (mlxFactsLower(n).find("dflash") != std::string::npos) return true;
  }
  return false;
}

bool MLXConfigSupportsNativeMTP(const boost::json::object& config) {
  auto t = mlxFactsRawModelType(config);
  if (t == "gemma4") {
    const auto* text = mlxFactsObject(config, "text_config");
    if (text == nullptr || mlxFactsObject(*text, "mtp_assistant_config") == nullptr) return false;
    return mlxConfigHasMTPHeads(config);
  }
  if (t.starts_with("qwen3_5") || t.starts_with("qwen3_6") || t == "qwen4_exp" || t.starts_with("deepseek_v4")) {
    return mlxConfigHasMTPHeads(config);
  }
  return false;
}

std::optional<boost::json::object> readMLXRuntimeModelConfig(std::string_view model_path) {
  return mlxFactsReadJSONObject(std::string(model_path) + "/config.json");
}

std::optional<std::string> MLXRuntimeModelName(const domain::Model& model) {
  for (auto key : {"runtimeName", "upstreamModelId"}) {
    auto v = mlxFactsMember(model.Metadata, key);
    if (v == nullptr || !v->is_string()) continue;
    auto trimmed = textfmt::trim_space(v->get_string());
    if (trimmed.empty() || mlxFactsHasControl(trimmed)) continue;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> MLXManagedModelPath(std::string_view model_cache_dir, const domain::Model& model) {
  auto cache = textfmt::trim_space(model_cache_dir);
  if (cache.empty()) return std::nullopt;
  std::string repo = mlxFactsMetadataText(model.Metadata, "sourceRepository");
  std::string commit = mlxFactsMetadataText(model.Metadata, "sourceCommit");
  if (repo.empty() || repo.find('\0') != repo.npos || repo.find('\\') != repo.npos || repo.front() == '/') {
    return std::nullopt;
  }
  size_t segments = 0;
  size_t start = 0;
  while (true) {
    size_t slash = repo.find('/', start);
    std::string_view seg = std::string_view(repo).substr(start, slash == repo.npos ? repo.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    ++segments;
    if (slash == repo.npos) break;
    start = slash + 1;
  }
  if (segments < 2) return std::nullopt;
  if (commit.empty() || commit.find_first_of(std::string_view("\0/\\", 3)) != commit.npos || commit == "." ||
      commit == "..") {
    return std::nullopt;
  }
  std::string flat;
  for (char ch : repo) {
    if (ch == '/') {
      flat += "--";
    } else {
      flat += ch;
    }
  }
  return config::clean_path(std::string(cache) + "/mlx/huggingface/hub/models--" + flat + "/snapshots/" + commit);
}

std::vector<std::string> mlxManagedSnapshotDirs(std::string_view model_cache_dir) {
  std::vector<std::string> out;
  std::string hub = MLXHubDir(model_cache_dir);
  if (hub.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator models(hub, ec), end; !ec && models != end; models.increment(ec)) {
    if (!models->path().filename().string().starts_with("models--")) continue;
    std::error_code sec;
    for (fs::directory_iterator snap(models->path() / "snapshots", sec); !sec && snap != end; snap.increment(sec)) {
      std::error_code dec;
      if (fs::is_directory(snap->path(), dec)) out.push_back(snap->path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

MLXModelMetadataReader& mlxModelMetadata() {
  static MLXModelMetadataReader reader{mlxFactsHasMTPWeights, mlxFactsSidecarPending};
  return reader;
}

MLXImportCommandFunc& runMLXImportCommand() {
  static MLXImportCommandFunc run = mlxFactsRunCommand;
  return run;
}

errs::Result<bool> ImportMTPLXSidecar(const ctx::Context& c, std::string_view command, std::string_view model_cache_dir,
                                      std::string_view model_path) {
  auto pending = mlxModelMetadata().MTPLXSidecarPending(model_path);
  if (!pending) return false;
  auto trimmed = textfmt::trim_space(command);
  std::string bundle = trimmed.empty() ? "" : config::dir_path(trimmed);
  if (bundle.empty() || bundle == ".") return true;
  std::string python = bundle + "/python/bin/python3";
  struct stat st {};
  if (::stat(python.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
  auto env = mlxRuntimeEnv(command, model_cache_dir);
  env.push_back("PYTHONPATH=" + bundle + "/_vendor");
  auto ran = runMLXImportCommand()(c, python, {"-c", std::string(mlxImportProgram), pending->ModelPath}, env);
  if (!ran) return errs::fail(ran.error());
  return true;
}

void importPendingMLXSidecars(const ctx::Context& c, std::string_view command, std::string_view model_cache_dir) {
  if (textfmt::trim_space(command).empty() || textfmt::trim_space(model_cache_dir).empty()) return;
  for (const auto& dir : mlxManagedSnapshotDirs(model_cache_dir)) {
    if (c.done()) return;
    if (auto imported = ImportMTPLXSidecar(c, command, model_cache_dir, dir); !imported) {
      logging::warn("MLX MTPLX sidecar import failed", {{"error", imported.error()}});
    }
  }
}

std::optional<std::array<int64_t, 3>> parseMLXVersion(std::string_view text) {
  std::array<int64_t, 3> out{};
  size_t part = 0;
  size_t start = 0;
  while (true) {
    if (part == 3) return std::nullopt;
    size_t dot = text.find('.', start);
    auto seg = text.substr(start, dot == text.npos ? text.npos : dot - start);
    if (seg.empty() || seg.size() > 9) return std::nullopt;
    int64_t v = 0;
    for (char ch : seg) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    out[part++] = v;
    if (dot == text.npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

bool workerMLXAtLeast(std::string_view bundle_dir, const std::array<int64_t, 3>& want) {
  for (auto sub : {"_vendor_rdma", "_vendor"}) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(std::string(bundle_dir) + "/" + sub, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name.starts_with("mlx-") && name.ends_with(".dist-info")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      auto version = parseMLXVersion(std::string_view(name).substr(4, name.size() - 4 - 10));
      if (version) return *version >= want;
    }
  }
  return false;
}

MLXWorkerSupport InstalledMLXWorkerSupport(std::string_view runtime_dir, const domain::Service& service) {
  auto launcher = ResolveClusterWorkerBundle(runtime_dir, service);
  if (!launcher) return {};
  std::string bundle = config::dir_path(*launcher);
  MLXWorkerSupport out;
  static const std::vector<std::pair<std::string, std::string>> families = {
      {"deepseek_v41", "_vendor/omlx/patches/deepseek_v41_mlx_lm/__init__.py"},
      {"glm_moe_dsa", "_vendor/omlx/patches/glm_moe_dsa/__init__.py"}};
  for (const auto& [family, file] : families) {
    if (mlxFactsRegularFile(bundle + "/" + file)) out.Families.push_back(family);
  }
  std::sort(out.Families.begin(), out.Families.end());
  out.NativeMTP = std::find(out.Families.begin(), out.Families.end(), "deepseek_v41") != out.Families.end() &&
                  mlxFactsRegularFile(bundle + "/_vendor/omlx/cluster/mtp_sync.py");
  out.RDMAWires = workerMLXAtLeast(bundle, {0, 32, 4});
  return out;
}

}  // namespace halyx::runtimes
