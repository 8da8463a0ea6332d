#include "internal/mlxsettings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/domain/operational.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/jsontext/jsontext.h"
#include "internal/mlxsettings/model_types.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::mlxsettings {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& mlxPlacementKeys() {
  static const std::vector<std::string> keys = {"max_context_window", "turboquant_kv_bits", "turboquant_kv_enabled",
                                                "moe_expert_offload_enabled", "moe_expert_offload_resident_fraction"};
  return keys;
}

bool mlxIsPlacementKey(std::string_view key) {
  const auto& keys = mlxPlacementKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The off values that neutralise acceleration on ordinary model entries.
const std::vector<std::pair<std::string, boost::json::value>>& mlxAccelerationOffValues() {
  static const std::vector<std::pair<std::string, boost::json::value>> values = {
      {"dflash_draft_model", nullptr}, {"dflash_enabled", false},      {"mtp_enabled", false},
      {"vlm_mtp_enabled", false},      {"specprefill_enabled", false}, {"turboquant_kv_enabled", false}};
  return values;
}

void mlxRenderInto(std::string& out, const boost::json::value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      out += jsontext::format_number(v.get_double());
      break;
    case boost::json::kind::string:
      jsontext::append_string(out, v.get_string());
      break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        indent(depth + 1);
        mlxRenderInto(out, a[i], depth + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "]";
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      std::vector<std::string_view> keys;
      for (const auto& kv : o) keys.push_back(kv.key());
      std::sort(keys.begin(), keys.end());
      out += "{\n";
      for (size_t i = 0; i < keys.size(); ++i) {
        indent(depth + 1);
        jsontext::append_string(out, keys[i]);
        out += ": ";
        mlxRenderInto(out, o.at(keys[i]), depth + 1);
        out += i + 1 < keys.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "}";
      break;
    }
  }
}

// The file's record form: version first, then the named map.
std::string mlxRenderRecord(int64_t version, std::string_view map_key, const boost::json::object& map) {
  std::string out = "{\n  \"version\": " + std::to_string(version) + ",\n  ";
  jsontext::append_string(out, map_key);
  out += ": ";
  mlxRenderInto(out, map, 1);
  out += "\n}\n";
  return out;
}

// A missing file reads as empty; another read failure is an error.
errs::Result<std::optional<std::string>> mlxReadFile(const std::string& path) {
  auto data = fileio::read_file(path);
  if (!data) {
    if (errs::has_errno(data.error(), ENOENT)) return std::optional<std::string>{};
    return errs::fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// A file that is missing, blank or null reads as nullopt.
errs::Result<std::optional<boost::json::value>> mlxReadJSON(const std::string& path) {
  auto data = mlxReadFile(path);
  if (!data) return errs::fail(data.error());
  if (!*data || textfmt::trim_space(**data).empty()) return std::optional<boost::json::value>{};
  boost::system::error_code ec;
  auto v = boost::json::parse(**data, ec);
  if (ec) return errs::fail(errs::New(fmt::format("parse {}: {}", path, ec.message())));
  if (v.is_null()) return std::optional<boost::json::value>{};
  return std::optional<boost::json::value>(std::move(v));
}

struct mlxVersionedMap {
  int64_t version = 1;
  boost::json::object map;
};

errs::Result<mlxVersionedMap> mlxReadVersionedMap(const std::string& path, std::string_view map_key) {
  auto v = mlxReadJSON(path);
  if (!v) return errs::fail(v.error());
  mlxVersionedMap out;
  if (!*v) return out;
  if (!(*v)->is_object()) return errs::fail(errs::New(fmt::format("parse {}: not an object", path)));
  const auto& o = (*v)->get_object();
  if (auto it = o.find("version"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_int64()) return errs::fail(errs::New(fmt::format("parse {}: version is not an integer", path)));
    out.version = it->value().get_int64() == 0 ? 1 : it->value().get_int64();
  }
  if (auto it = o.find(map_key); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return errs::fail(errs::New(fmt::format("parse {}: {} is not an object", path, map_key)));
    for (const auto& kv : it->value().get_object()) {
      if (kv.value().is_null()) continue;
      if (!kv.value().is_object()) {
        return errs::fail(errs::New(fmt::format("parse {}: entry {} is not an object", path, kv.key())));
      }
      out.map[kv.key()] = kv.value();
    }
  }
  return out;
}

// The keys a marker claims: string members that are placement keys, once each.
std::vector<std::string> mlxMarkerKeys(const boost::json::object& entry, std::string_view marker) {
  std::vector<std::string> out;
  auto it = entry.find(marker);
  if (it == entry.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) {
    if (!v.is_string()) continue;
    std::string key(v.get_string());
    if (mlxIsPlacementKey(key) && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

bool mlxHasMarker(const boost::json::object& entry, std::string_view marker) {
  auto it = entry.find(marker);
  return it != entry.end() && it->value().is_array();
}

std::optional<double> mlxNumber(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

const boost::json::value* mlxMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

bool mlxIsTrue(const boost::json::object& o, std::string_view key) {
  auto v = mlxMember(o, key);
  return v && v->is_bool() && v->get_bool();
}

double mlxOffloadFraction(const boost::json::object& o) {
  auto f = mlxNumber(mlxMember(o, "moe_expert_offload_resident_fraction"));
  return f ? *f : 0.25;
}

std::vector<MLXPresetAccelerationProfile> presetProfilesWithExpertOffload(
    const boost::json::object& models, const std::optional<std::vector<MLXPlacementProfile>>& placements,
    const std::vector<MLXPresetAccelerationProfile>& profiles) {
  std::map<std::string, double> offloaded;
  for (const auto& kv : models) {
    if (IsMLXPresetRuntimeModelID(kv.key()) || !kv.value().is_object()) continue;
    const auto& entry = kv.value().get_object();
    if (!mlxIsTrue(entry, "moe_expert_offload_enabled")) continue;
    if (placements) {
      auto claimed = mlxMarkerKeys(entry, mlxPlacementMarkerKey);
      if (std::find(claimed.begin(), claimed.end(), "moe_expert_offload_enabled") != claimed.end()) continue;
    }
    double f = mlxOffloadFraction(entry);
    if (f > 0 && f < 1) offloaded[std::string(kv.key())] = f;
  }
  if (placements) {
    for (const auto& p : *placements) {
      if (!mlxIsTrue(p.Settings, "moe_expert_offload_enabled")) continue;
      double f = mlxOffloadFraction(p.Settings);
      if (f > 0 && f < 1) offloaded[std::string(textfmt::trim_space(p.RuntimeModelID))] = f;
    }
  }
  std::vector<MLXPresetAccelerationProfile> out;
  for (auto p : profiles) {
    auto it = offloaded.find(std::string(textfmt::trim_space(p.TargetRuntimeName)));
    if (it != offloaded.end()) {
      if (!MLXExpertOffloadAllowsAcceleration(p.ModelType, p.Mode)) continue;
      p.ExpertResidentFraction = it->second;
    }
    out.push_back(std::move(p));
  }
  return out;
}

boost::json::object mlxPresetRuntimeSettings(const MLXPresetAccelerationProfile& p) {
  boost::json::object s;
  if (p.Mode == domain::AccelerationModeOMLXDFlash) {
    auto draft = textfmt::trim_space(p.DraftModelPath);
    if (draft.empty()) return s;
    s["dflash_enabled"] = true;
    s["dflash_draft_model"] = draft;
    for (auto key : {"mtp_enabled", "vlm_mtp_enabled", "specprefill_enabled", "turboquant_kv_enabled"}) s[key] = false;
    return s;
  }
  if (p.Mode == domain::AccelerationModeOMLXNativeMTP) {
    for (auto key : {"dflash_draft_model", "mtp_adaptive_max_depth", "mtp_fixed_depth"}) s[key] = nullptr;
    s["dflash_enabled"] = false;
    s["mtp_enabled"] = true;
    for (auto key : {"vlm_mtp_enabled", "specprefill_enabled", "turboquant_kv_enabled"}) s[key] = false;
    if (p.MTPDepth.Mode == "max") s["mtp_adaptive_max_depth"] = p.MTPDepth.Tokens;
    if (p.MTPDepth.Mode == "fixed") s["mtp_fixed_depth"] = p.MTPDepth.Tokens;
    if (p.ExpertResidentFraction > 0) {
      s["moe_expert_offload_enabled"] = true;
      s["moe_expert_offload_resident_fraction"] = p.ExpertResidentFraction;
    }
  }
  return s;
}

void applyMLXAccelerationSettings(boost::json::object& models,
                                  const std::vector<MLXPresetAccelerationProfile>& profiles) {
  std::map<std::string, boost::json::object> desired;
  for (const auto& p : profiles) {
    auto id = MLXPresetRuntimeModelID(p.PresetSlug);
    if (!id || textfmt::trim_space(p.TargetModelPath).empty()) continue;
    auto s = mlxPresetRuntimeSettings(p);
    if (s.empty()) continue;
    std::string display(textfmt::trim_space(p.DisplayName));
    if (display.empty()) display = std::string(textfmt::trim_space(p.PresetSlug));
    if (display.empty()) display = "Halyx preset";
    s["display_name"] = display;
    s["active_profile_name"] = nullptr;
    desired[*id] = std::move(s);
  }
  std::vector<std::string> ids;
  for (const auto& kv : models) ids.emplace_back(kv.key());
  for (const auto& id : ids) {
    if (IsMLXPresetRuntimeModelID(id)) {
      if (!desired.contains(id)) models.erase(id);
      continue;
    }
    auto& entry = models[id].as_object();
    auto claimed = mlxMarkerKeys(entry, mlxPlacementMarkerKey);
    auto tuned = mlxMarkerKeys(entry, mlxMachineTuningMarkerKey);
    claimed.insert(claimed.end(), tuned.begin(), tuned.end());
    for (const auto& [key, off] : mlxAccelerationOffValues()) {
      if (!entry.contains(key) || std::find(claimed.begin(), claimed.end(), key) != claimed.end()) continue;
      setMLXSetting(entry, key, off);
    }
  }
  for (auto& [id, s] : desired) {
    auto it = models.find(id);
    if (it != models.end() && valuesEqualForJSON(it->value(), s)) continue;
    models[id] = std::move(s);
  }
}

bool mlxValidPlacementValue(std::string_view key, const boost::json::value& v) {
  if (key == "turboquant_kv_enabled" || key == "moe_expert_offload_enabled") return v.is_bool();
  auto n = mlxNumber(&v);
  if (!n) return false;
  if (key == "max_context_window") return *n == static_cast<double>(static_cast<int64_t>(*n)) && *n >= 1 && *n <= 1048576;
  if (key == "turboquant_kv_bits") return *n == 4 || *n == 8;
  if (key == "moe_expert_offload_resident_fraction") return *n > 0 && *n <= 1;
  return false;
}

void mlxDeleteEmpty(boost::json::object& models, const std::string& id) {
  auto it = models.find(id);
  if (it != models.end() && it->value().is_object() && it->value().get_object().empty()) models.erase(id);
}

errs::Status applyMLXPlacementSettings(boost::json::object& models, const std::vector<MLXPlacementProfile>& placements) {
  std::map<std::string, boost::json::object> wanted;
  std::vector<std::string> order;
  for (const auto& p : placements) {
    std::string id(textfmt::trim_space(p.RuntimeModelID));
    if (id.empty() || id.size() > 512 || id.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return errs::fail("MLX placement model ID is invalid");
    }
    if (wanted.contains(id)) return errs::fail(errs::errorf("MLX placement model {} is duplicated", textfmt::quote(id)));
    boost::json::object values;
    boost::json::array marker;
    std::vector<std::string> keys;
    for (const auto& kv : p.Settings) {
      if (!mlxIsPlacementKey(kv.key()) || !mlxValidPlacementValue(kv.key(), kv.value())) {
        return errs::fail(errs::errorf("MLX placement model {} contains an invalid setting", textfmt::quote(id)));
      }
      values[kv.key()] = kv.value();
      keys.emplace_back(kv.key());
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) marker.emplace_back(k);
    values[mlxPlacementMarkerKey] = std::move(marker);
    wanted[id] = std::move(values);
    order.push_back(id);
  }
  std::vector<std::string> ids;
  for (const auto& kv : models) ids.emplace_back(kv.key());
  for (const auto& id : ids) {
    auto& entry = models[id].as_object();
    if (!mlxHasMarker(entry, mlxPlacementMarkerKey)) continue;
    for (const auto& key : mlxMarkerKeys(entry, mlxPlacementMarkerKey)) entry.erase(key);
    entry.erase(mlxPlacementMarkerKey);
    mlxDeleteEmpty(models, id);
  }
  for (const auto& id : order) {
    auto it = models.find(id);
    if (it == models.end()) it = models.emplace(id, boost::json::object{}).first;
    auto& entry = it->value().as_object();
    for (const auto& kv : wanted[id]) setMLXSetting(entry, kv.key(), kv.value());
  }
  return {};
}

void applyMLXMachineTuningDefaults(boost::json::object& models, const MLXMachineTuningDefaults& defaults) {
  std::vector<std::string> ids;
  for (const auto& kv : models) ids.emplace_back(kv.key());
  for (const auto& id : ids) {
    auto& entry = models[id].as_object();
    if (!mlxHasMarker(entry, mlxMachineTuningMarkerKey)) continue;
    auto claimed = mlxMarkerKeys(entry, mlxPlacementMarkerKey);
    for (const auto& key : mlxMarkerKeys(entry, mlxMachineTuningMarkerKey)) {
      if (std::find(claimed.begin(), claimed.end(), key) == claimed.end()) entry.erase(key);
    }
    entry.erase(mlxMachineTuningMarkerKey);
    mlxDeleteEmpty(models, id);
  }
  std::map<std::string, boost::json::value> desired;
  if (defaults.KVQuantization == "off") {
    desired["turboquant_kv_enabled"] = false;
  } else if (defaults.KVQuantization == "4bit" || defaults.KVQuantization == "8bit") {
    desired["turboquant_kv_enabled"] = true;
    desired["turboquant_kv_bits"] = defaults.KVQuantization == "4bit" ? 4 : 8;
  }
  if (desired.empty()) return;
  for (const auto& raw : defaults.RuntimeModels) {
    std::string name(textfmt::trim_space(raw));
    if (name.empty() || IsMLXPresetRuntimeModelID(name)) continue;
    boost::json::object entry;
    if (auto it = models.find(name); it != models.end() && it->value().is_object()) entry = it->value().get_object();
    auto claimed = mlxMarkerKeys(entry, mlxPlacementMarkerKey);
    boost::json::array set;
    for (const auto& [key, value] : desired) {
      if (std::find(claimed.begin(), claimed.end(), key) != claimed.end()) continue;
      setMLXSetting(entry, key, value);
      set.emplace_back(key);
    }
    if (set.empty()) continue;
    entry[mlxMachineTuningMarkerKey] = std::move(set);
    models[name] = std::move(entry);
  }
}

void removeManagedMLXPresetProfiles(const std::string& base) {
  std::string path = base + "/model_profiles.json";
  auto loaded = mlxReadVersionedMap(path, "profiles");
  if (!loaded) return;
  bool removed = false;
  boost::json::object groups;
  for (const auto& group : loaded->map) {
    boost::json::object kept;
    for (const auto& profile : group.value().get_object()) {
      if (profile.value().is_object()) {
        auto source = mlxMember(profile.value().get_object(), "source_template");
        if (source && source->is_string() && source->get_string() == mlxManagedProfileSource) {
          removed = true;
          continue;
        }
      }
      kept[profile.key()] = profile.value();
    }
    if (!kept.empty()) groups[group.key()] = std::move(kept);
  }
  if (!removed) return;
  if (groups.empty()) {
    (void)::unlink(path.c_str());
    return;
  }
  (void)writeMLXJSONFile(base, path, mlxRenderRecord(loaded->version, "profiles", groups));
}

errs::Status ensureMLXPresetRuntimeAlias(const std::string& models_dir, const std::string& name,
                                         const std::string& target) {
  if (!name.starts_with(mlxPresetRuntimeModelPrefix) || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos) {
    return errs::fail(errs::errorf("managed MLX preset alias {} is invalid", textfmt::quote(name)));
  }
  std::string wanted(textfmt::trim_space(target));
  if (wanted.empty() || wanted.find('\0') != std::string::npos) {
    return errs::fail(errs::errorf("managed MLX preset alias {} has an invalid target path", textfmt::quote(name)));
  }
  std::string path = models_dir + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return errs::fail(errs::errorf("managed MLX preset alias {} cannot replace a non-symlink path", textfmt::quote(name)));
    }
    std::error_code ec;
    auto current = fs::read_symlink(path, ec);
    if (ec) return errs::fail(errs::New(fmt::format("readlink {}: {}", path, ec.message())));
    if (config::clean_path(current.string()) == config::clean_path(wanted)) return {};
    if (::unlink(path.c_str()) != 0) return errs::fail(errs::New(fmt::format("remove {}: {}", path, std::strerror(errno))));
  } else if (errno != ENOENT) {
    return errs::fail(errs::New(fmt::format("lstat {}: {}", path, std::strerror(errno))));
  }
  if (::symlink(wanted.c_str(), path.c_str()) != 0) {
    return errs::fail(errs::New(fmt::format("symlink {}: {}", path, std::strerror(errno))));
  }
  return {};
}

errs::Status syncMLXPresetRuntimeAliases(const std::string& base, const std::vector<MLXPresetAccelerationProfile>& profiles) {
  std::map<std::string, std::string> wanted;
  for (const auto& p : profiles) {
    auto id = MLXPresetRuntimeModelID(p.PresetSlug);
    auto target = textfmt::trim_space(p.TargetModelPath);
    if (!id || target.empty() || mlxPresetRuntimeSettings(p).empty()) continue;
    wanted[*id] = std::string(target);
  }
  std::string models_dir = base + "/models";
  if (!wanted.empty()) {
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return errs::fail(errs::New(fmt::format("mkdir {}: {}", models_dir, ec.message())));
    ::chmod(models_dir.c_str(), 0755);
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errs::fail(errs::New(fmt::format("read {}: {}", models_dir, ec.message())));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!name.starts_with(mlxPresetRuntimeModelPrefix)) continue;
    std::string path = models_dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errs::fail(errs::New(fmt::format("lstat {}: {}", path, std::strerror(errno))));
    }
    bool is_link = S_ISLNK(st.st_mode);
    if (is_link && !wanted.contains(name)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return errs::fail(errs::New(fmt::format("remove {}: {}", path, std::strerror(errno))));
      }
    } else if (!is_link && wanted.contains(name)) {
      return errs::fail(errs::errorf("managed MLX preset alias {} cannot replace a non-symlink path", textfmt::quote(name)));
    }
  }
  for (const auto& [name, target] : wanted) {
    if (auto st = ensureMLXPresetRuntimeAlias(models_dir, name, target); !st) return st;
  }
  return {};
}

bool mlxSlugSpace(uint32_t cp) {
  if (cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
  return (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string mlxProfileNameClean(std::string_view slug) {
  std::string out;
  auto separator = [&](char sep) {
    if (!out.empty() && out.back() != '-' && out.back() != '_') out += sep;
  };
  for (size_t i = 0; i < slug.size();) {
    unsigned char ch = static_cast<unsigned char>(slug[i]);
    uint32_t cp = ch;
    size_t len = 1;
    if (ch >= 0x80) {
      // Decode one UTF-8 sequence; only the code point matters (non-ASCII
      // letters are dropped, Unicode spaces separate).
      len = (ch >= 0xF0) ? 4 : (ch >= 0xE0) ? 3 : (ch >= 0xC0) ? 2 : 1;
      cp = len == 1 ? 0xFFFD : (ch & (0x3F >> (len - 1)));
      for (size_t k = 1; k < len && i + k < slug.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(slug[i + k]) & 0x3F);
      }
    }
    i += len;
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
    } else if (cp == '-' || cp == '_') {
      separator(static_cast<char>(cp));
    } else if (cp == '.' || mlxSlugSpace(cp)) {
      separator('-');
    }
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '_')) out.pop_back();
  size_t start = out.find_first_not_of("-_");
  return start == std::string::npos ? "" : out.substr(start);
}

std::string mlxTrimSeparators(std::string s) {
  while (!s.empty() && (s.back() == '-' || s.back() == '_')) s.pop_back();
  size_t start = s.find_first_not_of("-_");
  return start == std::string::npos ? "" : s.substr(start);
}

}  // namespace

std::optional<std::string> MLXPresetRuntimeModelID(std::string_view preset_slug) {
  auto slug = textfmt::trim_space(preset_slug);
  if (slug.empty() || slug.find_first_of(std::string_view("\0\r\n/\\", 5)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string cleaned = mlxProfileNameClean(slug);
  if (cleaned.empty()) cleaned = "preset";
  cleaned = mlxTrimSeparators(cleaned.substr(0, 42));
  auto digest = hashing::sha256(slug);
  return std::string(mlxPresetRuntimeModelPrefix) + cleaned + "-" + hashing::hex(std::span(digest).first(4));
}

bool IsMLXPresetRuntimeModelID(std::string_view value) {
  return textfmt::trim_space(value).starts_with(mlxPresetRuntimeModelPrefix);
}

std::string renderMLXJSON(const boost::json::value& value) {
  std::string out;
  mlxRenderInto(out, value, 0);
  out += "\n";
  return out;
}

bool valuesEqualForJSON(const boost::json::value& a, const boost::json::value& b) {
  return renderMLXJSON(a) == renderMLXJSON(b);
}

bool setMLXSetting(boost::json::object& settings, std::string_view key, const boost::json::value& value) {
  auto it = settings.find(key);
  if (it != settings.end() && valuesEqualForJSON(it->value(), value)) return false;
  settings[key] = value;
  return true;
}

errs::Status writeMLXJSONFile(std::string_view base_path, const std::string& path, std::string_view rendered) {
  std::string base(base_path);
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return errs::fail(errs::New(fmt::format("mkdir {}: {}", base, ec.message())));
  return fileio::replace_file(path, rendered, {.mode = 0600});
}

errs::Status writeMLXModelSettingsWithMachineDefaults(
    std::string_view base_path, const std::optional<std::vector<MLXPlacementProfile>>& placements,
    const std::optional<MLXMachineTuningDefaults>& machine_defaults,
    const std::vector<MLXPresetAccelerationProfile>& profiles) {
  std::string base(textfmt::trim_space(base_path));
  if (base.empty()) return errs::fail("MLX base path is required");
  base = config::clean_path(base);
  removeManagedMLXPresetProfiles(base);
  std::string path = base + "/model_settings.json";
  auto loaded = mlxReadVersionedMap(path, "models");
  if (!loaded) return errs::fail(loaded.error());
  boost::json::object models = loaded->map;
  std::string before = renderMLXJSON(models);

  auto filtered = presetProfilesWithExpertOffload(models, placements, profiles);
  applyMLXAccelerationSettings(models, filtered);
  if (placements) {
    if (auto st = applyMLXPlacementSettings(models, *placements); !st) return st;
  }
  if (machine_defaults) applyMLXMachineTuningDefaults(models, *machine_defaults);
  if (renderMLXJSON(models) != before) {
    if (!models.empty()) {
      if (auto st = writeMLXJSONFile(base, path, mlxRenderRecord(loaded->version, "models", models)); !st) return st;
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errs::fail(errs::New(fmt::format("remove {}: {}", path, std::strerror(errno))));
    }
  }
  return syncMLXPresetRuntimeAliases(base, filtered);
}

errs::Status writeMLXServerSettings(std::string_view base_path, const domain::MLXRuntimeTuning& tuning) {
  std::string base(textfmt::trim_space(base_path));
  if (base.empty()) return errs::fail("MLX base path is required");
  base = config::clean_path(base);
  bool setting = tuning.ContextLength >= 1;
  std::string path = base + "/settings.json";
  auto data = mlxReadFile(path);
  if (!data) return setting ? errs::Status(errs::fail(data.error())) : errs::Status{};
  boost::json::object settings;
  if (*data && !textfmt::trim_space(**data).empty()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(**data, ec);
    if (ec || !(v.is_object() || v.is_null())) {
      if (!setting) return {};
      return errs::fail(errs::errorf("oMLX settings file is not valid JSON: {}",
                                     errs::New(ec ? ec.message() : "not an object")));
    }
    if (v.is_object()) settings = std::move(v.get_object());
  }
  auto sampling = settings.find("sampling");
  if (sampling != settings.end() && !sampling->value().is_object()) {
    if (!setting) return {};
    return errs::fail("oMLX settings sampling section has an unexpected shape");
  }
  bool changed = false;
  if (setting) {
    if (sampling == settings.end()) sampling = settings.emplace("sampling", boost::json::object{}).first;
    changed = setMLXSetting(sampling->value().as_object(), "max_context_window_policy", tuning.ContextLength);
  } else if (sampling != settings.end() && sampling->value().get_object().contains("max_context_window_policy")) {
    sampling->value().as_object().erase("max_context_window_policy");
    if (sampling->value().get_object().empty()) settings.erase("sampling");
    changed = true;
  }
  if (!changed) return {};
  return writeMLXJSONFile(base, path, renderMLXJSON(settings));
}

}  // namespace halyx::mlxsettings
