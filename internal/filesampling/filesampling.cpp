#include "internal/filesampling/filesampling.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string>

#include "internal/textfmt/textfmt.h"

namespace halyx::filesampling {

namespace json = boost::json;

namespace {

// The raw candidates before their ranges are checked.
struct Raw {
  std::optional<double> temperature, top_p, top_k, min_p;
};

std::optional<double> in_range(std::optional<double> v, double hi) {
  if (!v || !std::isfinite(*v) || *v < 0 || *v > hi) return std::nullopt;
  return v;
}

Values checked(const Raw& raw) {
  Values out;
  out.Temperature = in_range(raw.temperature, 2);
  out.TopP = in_range(raw.top_p, 1);
  out.MinP = in_range(raw.min_p, 1);
  if (auto k = in_range(raw.top_k, 1000); k && std::floor(*k) == *k) out.TopK = static_cast<int64_t>(*k);
  return out;
}

std::optional<double> json_number(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return std::nullopt;
}

std::optional<double> scalar_number(const ggufmeta::ScalarKV& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Multiplied by 1000, rounded half away from zero, divided by 1000.
double round3(double v) { return std::round(v * 1000) / 1000; }

std::optional<double> open_unit(std::optional<double> v) {
  if (!v || *v <= 0 || *v >= 1) return std::nullopt;
  double r = round3(*v);
  if (r <= 0 || r >= 1) return std::nullopt;
  return r;
}

}  // namespace

Values Values::Recommended() const {
  Values out;
  if (Temperature) out.Temperature = round3(*Temperature);
  out.TopP = open_unit(TopP);
  out.MinP = open_unit(MinP);
  if (TopK && *TopK > 0) out.TopK = TopK;
  return out;
}

std::optional<Values> StoredFileSampling(const json::object& metadata) {
  const auto* v = metadata.if_contains("fileSampling");
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  auto out = checked(Raw{json_number(o, "temperature"), json_number(o, "topP"), json_number(o, "topK"),
                         json_number(o, "minP")});
  if (out.empty()) return std::nullopt;
  return out;
}

Values FromGenerationConfig(const json::object& config) {
  if (const auto* sample = config.if_contains("do_sample"); sample && sample->is_bool() && !sample->get_bool()) {
    return {};
  }
  return checked(Raw{json_number(config, "temperature"), json_number(config, "top_p"), json_number(config, "top_k"),
                     json_number(config, "min_p")});
}

Values FromGGUF(const ggufmeta::ScalarKV* scalars) {
  if (!scalars) return {};
  return checked(Raw{scalar_number(*scalars, "general.sampling.temp"), scalar_number(*scalars, "general.sampling.top_p"),
                     scalar_number(*scalars, "general.sampling.top_k"),
                     scalar_number(*scalars, "general.sampling.min_p")});
}

Values FromOllamaParameters(std::string_view text) {
  std::map<std::string, double, std::less<>> named;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = textfmt::fields(line);
    if (f.size() != 2) continue;
    if (auto v = parse_double(f[1])) named[std::string(f[0])] = *v;
  }
  auto get = [&](std::string_view key) -> std::optional<double> {
    auto it = named.find(key);
    return it == named.end() ? std::nullopt : std::optional<double>(it->second);
  };
  return checked(Raw{get("temperature"), get("top_p"), get("top_k"), get("min_p")});
}

void SetFileSampling(domain::Model& model, const Values& values, std::string_view source) {
  if (values.empty()) {
    model.Metadata.erase("fileSampling");
    return;
  }
  json::object out{{"source", source}};
  if (values.Temperature) out["temperature"] = *values.Temperature;
  if (values.TopP) out["topP"] = *values.TopP;
  if (values.TopK) out["topK"] = *values.TopK;
  if (values.MinP) out["minP"] = *values.MinP;
  model.Metadata["fileSampling"] = std::move(out);
}

}  // namespace halyx::filesampling
