// GET /v1/featured-models: the vendor's featured list, reduced to what this
// machine can install now, each model with one candidate per runtime service
// that can take one of its installs.
#include <algorithm>

#include "internal/featuredmodels/featured.h"
#include "internal/httpapi/envelope.h"
#include "internal/modelidentity/modelidentity.h"
#include "internal/modellibraryapi/install_candidates.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellibraryapi {

namespace {

struct FeaturedModel {
  std::string ID;
  std::string Name;
  std::string Publisher;
  std::string Summary;
  std::string Parameters;
  int64_t ContextTokens = 0;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Tags;
  std::vector<ModelInstallCandidate> Installs;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using M = FeaturedModel;
    return std::make_tuple(field("id", &M::ID), field("name", &M::Name), field("publisher", &M::Publisher, omitempty),
                           field("summary", &M::Summary, omitempty), field("parameters", &M::Parameters, omitempty),
                           field("contextTokens", &M::ContextTokens, omitempty),
                           field("capabilities", &M::Capabilities), field("tags", &M::Tags, omitempty),
                           field("installs", &M::Installs));
  }
};

struct FeaturedModelCollection {
  std::string ID;
  std::string Title;
  std::string Description;
  std::vector<FeaturedModel> Models;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using C = FeaturedModelCollection;
    return std::make_tuple(field("id", &C::ID), field("title", &C::Title),
                           field("description", &C::Description, omitempty), field("models", &C::Models));
  }
};

struct featuredModelsResponse {
  std::vector<FeaturedModelCollection> Data;
  std::optional<timex::Time> GeneratedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using R = featuredModelsResponse;
    return std::make_tuple(field("data", &R::Data), field("generatedAt", &R::GeneratedAt, omitempty));
  }
};

struct siteAddresses {
  std::string_view ollamaLibrary;
  std::string_view huggingFace;
};

std::optional<ModelInstallCandidate> featuredInstallCandidate(const featuredmodels::Model& model,
                                                              const featuredmodels::Install& install,
                                                              const domain::Service& service,
                                                              const siteAddresses& sites) {
  std::string_view kind = install.Runtime == "ollama"     ? domain::ProviderKindOllama
                          : install.Runtime == "llamacpp" ? domain::ProviderKindLlamaCpp
                                                          : domain::ProviderKindMLX;
  if (service.Kind != kind) return std::nullopt;
  ModelInstallCandidate c;
  c.ID = fmt::format("{}:featured:{}", service.ID, model.ID);
  c.Name = model.Name;
  c.Description = model.Summary;
  c.Tags = model.Tags;
  c.Downloads = model.Downloads;
  c.Likes = model.Likes;
  c.ServiceID = service.ID;
  c.ServiceName = serviceDisplayName(service);
  c.ServiceKind = service.Kind;
  c.Quantization = install.Quantization;
  c.SizeBytes = install.SizeBytes;
  if (kind == domain::ProviderKindOllama) {
    c.Source = "ollama";
    c.Model = modelidentity::CanonicalOllamaReference(install.Model);
    c.ModelID = fmt::format("{}/{}", service.ID, c.Model);
    if (!domain::IsValidModelID(c.ModelID)) return std::nullopt;
    c.URL = fmt::format("{}/library/{}", sites.ollamaLibrary, c.Model);
  } else {
    c.Source = "huggingface";
    c.ModelSource = "huggingface";
    c.Repository = install.Repository;
    c.Revision = install.Revision;
    c.URL = fmt::format("{}/{}", sites.huggingFace, install.Repository);
    c.Model = install.Repository;
    if (!install.File.empty()) {
      c.File = install.File;
      c.Model = fmt::format("{}/{}", install.Repository, install.File);
    }
    c.ModelID = fmt::format("{}/{}", service.ID, c.Model);
    if (!domain::IsValidModelID(c.ModelID)) return std::nullopt;
    if (!install.ProjectorFile.empty())
      c.Projector = modelactions::ModelActionFileSource{
          .Source = "huggingface", .Repository = install.Repository, .File = install.ProjectorFile, .Revision = install.Revision};
  }
  if (service.State == domain::ServiceStateStopped) {
    c.InstallUnavailableReason = std::string(ReasonRuntimeStopped);
  } else {
    c.InstallAction = modelInstallPullAction(c);
  }
  return c;
}

std::optional<FeaturedModel> resolveFeaturedModel(const std::vector<domain::Service>& services,
                                                  const featuredmodels::Model& model, const siteAddresses& sites) {
  FeaturedModel out;
  for (const auto& install : model.Installs)
    for (const auto& service : services)
      if (auto c = featuredInstallCandidate(model, install, service, sites)) out.Installs.push_back(std::move(*c));
  if (out.Installs.empty()) return std::nullopt;
  out.Installs.front().Recommended = true;
  out.ID = model.ID;
  out.Name = model.Name;
  out.Publisher = model.Publisher;
  out.Summary = model.Summary;
  out.Parameters = model.Parameters;
  out.ContextTokens = model.ContextTokens;
  out.Capabilities = model.Capabilities;
  out.Tags = model.Tags;
  return out;
}

std::vector<FeaturedModelCollection> resolveFeaturedCollections(const std::vector<featuredmodels::Collection>& collections,
                                                                const std::vector<domain::Service>& services,
                                                                const siteAddresses& sites) {
  std::vector<FeaturedModelCollection> out;
  for (const auto& collection : collections) {
    FeaturedModelCollection resolved{collection.ID, collection.Title, collection.Description, {}};
    for (const auto& model : collection.Models)
      if (auto m = resolveFeaturedModel(services, model, sites)) resolved.Models.push_back(std::move(*m));
    if (!resolved.Models.empty()) out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace

void ModelLibraryAPI::listFeaturedModels(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<const featuredmodels::Snapshot> snapshot;
  if (deps_.Featured) snapshot = deps_.Featured->snapshot(r.context);
  if (!snapshot) return httpapi::writeJSON(w, 200, featuredModelsResponse{});
  featuredModelsResponse out;
  if (!snapshot->GeneratedAt.is_zero()) out.GeneratedAt = snapshot->GeneratedAt;
  auto found = listCandidateServices(w, r, nullptr);
  if (!found) return;
  auto [services, setup] = resolveCandidateServices(r.context, *found);
  const siteAddresses sites{deps_.OllamaLibraryURL.empty() ? DefaultOllamaLibraryURL : deps_.OllamaLibraryURL,
                            deps_.HuggingFaceURL.empty() ? DefaultHuggingFaceURL : deps_.HuggingFaceURL};
  out.Data = resolveFeaturedCollections(snapshot->Collections, services, sites);
  for (auto& collection : out.Data) {
    for (auto& model : collection.Models) {
      applyRuntimeSetup(model.Installs, setup);
      auto& installs = model.Installs;
      auto ready = std::find_if(installs.begin(), installs.end(),
                                [](const auto& c) { return c.RuntimeSetup.empty() && c.InstallAction.has_value(); });
      if (ready != installs.end() && ready != installs.begin()) {
        for (auto& c : installs) c.Recommended = false;
        ready->Recommended = true;
      }
    }
  }
  httpapi::writeJSON(w, 200, out);
}

}  // namespace halyx::modellibraryapi
