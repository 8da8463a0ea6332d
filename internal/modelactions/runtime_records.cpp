// The records the executor builds for local runtimes, the tests that tell
// managed records apart, and the merges of model lists and job metadata.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/modelactions/executor.h"
#include "internal/providers/kinds.h"
#include "internal/runtimes/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelactions {

namespace runtime_records_detail {

constexpr std::string_view kManagedBy = "quav-halyx";

bool text_equals(const boost::json::object& metadata, std::string_view key, std::string_view want) {
  const auto* v = metadata.if_contains(key);
  return v && v->is_string() && std::string_view(v->get_string()) == want;
}

bool managed_mark(const boost::json::object& metadata) { return text_equals(metadata, "managedBy", kManagedBy); }

bool flag_true(const boost::json::object& metadata, std::string_view key) {
  const auto* v = metadata.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

}  // namespace runtime_records_detail

namespace rrd = runtime_records_detail;

std::string gatewayBaseURL(const domain::Service& service) {
  std::string base(textfmt::trim_space(service.BaseURL));
  if (base.empty()) {
    if (auto entry = runtimes::Find(service.ID); entry && entry->DefaultPort > 0) {
      base = runtimes::BaseURLForPort(entry->DefaultPort);
    }
  }
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed || !parsed->has_scheme() || parsed->host().empty()) return base;
  boost::urls::url u(*parsed);
  std::string path(textfmt::trim_right(std::string_view(u.path()), '/'));
  if (!path.ends_with("/v1")) {
    u.set_path(path + "/v1");
    u.remove_query();
    u.remove_fragment();
  }
  return std::string(u.buffer());
}

std::string stripGatewayPath(std::string_view path) {
  std::string_view p = textfmt::trim_right(path, '/');
  if (p == "/v1") return "";
  if (p.ends_with("/v1")) p.remove_suffix(3);
  return std::string(p);
}

domain::Provider localProviderForService(const domain::Service& service) {
  domain::Provider p;
  p.ID = service.ID;
  p.Name = service.Name;
  p.Kind = service.Kind;
  p.Scope = std::string(domain::ScopeLocal);
  p.BaseURL = gatewayBaseURL(service);
  p.Enabled = true;
  p.AutoProxyModels = true;
  p.Metadata = boost::json::object{{"managedBy", rrd::kManagedBy}, {"serviceId", service.ID}};
  if (service.Kind == domain::ProviderKindCLIProxy) {
    p.CredentialRef = "credential://service:cliproxy/api-key";
    p.CredentialConfigured = true;
  } else if (service.Kind == domain::ProviderKindFoundationModels) {
    p.CredentialRef = "credential://service:foundationmodels/api-key";
    p.CredentialConfigured = true;
  }
  return p;
}

std::string modelIDForService(const domain::Service& service, const ActionOptions& options) {
  if (!textfmt::trim_space(options.ModelID).empty()) return options.ModelID;
  return service.ID + "/" + options.Model;
}

bool looksLikeLocalPath(std::string_view value) {
  return value.starts_with("/") || value.starts_with("~") || value.find('\\') != std::string_view::npos;
}

std::string modelDisplayName(std::string_view upstream_model) {
  std::string_view v = textfmt::trim_space(upstream_model);
  size_t slash = v.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < v.size()) return std::string(v.substr(slash + 1));
  return std::string(v);
}

bool IsManagedRuntimeProvider(const domain::Provider& provider, const domain::Service& service) {
  if (!service.Managed) return false;
  domain::Provider want = localProviderForService(service);
  return provider.ID == want.ID && provider.Kind == want.Kind && provider.BaseURL == want.BaseURL &&
         rrd::managed_mark(provider.Metadata) && rrd::text_equals(provider.Metadata, "serviceId", service.ID);
}

bool isManagedModelForService(const domain::Model& model, const domain::Service& service) {
  return model.IsLocal && model.ProviderID == service.ID && rrd::managed_mark(model.Metadata) &&
         rrd::text_equals(model.Metadata, "serviceId", service.ID) &&
         rrd::text_equals(model.Metadata, "modelRuntimeKind", service.Kind);
}

bool IsManagedRuntimeDestination(const domain::Provider& provider, const domain::Model& model,
                                 const domain::Service& service) {
  return IsManagedRuntimeProvider(provider, service) && isManagedModelForService(model, service);
}

bool IsProviderSyncedRuntimeDestination(const domain::Provider& provider, const domain::Model& model,
                                        const domain::Service& service) {
  return IsManagedRuntimeProvider(provider, service) && model.IsLocal && model.ProviderID == service.ID &&
         rrd::managed_mark(model.Metadata) && rrd::text_equals(model.Metadata, "providerId", provider.ID) &&
         rrd::flag_true(model.Metadata, "providerSync");
}

bool isManagedModelForProvider(const domain::Model& model, const domain::Provider& provider) {
  const bool local = providers::ProviderLocality(provider) == domain::ProviderLocalityLocal;
  return model.IsLocal == local && model.ProviderID == provider.ID && rrd::managed_mark(model.Metadata) &&
         rrd::text_equals(model.Metadata, "providerId", provider.ID) && rrd::flag_true(model.Metadata, "providerSync");
}

std::vector<domain::Model> mergeModelListsByID(const std::vector<domain::Model>& first,
                                               const std::vector<domain::Model>& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  std::vector<domain::Model> out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  // A stable sort keeps equal ids in list order, so the first entry of each id stays.
  auto by_id = [](const domain::Model& a, const domain::Model& b) { return a.ID < b.ID; };
  std::stable_sort(out.begin(), out.end(), by_id);
  auto same_id = [](const domain::Model& a, const domain::Model& b) { return a.ID == b.ID; };
  out.erase(std::unique(out.begin(), out.end(), same_id), out.end());
  return out;
}

errs::Error unsupportedPlatformAction(const domain::Service& service, std::string_view os) {
  std::vector<std::string> platforms = runtimes::ServicePlatformRequirement(service);
  if (platforms.empty()) {
    return unsupportedAction(fmt::format("Runtime service {} is not supported on {}.", textfmt::quote(service.ID), os));
  }
  std::string joined;
  for (size_t i = 0; i < platforms.size(); ++i) {
    if (i) joined += ", ";
    joined += platforms[i];
  }
  return unsupportedAction(
      fmt::format("Runtime service {} is supported only on {}, not {}.", textfmt::quote(service.ID), joined, os));
}

}  // namespace halyx::modelactions
