// The model list an MLX server answers, which a cluster's workers answer in
// the same shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace halyx::modelactions::mlx_detail {

struct mlxModel {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("id", &mlxModel::ID), jsonx::field("object", &mlxModel::Object),
                           jsonx::field("created", &mlxModel::Created));
  }
};

// "data" missing or null stays nullopt, apart from an empty list.
struct mlxModelsResponse {
  std::optional<std::vector<mlxModel>> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &mlxModelsResponse::Data)); }
};

}  // namespace halyx::modelactions::mlx_detail
