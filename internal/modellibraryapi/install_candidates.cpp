// The candidate services of this machine and the install candidates each
// registry result gives on them. Everything here works on copies and does no
// input or output, so it can run on any request task.
#include "internal/modellibraryapi/install_candidates.h"

#include <algorithm>

#include "internal/modelidentity/modelidentity.h"
#include "internal/modellibraryapi/registry_search.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellibraryapi {

namespace {

bool modelRuntimeKind(std::string_view kind) {
  return kind == domain::ProviderKindMLX || kind == domain::ProviderKindLlamaCpp || kind == domain::ProviderKindOllama;
}

std::string joinID(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

}  // namespace

ModelInstallAction modelInstallPullAction(const ModelInstallCandidate& c) {
  return ModelInstallAction{.Action = "pull",
                            .ServiceID = c.ServiceID,
                            .Model = c.Model,
                            .ModelID = c.ModelID,
                            .Source = c.ModelSource,
                            .Repository = c.Repository,
                            .File = c.File,
                            .Revision = c.Revision,
                            .Projector = c.Projector};
}

std::string serviceDisplayName(const domain::Service& service) {
  return textfmt::is_blank(service.Name) ? service.ID : service.Name;
}

std::vector<domain::Service> modelInstallCandidateServices(const std::vector<domain::Service>& services) {
  std::vector<domain::Service> out;
  for (const auto& stored : services) {
    domain::Service s = stored;
    if (auto d = runtimes::Find(s.ID)) s = runtimes::ApplyDescriptorDefaults(s, *d);
    if (!runtimes::RuntimeInstallStateFromMetadata(s.Metadata)) continue;
    if (!modelRuntimeKind(s.Kind)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

errs::Result<std::string> modelInstallCandidateRuntimeScope(std::string_view raw) {
  auto scope = textfmt::trim_space(raw);
  if (scope.empty() || scope == "installed" || scope == "available") return std::string(scope);
  return errs::fail(errs::New("Choose installed or available model search runtimes."));
}

bool modelRuntimeInstallable(const domain::Service& service) {
  if (!modelRuntimeKind(service.Kind)) return false;
  auto d = runtimes::Find(service.ID);
  if (!d || !d->Managed || d->Cluster) return false;
  if (!service.Enabled || !runtimes::ServiceSupportsHost(service)) return false;
  return !runtimes::RuntimeInstallStateFromMetadata(service.Metadata);
}

std::pair<std::vector<domain::Service>, RuntimeSetupMap> withModelRuntimeSetup(const std::vector<domain::Service>& stored,
                                                                               std::vector<domain::Service> installed,
                                                                               std::string_view scope) {
  if (scope.empty()) return {std::move(installed), {}};
  RuntimeSetupMap setup;
  std::vector<std::string> noted;
  for (auto& s : installed) {
    noted.push_back(s.ID);
    if (s.State == domain::ServiceStateStopped) {
      setup[s.ID] = std::string(RuntimeSetupStart);
      s.State = std::string(domain::ServiceStateRunning);
    }
  }
  if (scope == "available") {
    for (auto& s : runtimes::MergeServices(stored)) {
      if (std::find(noted.begin(), noted.end(), s.ID) != noted.end() || !modelRuntimeInstallable(s)) continue;
      setup[s.ID] = std::string(RuntimeSetupInstall);
      s.State = std::string(domain::ServiceStateRunning);
      installed.push_back(std::move(s));
    }
  }
  return {std::move(installed), std::move(setup)};
}

std::optional<domain::Service> modelInstallCandidateProviderService(const domain::Provider& provider) {
  if (provider.Kind != domain::ProviderKindOllama || !provider.Enabled || textfmt::is_blank(provider.BaseURL))
    return std::nullopt;
  domain::Service s;
  s.ID = provider.ID;
  s.Name = textfmt::is_blank(provider.Name) ? provider.ID : provider.Name;
  s.Kind = provider.Kind;
  s.State = std::string(domain::ServiceStateRunning);
  s.BaseURL = textfmt::trimmed(provider.BaseURL);
  s.Managed = false;
  s.Enabled = true;
  s.Metadata["runtimeOwnership"] = "external";
  s.Metadata["detectedRuntime"] = "ollama";
  return s;
}

std::vector<domain::Service> modelInstallCandidateProviderServices(const std::vector<domain::Provider>& providers,
                                                                   const std::vector<domain::Service>& existing) {
  std::vector<domain::Service> out;
  std::vector<std::string> noted;
  for (const auto& s : existing) noted.push_back(s.ID);
  for (const auto& p : providers) {
    if (std::find(noted.begin(), noted.end(), p.ID) != noted.end()) continue;
    if (auto s = modelInstallCandidateProviderService(p)) {
      noted.push_back(s->ID);
      out.push_back(std::move(*s));
    }
  }
  return out;
}

std::optional<ModelInstallCandidate> modelInstallCandidate(const modelregistry::ModelSearchResult& result,
                                                           const domain::Service& service) {
  ModelInstallCandidate c;
  c.ID = fmt::format("{}:{}", service.ID, result.ID);
  c.Name = textfmt::is_blank(result.Name) ? result.ID : result.Name;
  c.Description = result.Description;
  c.URL = result.URL;
  c.Tags = result.Tags;
  c.Downloads = result.Downloads;
  c.Likes = result.Likes;
  c.UpdatedAt = result.UpdatedAt;
  c.SizeBytes = result.SizeBytes;
  c.Source = result.Source;
  c.ServiceID = service.ID;
  c.ServiceName = serviceDisplayName(service);
  c.ServiceKind = service.Kind;
  const bool stopped = service.State == domain::ServiceStateStopped;
  if (result.Source == modelregistry::SourceOllama && service.Kind == domain::ProviderKindOllama) {
    if (!domain::IsValidModelID(joinID(service.ID, result.ID))) return std::nullopt;
    c.Model = modelidentity::CanonicalOllamaReference(result.ID);
    c.ModelID = joinID(service.ID, c.Model);
    if (stopped) {
      c.InstallUnavailableReason = std::string(ReasonRuntimeStopped);
    } else {
      c.InstallAction = modelInstallPullAction(c);
    }
    return c;
  }
  if (result.Source == modelregistry::SourceHuggingFace && service.Kind == domain::ProviderKindLlamaCpp) {
    c.ModelSource = "huggingface";
    c.Repository = result.ID;
    c.Revision = "main";
    std::string file;
    if (const auto* v = result.Metadata.if_contains("recommendedGGUFFile"); v && v->is_string())
      file = textfmt::trimmed(std::string_view(v->get_string()));
    if (!file.empty() && domain::IsValidModelID(joinID(result.ID, file))) {
      c.File = file;
      c.Model = joinID(result.ID, file);
      c.ModelID = joinID(service.ID, c.Model);
      c.Quantization = ggufQuantization(file);
      c.Recommended = true;
      c.InstallAction = modelInstallPullAction(c);
    } else {
      const auto* split = result.Metadata.if_contains("ggufSplitOnly");
      c.InstallUnavailableReason =
          std::string(split && split->is_bool() && split->get_bool() ? ReasonSplitGGUFOnly : ReasonNoGGUFFiles);
    }
    return c;
  }
  if (result.Source == modelregistry::SourceHuggingFace && service.Kind == domain::ProviderKindMLX) {
    if (!domain::IsValidModelID(joinID(service.ID, result.ID)) || !mlxCompatibleModelSearchResult(result))
      return std::nullopt;
    c.Model = result.ID;
    c.ModelID = joinID(service.ID, result.ID);
    c.ModelSource = "huggingface";
    c.Repository = result.ID;
    c.Revision = "main";
    c.InstallAction = modelInstallPullAction(c);
    return c;
  }
  return std::nullopt;
}

std::vector<ModelInstallCandidate> llamaCppModelInstallCandidates(const modelregistry::ModelSearchResult& result,
                                                                  const domain::Service& service) {
  auto base = modelInstallCandidate(result, service);
  if (!base) return {};
  auto files = modelSearchStringListMetadata(result.Metadata, "ggufFiles");
  std::vector<ModelInstallCandidate> out;
  if (files.size() > 1) {
    std::string recommended;
    if (const auto* v = result.Metadata.if_contains("recommendedGGUFFile"); v && v->is_string())
      recommended = textfmt::trimmed(std::string_view(v->get_string()));
    const std::string name = textfmt::is_blank(result.Name) ? result.ID : result.Name;
    for (const auto& listed : files) {
      auto file = textfmt::trimmed(listed);
      if (file.empty() || !domain::IsValidModelID(joinID(result.ID, file))) continue;
      ModelInstallCandidate c = *base;
      c.ID = fmt::format("{}:{}/{}", service.ID, result.ID, file);
      c.File = file;
      c.Model = joinID(result.ID, file);
      c.ModelID = joinID(service.ID, c.Model);
      c.Quantization = ggufQuantization(file);
      c.Recommended = !recommended.empty() && textfmt::lower_for_match(recommended) == textfmt::lower_for_match(file);
      c.Name = c.Quantization.empty() ? base->Name : fmt::format("{} {}", name, c.Quantization);
      c.InstallUnavailableReason.clear();
      c.Revision = "main";
      c.InstallAction = modelInstallPullAction(c);
      out.push_back(std::move(c));
    }
  }
  if (out.empty()) out.push_back(std::move(*base));
  return out;
}

std::vector<ModelInstallCandidate> modelInstallCandidatesForService(const modelregistry::ModelSearchResult& result,
                                                                    const domain::Service& service) {
  std::vector<ModelInstallCandidate> out;
  if (result.Source == modelregistry::SourceHuggingFace && service.Kind == domain::ProviderKindLlamaCpp) {
    out = llamaCppModelInstallCandidates(result, service);
  } else if (auto c = modelInstallCandidate(result, service)) {
    out.push_back(std::move(*c));
  }
  if (service.State == domain::ServiceStateStopped) {
    for (auto& c : out) {
      if (!c.InstallAction) continue;
      c.InstallAction.reset();
      c.InstallUnavailableReason = std::string(ReasonRuntimeStopped);
    }
  }
  return out;
}

std::vector<ModelInstallCandidate> modelInstallCandidates(const std::vector<modelregistry::ModelSearchResult>& results,
                                                          const std::vector<domain::Service>& services) {
  std::vector<std::vector<ModelInstallCandidate>> perService(services.size());
  size_t total = 0;
  for (const auto& result : results) {
    for (size_t i = 0; i < services.size(); ++i) {
      for (auto& c : modelInstallCandidatesForService(result, services[i])) {
        perService[i].push_back(std::move(c));
        ++total;
      }
    }
  }
  std::vector<ModelInstallCandidate> out;
  out.reserve(total);
  for (size_t round = 0; out.size() < total; ++round) {
    for (auto& list : perService)
      if (round < list.size()) out.push_back(std::move(list[round]));
  }
  return out;
}

void applyRuntimeSetup(std::vector<ModelInstallCandidate>& candidates, const RuntimeSetupMap& setup) {
  if (setup.empty()) return;
  for (auto& c : candidates) {
    auto it = setup.find(c.ServiceID);
    if (it == setup.end() || !c.InstallAction) continue;
    c.RuntimeSetup = it->second;
    ModelInstallAction action = *c.InstallAction;
    action.PrepareRuntime = true;
    c.InstallAction = std::move(action);
  }
}

std::string modelPullDestinationKey(const domain::Service& service, std::string_view model,
                                    std::string_view repository) {
  std::string key(model);
  if (service.Kind == domain::ProviderKindMLX && !textfmt::trim_space(repository).empty()) {
    key = std::string(textfmt::trim_space(repository));
  }
  if (service.Kind == domain::ProviderKindOllama) {
    size_t slash = key.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    if (last.find(':') == std::string_view::npos) key += ":latest";
  }
  return key;
}

}  // namespace halyx::modellibraryapi
