// The service capability document, built anew for each caller from fixed
// tables, the runtime catalogue, the provider kinds' endpoint families and the
// thinking rules; and the model actions each provider kind supports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/capabilities.h"

namespace halyx::capabilities {

namespace detail {
struct buildOptions {
  domain::CentralAnalyticsRole role;
};
}  // namespace detail

using Option = std::function<void(detail::buildOptions&)>;

// The role shown under surfaces.centralAnalytics.role; "unconfigured" when
// no option (or an empty role) is given.
Option WithCentralAnalyticsRole(domain::CentralAnalyticsRole role);

// A new document; options apply in order, a later one wins.
domain::Capabilities Build(const std::vector<Option>& options = {});

// The model actions of a provider kind, as a new list; empty for an unknown kind.
std::vector<std::string> ModelActionsForProviderKind(std::string_view kind);

// A local image-model bundle as the image service describes it.
struct ImageBundle {
  std::string ID;
  std::string Name;
  std::string LicenseURL;
  std::string License;
  bool Restricted = false;
  int MaxReferenceImages = 0;
  std::vector<int64_t> ArtifactSizes;
};

// The bundles of the local image service, from the image bundle table
// (replaceable by tests).
extern std::function<std::vector<ImageBundle>()> imageBundles;

// The bundle marked as the default choice.
inline constexpr std::string_view DefaultImageBundleID = "images/flux-3-image-klein-q4";

}  // namespace halyx::capabilities
