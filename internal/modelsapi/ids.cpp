// Id forms of the models routes, the readers of model metadata, creation
// times, runtime identities and the capability summary from metadata.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/domain/catalog.h"
#include "internal/modelsapi/models_api.h"
#include "internal/httpapi/shared_tables.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelsapi {

namespace json = boost::json;

namespace models_ids_detail {

std::optional<std::string> prefixed_slug(std::string_view id, std::string_view prefix) {
  if (id.size() < prefix.size() + 1 || !id.starts_with(prefix)) return std::nullopt;
  std::string_view slug = id.substr(prefix.size());
  if (!validModelSlug(slug)) return std::nullopt;
  return std::string(slug);
}

}  // namespace models_ids_detail

bool validModelID(std::string_view id) { return domain::IsValidModelID(id); }

bool validModelSlug(std::string_view slug) { return httpapi::validIdentifier(httpapi::apiPatterns().presetSlug, slug); }

std::optional<std::string> presetModelSlug(std::string_view id) {
  return models_ids_detail::prefixed_slug(id, domain::PresetModelPrefix);
}

std::optional<std::string> routePackModelSlug(std::string_view id) {
  return models_ids_detail::prefixed_slug(id, domain::RouteModelPrefix);
}

bool validInferencePoolModelID(std::string_view id) {
  return models_ids_detail::prefixed_slug(id, domain::PoolModelPrefix).has_value();
}

// ---- metadata readers

std::optional<std::string> stringMetadata(const json::object& metadata, std::string_view key) {
  const json::value* v = metadata.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = textfmt::trim_space(std::string_view(v->get_string().data(), v->get_string().size()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<int64_t> integerMetadata(const json::object& metadata, std::string_view key) {
  const json::value* v = metadata.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    double d = v->get_double();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 itself does not fit.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view t(v->get_string().data(), v->get_string().size());
    if (t.empty()) return std::nullopt;
    size_t start = (t.front() == '+') ? 1 : 0;
    int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data() + start, t.data() + t.size(), out);
    if (ec != std::errc() || p != t.data() + t.size() || start == t.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

int64_t integerMetadataOrZero(const json::object& metadata, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto v = integerMetadata(metadata, key);
    if (v && *v >= 0) return *v;
  }
  return 0;
}

std::optional<timex::Time> modelCreatedTime(const domain::Model& model) {
  for (std::string_view key : {"providerCreatedAt", "runtimeModifiedAt", "createdAt"}) {
    auto text = stringMetadata(model.Metadata, key);
    if (!text) continue;
    auto t = timex::parse_rfc3339(*text);
    if (t) return *t;
  }
  return std::nullopt;
}

int64_t modelCreatedUnix(const domain::Model& model) {
  if (auto v = integerMetadata(model.Metadata, "providerCreatedUnix"); v && *v >= 0) return *v;
  if (auto t = modelCreatedTime(model)) return t->unix();
  return 0;
}

std::string modelCreatedRFC3339(const domain::Model& model) {
  if (auto t = modelCreatedTime(model)) return timex::format_rfc3339(*t);
  if (auto v = integerMetadata(model.Metadata, "providerCreatedUnix"); v && *v >= 0) {
    return timex::format_rfc3339(timex::Time::from_unix(*v));
  }
  return "1970-01-01T00:00:00Z";
}

std::string modelRuntimeIdentity(const domain::Model& model) {
  std::string_view provider = textfmt::trim_space(model.ProviderID);
  const json::value* v = model.Metadata.if_contains("upstreamModelId");
  if (provider.empty() || v == nullptr || !v->is_string()) return "";
  std::string_view upstream = textfmt::trim_space(std::string_view(v->get_string().data(), v->get_string().size()));
  if (upstream.empty()) return "";
  std::string out(provider);
  out.push_back('\0');
  out.append(upstream);
  return out;
}

std::set<std::string, std::less<>> modelRuntimeIdentities(const std::vector<domain::Model>& models) {
  std::set<std::string, std::less<>> out;
  for (const auto& m : models) {
    if (auto id = modelRuntimeIdentity(m); !id.empty()) out.insert(std::move(id));
  }
  return out;
}

std::string upstreamModelID(const domain::Model& model) {
  if (auto v = stringMetadata(model.Metadata, "upstreamModelId")) return *v;
  if (auto v = stringMetadata(model.Metadata, "providerModelId")) return *v;
  std::string prefix = model.ProviderID + "/";
  if (!model.ProviderID.empty() && model.ID.starts_with(prefix)) return model.ID.substr(prefix.size());
  return model.ID;
}

}  // namespace halyx::modelsapi
