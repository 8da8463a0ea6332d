// Whether a provider call carries a prompt-cache directive: a preset's own
// directive, or an automatic one when the settings allow it, the target
// honours it and the prompt is long enough to be worth caching.
#pragma once

#include <functional>
#include <optional>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/providers/types.h"

namespace halyx::inferenceext {

inline constexpr size_t promptCacheAutoMinMessages = 3;
inline constexpr size_t promptCacheAutoMinPrefixBytes = 4096;

// A flag computed on first use and then remembered; an absent one reads
// false. Belongs to one request's task.
class lazyBool {
 public:
  explicit lazyBool(std::function<bool()> compute) : compute_(std::move(compute)) {}
  bool get();

 private:
  std::function<bool()> compute_;
  bool done_ = false;
  bool value_ = false;
};
bool lazyBoolValue(lazyBool* b);

// Whether the body's prompt is worth caching (top-level member → raw JSON).
bool promptCacheCandidate(const providers::BodyObject* body);

// The settings row as the request sees it: its snapshot, or else the store.
// Automatic directives are on unless a row that was read turns them off.
using promptCacheSettingsRead = std::function<errs::Result<std::optional<domain::SettingsOverride>>(const ctx::Context&)>;
bool promptCacheAutoEnabled(const ctx::Context& c, const promptCacheSettingsRead& readStore);

// The directive of a call, or none. preset is the resolution's preset (null
// when there is none).
std::optional<domain::PresetPromptCache> promptCacheWanted(const ctx::Context& c,
                                                           const std::function<bool()>& supported,
                                                           lazyBool* candidate, const domain::Preset* preset,
                                                           const promptCacheSettingsRead& readStore);

// promptCacheWanted with the catalogue's support test for the provider kind
// and the model's upstream id.
std::optional<domain::PresetPromptCache> promptCacheDirective(const ctx::Context& c, std::string_view providerKind,
                                                              lazyBool* candidate, const domain::Model& model,
                                                              const domain::Preset* preset,
                                                              const promptCacheSettingsRead& readStore);

}  // namespace halyx::inferenceext
