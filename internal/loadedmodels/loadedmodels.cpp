#include "internal/loadedmodels/loadedmodels.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/http/body.h"
#include "internal/runtimes/catalog.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::loadedmodels {

namespace json = boost::json;

ProbeRequestBuilder& newProbeHTTPRequest() {
  static ProbeRequestBuilder build = [](std::string method, std::string url) -> errs::Result<httpclient::Request> {
    httpclient::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  };
  return build;
}

namespace loadedmodels_detail {

const errs::Error& errNoEndpoint() {
  static const errs::Error& e = errs::sentinel("service has no probe-able base URL or default port");
  return e;
}

std::string trimmed(std::string_view s) { return std::string(textfmt::trim_space(s)); }

// The first local model of the service that names the runtime model.
const domain::Model* matchLocalRuntimeModel(const std::vector<domain::Model>& models, const std::string& service_id,
                                            const std::string& runtime_model) {
  for (const auto& m : models) {
    if (!m.IsLocal || m.ProviderID != service_id) continue;
    std::string owner = metadataString(m.Metadata, "serviceId");
    if (!owner.empty() && owner != service_id) continue;
    std::string name = metadataString(m.Metadata, "runtimeName");
    if (name.empty()) name = metadataString(m.Metadata, "upstreamModelId");
    if (!name.empty() && name == runtime_model) return &m;
  }
  return nullptr;
}

struct ollamaPsModel {
  std::string Name;
  std::string Model;
  int64_t Size = 0;
  int64_t SizeVRAM = 0;
  std::string ExpiresAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using O = ollamaPsModel;
    return std::make_tuple(field("name", &O::Name), field("model", &O::Model), field("size", &O::Size),
                           field("size_vram", &O::SizeVRAM), field("expires_at", &O::ExpiresAt));
  }
};
struct ollamaPs {
  std::optional<std::vector<ollamaPsModel>> Models;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &ollamaPs::Models)); }
};

struct llamaStatus {
  std::string Value;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("value", &llamaStatus::Value)); }
};
struct llamaMeta {
  int64_t Size = 0;
  int64_t NCtx = 0;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("size", &llamaMeta::Size), jsonx::field("n_ctx", &llamaMeta::NCtx));
  }
};
struct llamaModel {
  std::string ID;
  std::optional<llamaStatus> Status;
  std::optional<llamaMeta> Meta;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("id", &llamaModel::ID), jsonx::field("status", &llamaModel::Status),
                           jsonx::field("meta", &llamaModel::Meta));
  }
};
struct llamaModels {
  std::optional<std::vector<llamaModel>> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &llamaModels::Data)); }
};

struct mlxStatus {
  std::string ID;
  bool Loaded = false;
  bool IsLoading = false;
  int64_t EstimatedSize = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("id", &mlxStatus::ID), field("loaded", &mlxStatus::Loaded),
                           field("is_loading", &mlxStatus::IsLoading),
                           field("estimated_size", &mlxStatus::EstimatedSize));
  }
};
struct mlxStatuses {
  std::optional<std::vector<mlxStatus>> Models;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("models", &mlxStatuses::Models)); }
};

void setMatch(LoadedModel& entry, const domain::Model* m) {
  if (!m) return;
  entry.ModelID = m->ID;
  entry.ProviderID = m->ProviderID;
}

struct Probed {
  std::vector<LoadedModel> models;
  std::string_view status;
};

Probed probeOllama(std::string_view body, const domain::Service& s, const std::vector<domain::Model>& models) {
  auto reply = jsonx::decode<ollamaPs>(body);
  if (!reply) return {{}, ProbeInvalidResponse};
  Probed out{{}, ProbeOK};
  if (!reply->Models) return out;
  for (const auto& e : *reply->Models) {
    std::string name = trimmed(e.Model);
    if (name.empty()) name = trimmed(e.Name);
    if (name.empty()) continue;
    LoadedModel entry;
    entry.ServiceID = s.ID;
    entry.RuntimeModel = name;
    entry.State = "loaded";
    entry.SizeBytes = e.Size;
    entry.VRAMBytes = e.SizeVRAM;
    entry.ExpiresAt = normalizeExpiry(e.ExpiresAt);
    setMatch(entry, matchLocalRuntimeModel(models, s.ID, name));
    out.models.push_back(std::move(entry));
  }
  return out;
}

Probed probeLlamaCpp(std::string_view body, const domain::Service& s, const std::vector<domain::Model>& models) {
  auto reply = jsonx::decode<llamaModels>(body);
  if (!reply || !reply->Data) return {{}, ProbeInvalidResponse};
  // One entry without a status makes the whole answer unreliable.
  for (const auto& e : *reply->Data) {
    if (!e.Status) return {{}, ProbeInvalidResponse};
  }
  Probed out{{}, ProbeOK};
  for (const auto& e : *reply->Data) {
    std::string id = trimmed(e.ID);
    std::string state = llamaCppState(e.Status->Value);
    if (id.empty() || state.empty()) continue;
    LoadedModel entry;
    entry.ServiceID = s.ID;
    entry.RuntimeModel = id;
    entry.State = state;
    if (e.Meta) {
      entry.SizeBytes = e.Meta->Size;
      if (e.Meta->NCtx > 0) {
        entry.ContextLength = e.Meta->NCtx;
        entry.ContextSource = "runtime";
      }
    }
    if (const auto* m = matchLocalRuntimeModel(models, s.ID, id)) {
      setMatch(entry, m);
      if (int64_t size = metadataInt64(m->Metadata, "sizeBytes"); size > 0) entry.SizeBytes = size;
    }
    out.models.push_back(std::move(entry));
  }
  return out;
}

Probed probeMLX(std::string_view body, const domain::Service& s, const std::vector<domain::Model>& models) {
  auto reply = jsonx::decode<mlxStatuses>(body);
  if (!reply || !reply->Models) return {{}, ProbeInvalidResponse};
  Probed out{{}, ProbeOK};
  for (const auto& e : *reply->Models) {
    std::string id = trimmed(e.ID);
    if (id.empty()) continue;
    std::string state;
    if (e.Loaded) {
      state = "loaded";
    } else if (e.IsLoading) {
      state = "loading";
    } else {
      continue;
    }
    LoadedModel entry;
    entry.ServiceID = s.ID;
    entry.RuntimeModel = id;
    entry.State = state;
    entry.SizeBytes = e.EstimatedSize;
    setMatch(entry, matchLocalRuntimeModel(models, s.ID, id));
    out.models.push_back(std::move(entry));
  }
  return out;
}

}  // namespace loadedmodels_detail

namespace lmd = loadedmodels_detail;

std::string metadataString(const json::object& m, std::string_view key) {
  const auto* v = m.if_contains(key);
  return v && v->is_string() ? std::string(textfmt::trim_space(std::string_view(v->get_string()))) : std::string();
}

int64_t metadataInt64(const json::object& m, std::string_view key) {
  const auto* v = m.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return v->get_uint64() <= uint64_t(INT64_MAX) ? int64_t(v->get_uint64()) : 0;
  if (v->is_double()) {
    double d = v->get_double();
    if (!std::isfinite(d) || d <= -9223372036854775808.0 || d >= 9223372036854775808.0) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string normalizeExpiry(std::string_view raw) {
  std::string_view t = textfmt::trim_space(raw);
  if (t.empty()) return {};
  auto parsed = timex::parse_rfc3339(t);
  if (!parsed || parsed->is_zero()) return {};
  std::string out = timex::format_rfc3339(*parsed);
  // The zero instant, however it was written, means no expiry.
  if (out == "0001-01-01T00:00:00Z") return {};
  return out;
}

std::string llamaCppState(std::string_view raw) {
  std::string v = textfmt::ascii_lower(textfmt::trim_space(raw));
  if (v == "ready" || v == "loaded") return "loaded";
  if (v == "loading" || v == "starting") return "loading";
  if (v == "stopping" || v == "unloading") return "unloading";
  return {};
}

errs::Result<std::string> serviceProbeURL(const domain::Service& service, std::string_view path) {
  std::string base = lmd::trimmed(service.BaseURL);
  if (base.empty()) {
    auto entry = runtimes::Find(service.ID);
    if (!entry || entry->DefaultPort == 0) return errs::fail(lmd::errNoEndpoint());
    base = runtimes::BaseURLForPort(entry->DefaultPort);
  }
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return errs::fail(errs::New(parsed.error().message()));
  if (!parsed->has_scheme() || parsed->host().empty()) return errs::fail(lmd::errNoEndpoint());
  boost::urls::url u(*parsed);
  std::string p(textfmt::trim_right(std::string_view(u.encoded_path()), '/'));
  if (p.ends_with("/v1")) p.resize(p.size() - 3);
  while (path.starts_with('/')) path.remove_prefix(1);
  u.set_encoded_path(p + "/" + std::string(path));
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

Prober::Prober(std::shared_ptr<httpclient::Doer> client, timex::Duration timeout)
    : client_(std::move(client)), timeout_(timeout) {}

std::shared_ptr<Prober> NewProber(std::shared_ptr<httpclient::Doer> client) {
  return std::make_shared<Prober>(std::move(client));
}

Prober::Fetched Prober::fetch(const ctx::Context& c, const domain::Service& service, std::string_view path) {
  auto url = serviceProbeURL(service, path);
  if (!url) return {{}, ProbeUnreachable};
  auto [pc, cancel] = ctx::with_timeout(c, timeout_);
  auto req = newProbeHTTPRequest()("GET", *url);
  if (!req) {
    cancel();
    return {{}, ProbeUnreachable};
  }
  req->header.set("Accept", "application/json");
  auto response = client_->Do(pc, std::move(*req));
  if (!response) {
    cancel();
    return {{}, ProbeUnreachable};
  }
  Fetched out{{}, ProbeOK};
  if (response->status < 200 || response->status > 299) {
    out.status = ProbeInvalidResponse;
  } else if (response->body) {
    // A reply past the bound is an invalid answer, never a partial one.
    auto body = http::read_all(*response->body, maxProbeBodyBytes);
    if (body) {
      out.body = std::move(*body);
    } else {
      out.status = ProbeInvalidResponse;
    }
  }
  if (response->body) (void)response->body->close();
  cancel();
  return out;
}

Report Prober::Snapshot(const ctx::Context& c, const std::vector<domain::Service>& services,
                        const std::vector<domain::Model>& models) {
  Report report;
  for (const auto& s : services) {
    std::string_view path;
    lmd::Probed (*probe)(std::string_view, const domain::Service&, const std::vector<domain::Model>&) = nullptr;
    if (s.Kind == domain::ProviderKindOllama) {
      path = "/api/ps";
      probe = lmd::probeOllama;
    } else if (s.Kind == domain::ProviderKindLlamaCpp) {
      path = "/models";
      probe = lmd::probeLlamaCpp;
    } else if (s.Kind == domain::ProviderKindMLX) {
      path = "/v1/models/status";
      probe = lmd::probeMLX;
    } else {
      continue;
    }
    auto fetched = client_ ? fetch(c, s, path) : Fetched{{}, ProbeUnreachable};
    std::string_view status = fetched.status;
    if (status == ProbeOK) {
      auto probed = probe(fetched.body, s, models);
      status = probed.status;
      for (auto& m : probed.models) report.LoadedModels.push_back(std::move(m));
    }
    report.Probes.push_back(ServiceProbe{s.ID, std::string(status)});
  }
  std::stable_sort(report.LoadedModels.begin(), report.LoadedModels.end(),
                   [](const LoadedModel& a, const LoadedModel& b) {
                     return std::tie(a.ServiceID, a.RuntimeModel) < std::tie(b.ServiceID, b.RuntimeModel);
                   });
  std::stable_sort(report.Probes.begin(), report.Probes.end(),
                   [](const ServiceProbe& a, const ServiceProbe& b) { return a.ServiceID < b.ServiceID; });
  return report;
}

Report EnrichReportWithPresets(const Report& report, const std::vector<domain::Model>& models,
                               const std::vector<domain::Preset>& presets) {
  constexpr std::string_view prefix = "@preset/";
  auto candidate = [&](const LoadedModel& e) {
    return e.ModelID.empty() && textfmt::trim_space(e.RuntimeModel).starts_with(prefix);
  };
  if (presets.empty() || report.LoadedModels.empty() ||
      std::none_of(report.LoadedModels.begin(), report.LoadedModels.end(), candidate)) {
    return report;
  }
  std::map<std::string, const domain::Model*> by_id;
  for (const auto& m : models) {
    if (!m.ID.empty()) by_id[m.ID] = &m;
  }
  std::map<std::string, std::string> target_by_slug;
  for (const auto& p : presets) {
    std::string slug = lmd::trimmed(p.Slug), target = lmd::trimmed(p.ModelID);
    if (!slug.empty() && !target.empty()) target_by_slug[slug] = target;
  }
  Report out;
  out.Probes = report.Probes;
  out.LoadedModels = report.LoadedModels;
  for (auto& e : out.LoadedModels) {
    if (!candidate(e)) continue;
    std::string slug = lmd::trimmed(textfmt::trim_space(e.RuntimeModel).substr(prefix.size()));
    if (slug.empty()) continue;
    auto t = target_by_slug.find(slug);
    if (t == target_by_slug.end()) continue;
    auto m = by_id.find(t->second);
    if (m == by_id.end()) continue;
    const domain::Model& target = *m->second;
    if (!target.ProviderID.empty() && !e.ServiceID.empty() && target.ProviderID != e.ServiceID &&
        metadataString(target.Metadata, "serviceId") != e.ServiceID) {
      continue;
    }
    e.ModelID = target.ID;
    e.ProviderID = target.ProviderID;
    if (int64_t size = metadataInt64(target.Metadata, "sizeBytes"); size > 0) e.SizeBytes = size;
  }
  return out;
}

}  // namespace halyx::loadedmodels
