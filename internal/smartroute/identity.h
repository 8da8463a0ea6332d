// The router model's setup facts: the three runtimes that can serve it, in
// order of preference, and the tests that tell whether a model record, id or
// runtime model name is the router model (which model lists hide and which no
// preset, pool or lane may target).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/domain/catalog.h"

namespace halyx::smartroute {

// One router backend.
struct BackendSpec {
  std::string_view ID;
  // The runtime service (and provider) id.
  std::string_view ServiceID;
  // The model name as the runtime knows it.
  std::string_view Model;
  // The gateway's model record.
  std::string_view ModelID;
  std::string_view Source;
  std::string_view Repository;
  std::string_view File;
};

// mlx, llamacpp, ollama: the order in which a ready backend is looked for.
const std::array<BackendSpec, 3>& BackendSpecs();
const std::array<std::string_view, 3>& BackendPreference();

// Exactly one of the three router model record ids.
bool IsRouterModelID(std::string_view id);
// The record is the router model: by id, or by what its runtime calls it.
bool IsRouterModel(const domain::Model& model);
// That runtime's model name names the router model.
bool IsRouterRuntimeModel(std::string_view serviceID, std::string_view runtimeModel);

}  // namespace halyx::smartroute
