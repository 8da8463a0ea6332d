// What a complete MLX snapshot says about its use: a decision model is
// offered only on the evaluation family (with vision when its weights hold a
// vision tower), and a speculative-decoding draft is offered on no family.
// A missing, unreadable or oversized file simply leaves the record as it is.
#include <sys/stat.h>

#include <algorithm>

#include <boost/json.hpp>

#include "internal/endpointfamilies/families.h"
#include "internal/fileio/fileio.h"
#include "internal/jsonx/jsonx.h"
#include "internal/mlxmeta/mlxmeta.h"
#include "internal/modelactions/mlx_cache.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace json = boost::json;

namespace {

inline constexpr size_t maxMLXConfigBytes = size_t{1} << 20;
inline constexpr size_t maxMLXWeightIndexBytes = size_t{64} << 20;

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file cut at limit bytes (a cut file then fails to decode).
std::optional<json::value> read_small_json(const std::string& path, size_t limit) {
  auto text = fileio::read_file(path, fileio::ReadOptions{.limit = limit + 1});
  if (!text) return std::nullopt;
  if (text->size() > limit) text->resize(limit);
  auto v = jsonx::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

bool mlxSnapshotHasVision(std::string_view snapshot_dir) {
  const std::string dir(snapshot_dir);
  std::vector<std::string> names;
  if (auto text = fileio::read_file(dir + "/model.safetensors.index.json",
                                    fileio::ReadOptions{.limit = maxMLXWeightIndexBytes + 1})) {
    if (text->size() > maxMLXWeightIndexBytes) return false;
    auto v = jsonx::parse(*text);
    if (!v || !v->is_object()) return false;
    const auto* map = v->get_object().if_contains("weight_map");
    if (map && map->is_object()) {
      for (const auto& kv : map->get_object()) names.emplace_back(kv.key());
    }
  } else if (auto keys = mlxmeta::safetensorsHeaderKeys(dir + "/model.safetensors")) {
    names = std::move(*keys);
  }
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("vision_tower.") || n.find("visual.") != std::string::npos;
  });
}

std::optional<domain::DecisionCapability> mlxSnapshotDecisionCapability(std::string_view snapshot_dir,
                                                                         std::string_view repository) {
  if (snapshot_dir.empty()) return std::nullopt;
  const std::string dir(snapshot_dir);
  if (regular_file(dir + "/joint_head.safetensors") && regular_file(dir + "/joint_head_config.json")) {
    return domain::DecisionCapability{.Vision = mlxSnapshotHasVision(dir), .ContextTokens = mlxDecisionContextTokens};
  }
  auto config = read_small_json(dir + "/config.json", maxMLXConfigBytes);
  if (!config || !config->is_object()) return std::nullopt;
  const auto& o = config->get_object();
  const auto* type = o.if_contains("model_type");
  if (!type || !type->is_string() || type->get_string() != "qwen3_5") return std::nullopt;
  int64_t context = 0;
  if (const auto* text_config = o.if_contains("text_config"); text_config && text_config->is_object()) {
    const auto* mpe = text_config->get_object().if_contains("max_position_embeddings");
    if (mpe && mpe->is_int64()) context = mpe->get_int64();
    if (mpe && mpe->is_uint64()) context = static_cast<int64_t>(mpe->get_uint64());
  }
  if (!regular_file(dir + "/helper/shim.py") &&
      textfmt::ascii_lower(repository).find("openjev") == std::string::npos) {
    return std::nullopt;
  }
  return domain::DecisionCapability{.Vision = true, .ContextTokens = context};
}

void markMLXDecisionSnapshot(domain::Model& model, std::string_view snapshot_dir, std::string_view repository) {
  if (auto cap = mlxSnapshotDecisionCapability(snapshot_dir, repository)) {
    endpointfamilies::markDecisionModel(model, *cap);
  }
}

void markMLXSpeculativeDraftSnapshot(domain::Model& model, std::string_view snapshot_dir) {
  auto config = mlxmeta::ReadConfig(snapshot_dir);
  if (!config || !mlxmeta::IsSpeculativeDraft(*config)) return;
  model.EndpointFamilies.clear();
  model.Metadata["speculativeDraft"] = true;
}

}  // namespace halyx::modelactions
