#include "internal/mlxmeta/mlxmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "internal/fileio/fileio.h"
#include "internal/jsonx/jsonx.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::mlxmeta {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> mtpWeightPrefixes = {"mtp.", "language_model.mtp.", "model.mtp.",
                                                               "model.language_model.mtp."};
constexpr std::array<std::string_view, 3> mtplxSidecarCandidates = {"mtp.safetensors", "mtp/weights.safetensors",
                                                                    "model-mtp.safetensors"};
const std::map<std::string, std::string>& mtplxContractDefaults() {
  static const std::map<std::string, std::string> d{{"base_hidden_variant", "post_norm"},
                                                    {"hidden_variant", "post_norm"},
                                                    {"concat_order", "embedding_hidden"},
                                                    {"mtp_position_mode", "cache"}};
  return d;
}
const std::map<std::string, std::vector<std::string>>& mtplxContractAllowlist() {
  static const std::map<std::string, std::vector<std::string>> a{{"arch_id", {"qwen3-next-mtp"}},
                                                                 {"base_hidden_variant", {"post_norm"}},
                                                                 {"hidden_variant", {"post_norm"}},
                                                                 {"concat_order", {"embedding_hidden"}},
                                                                 {"mtp_position_mode", {"local", "cache"}}};
  return a;
}

std::string join(std::string_view dir, std::string_view name) { return std::string(dir) + "/" + std::string(name); }

errs::Error wrong_type(std::string_view key) {
  return errs::New(fmt::format("config.json: {} has an unexpected type", key));
}

errs::Status decode_int(const json::object& o, std::string_view key, int64_t& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    return errs::fail(wrong_type(key));
  }
  return {};
}

errs::Result<ModelConfig> decode_config(const json::object& o) {
  ModelConfig c;
  if (const auto* v = o.if_contains("model_type"); v && !v->is_null()) {
    if (!v->is_string()) return errs::fail(wrong_type("model_type"));
    c.ModelType = std::string(v->get_string());
  }
  for (auto [key, field] : {std::pair{"mtp_num_hidden_layers", &c.MTPNumHiddenLayers},
                            {"num_nextn_predict_layers", &c.NumNextNPredictLayers},
                            {"block_size", &c.BlockSize},
                            {"head_dim", &c.HeadDim},
                            {"num_target_layers", &c.NumTargetLayers}}) {
    if (auto st = decode_int(o, key, *field); !st) return errs::fail(st.error());
  }
  if (const auto* v = o.if_contains("text_config"); v && !v->is_null()) {
    if (!v->is_object()) return errs::fail(wrong_type("text_config"));
    auto inner = decode_config(v->get_object());
    if (!inner) return errs::fail(inner.error());
    c.TextConfig = std::make_shared<ModelConfig>(std::move(*inner));
  }
  if (const auto* v = o.if_contains("architectures"); v && !v->is_null()) {
    if (!v->is_array()) return errs::fail(wrong_type("architectures"));
    for (const auto& a : v->get_array()) {
      if (!a.is_string()) return errs::fail(wrong_type("architectures"));
      c.Architectures.emplace_back(a.get_string());
    }
  }
  if (const auto* v = o.if_contains("auto_map"); v && !v->is_null()) {
    if (!v->is_object()) return errs::fail(wrong_type("auto_map"));
    for (const auto& [k, m] : v->get_object()) {
      if (!m.is_string()) return errs::fail(wrong_type("auto_map"));
      c.AutoMap[std::string(k)] = std::string(m.get_string());
    }
  }
  for (auto [key, field] : {std::pair{"dflash_config", &c.DFlashConfig}, {"quantization_config", &c.QuantizationConfig}}) {
    if (const auto* v = o.if_contains(key); v && !v->is_null()) {
      if (!v->is_object()) return errs::fail(wrong_type(key));
      *field = v->get_object();
    }
  }
  return c;
}

std::optional<json::object> read_json_map(const std::string& path) {
  auto text = fileio::read_file(path);
  if (!text) return std::nullopt;
  auto parsed = jsonx::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed->get_object();
}

std::optional<json::object> read_config_map(std::string_view model_path) {
  return read_json_map(join(model_path, "config.json"));
}

std::string declared_sidecar(std::string_view model_path) {
  auto config = read_config_map(model_path);
  if (!config) return "";
  const auto* extra = config->if_contains("mlx_lm_extra_tensors");
  if (!extra || !extra->is_object()) return "";
  const auto* file = extra->get_object().if_contains("mtp_file");
  if (!file || !file->is_string()) return "";
  return std::string(textfmt::trim_space(file->get_string()));
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void override_strings(std::map<std::string, std::string>& checked, const json::object& from) {
  for (auto& [key, value] : checked) {
    const auto* v = from.if_contains(key);
    if (v && v->is_string()) value = std::string(v->get_string());
  }
}

}  // namespace

errs::Result<ModelConfig> ReadConfig(std::string_view model_path) {
  auto text = fileio::read_file(join(model_path, "config.json"));
  if (!text) return errs::fail(text.error());
  auto parsed = jsonx::parse(*text);
  if (!parsed) return errs::fail(parsed.error());
  if (!parsed->is_object()) return errs::fail(errs::New("config.json: not a JSON object"));
  return decode_config(parsed->get_object());
}

bool IsMTPWeight(std::string_view name) {
  return std::any_of(mtpWeightPrefixes.begin(), mtpWeightPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

errs::Result<std::vector<std::string>> safetensorsHeaderKeys(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, fmt::format("open {}", path)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto read_exact = [&](char* buf, size_t n) -> errs::Status {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errs::fail(errs::from_errno(errno, fmt::format("read {}", path)));
      if (r == 0) return errs::fail(errs::New(fmt::format("read {}: unexpected EOF", path)));
      got += static_cast<size_t>(r);
    }
    return {};
  };
  unsigned char len_bytes[8];
  if (auto st = read_exact(reinterpret_cast<char*>(len_bytes), 8); !st) return errs::fail(st.error());
  uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | len_bytes[i];
  if (len == 0 || len > maxSafetensorsHeaderBytes) return errs::fail(ErrInvalidManagedModel);
  std::string header(static_cast<size_t>(len), '\0');
  if (auto st = read_exact(header.data(), header.size()); !st) return errs::fail(st.error());
  // The writers pad the header; only the first JSON value counts.
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(header.data(), header.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return errs::fail(errs::New(fmt::format("decode {} header: {}", path, ec.message())));
  json::value v = p.release();
  if (!v.is_object()) return errs::fail(errs::New(fmt::format("decode {} header: not an object", path)));
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.get_object()) {
    if (k != "__metadata__") keys.emplace_back(k);
  }
  return keys;
}

bool HasMTPWeights(std::string_view model_path_in) {
  const std::string model_path(textfmt::trim_space(model_path_in));
  if (model_path.empty()) return false;
  if (auto index = fileio::read_file(join(model_path, "model.safetensors.index.json"))) {
    auto parsed = jsonx::parse(*index);
    if (!parsed || !parsed->is_object()) return false;
    const auto* map = parsed->get_object().if_contains("weight_map");
    if (!map || !map->is_object()) return false;
    for (const auto& [name, _] : map->get_object()) {
      if (IsMTPWeight(name)) return true;
    }
    return false;
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(model_path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".safetensors") files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto keys = safetensorsHeaderKeys(f);
    if (!keys) continue;
    for (const auto& k : *keys) {
      if (IsMTPWeight(k)) return true;
    }
  }
  return false;
}

bool IsSpeculativeDraft(const ModelConfig& config) {
  if (!config.DFlashConfig.empty()) return true;
  std::vector<std::string> names = config.Architectures;
  for (const auto& [_, v] : config.AutoMap) names.push_back(v);
  for (const auto& n : names) {
    std::string lower = textfmt::ascii_lower(textfmt::trim_space(n));
    if (lower.find("dflash") != std::string::npos && lower.find("draft") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> safeMTPlXRelativePath(std::string_view model_path, std::string_view relative_in) {
  std::string_view relative = textfmt::trim_space(relative_in);
  if (relative.empty() || relative.find('\0') != std::string_view::npos ||
      relative.find('\\') != std::string_view::npos || relative.starts_with('/')) {
    return std::nullopt;
  }
  std::string cleaned = fs::path(relative).lexically_normal().generic_string();
  while (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.pop_back();
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return std::nullopt;
  return join(model_path, cleaned);
}

std::optional<MTPLXSidecar> ResolveMTPLXSidecar(std::string_view model_path_in) {
  const std::string model_path(textfmt::trim_space(model_path_in));
  if (model_path.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  if (auto declared = declared_sidecar(model_path); !declared.empty()) candidates.push_back(declared);
  for (auto c : mtplxSidecarCandidates) candidates.emplace_back(c);
  for (const auto& c : candidates) {
    auto path = safeMTPlXRelativePath(model_path, c);
    if (path && is_regular_file(*path)) return MTPLXSidecar{model_path, *path, join(model_path, "mtplx_runtime.json")};
  }
  return std::nullopt;
}

bool validateMTPLXContract(std::string_view model_path) {
  auto manifest = read_json_map(join(model_path, "mtplx_runtime.json"));
  if (!manifest) return false;
  auto config = read_config_map(model_path);
  if (config) {
    if (const auto* audit = config->if_contains("mtplx_mtp_payload_audit"); audit && audit->is_object()) {
      const auto* passed = audit->get_object().if_contains("passed");
      if (passed && passed->is_bool() && !passed->get_bool()) return false;
    }
  }
  std::map<std::string, std::string> checked = mtplxContractDefaults();
  if (config) {
    if (const auto* c = config->if_contains("mtplx_mtp_contract"); c && c->is_object()) {
      override_strings(checked, c->get_object());
    }
  }
  if (const auto* c = manifest->if_contains("mtp_contract"); c && c->is_object()) override_strings(checked, c->get_object());
  const auto* arch = manifest->if_contains("arch_id");
  checked["arch_id"] = arch && arch->is_string() ? std::string(arch->get_string()) : "";
  for (const auto& [key, allowed] : mtplxContractAllowlist()) {
    if (std::find(allowed.begin(), allowed.end(), checked[key]) == allowed.end()) return false;
  }
  return true;
}

std::optional<MTPLXSidecar> MTPLXSidecarPending(std::string_view model_path_in) {
  const std::string model_path(textfmt::trim_space(model_path_in));
  if (model_path.empty() || HasMTPWeights(model_path)) return std::nullopt;
  auto sidecar = ResolveMTPLXSidecar(model_path);
  if (!sidecar || !validateMTPLXContract(model_path)) return std::nullopt;
  return sidecar;
}

}  // namespace halyx::mlxmeta
