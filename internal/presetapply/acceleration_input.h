// The speculative decoding a preset asks for, as callers send it and as
// preset suggestions propose it.
#pragma once

#include <string>
#include <tuple>

#include "internal/domain/catalog.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::presetapply {

struct PresetAccelerationInput {
  bool Enabled = false;
  domain::AccelerationMode Mode;
  std::string DraftModelID;
  domain::PresetMTPDepth MTPDepth;

  friend bool operator==(const PresetAccelerationInput&, const PresetAccelerationInput&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using A = PresetAccelerationInput;
    return std::make_tuple(field("enabled", &A::Enabled), field("mode", &A::Mode, omitempty),
                           field("draftModelId", &A::DraftModelID, omitempty),
                           field("mtpDepth", &A::MTPDepth, jsonx::omitzero));
  }
};
HALYX_JSON_CODEC(PresetAccelerationInput);

}  // namespace halyx::presetapply
