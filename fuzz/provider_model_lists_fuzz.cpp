// The model lists providers answer, read into catalogue records: OpenAI-shaped
// lists of every kind that gives one, Anthropic's pages, OpenRouter's two
// lists, TypeSafe AI's list and an Ollama server's tags with the capabilities
// of its models. Whatever the answer, a failure is the invalid-list error the
// sync reports; every record is a valid model of the provider, names the
// upstream id it came from, serves only what its kind serves and survives
// being stored; every entry becomes a model or is counted as skipped.
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/jsonx/jsonx.h"
#include "internal/providermodels/providermodels.h"
#include "internal/providers/kinds.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace domain = halyx::domain;
namespace json = boost::json;
namespace pm = halyx::providermodels;

namespace {

constexpr std::string_view kinds[] = {
    domain::ProviderKindOpenAI,    domain::ProviderKindBedrock,    domain::ProviderKindLlamaCpp,
    domain::ProviderKindMLX,       domain::ProviderKindOpenAICompatibleLocal, domain::ProviderKindAnthropic,
    domain::ProviderKindOpenRouter, domain::ProviderKindTypesafe,  domain::ProviderKindOllama,
};

constexpr std::string_view base_urls[] = {"", "https://api.openai.com/v1", "http://127.0.0.1:8080/v1",
                                          "https://gateway.example.com/api"};

// How many entries the list's array holds, read as the decoders read it
// (invalid UTF-8 taken); 0 when the body is no object with that array (a
// decoder that accepted it then read no entry).
size_t entries(std::string_view body, std::string_view key) {
  auto v = halyx::rawjson::parse(body);
  if (!v || !v->is_object()) return 0;
  const auto* list = v->find(key);
  return list && list->is_array() ? list->items().size() : 0;
}

void check_failure(const halyx::errs::Error& err) {
  HALYX_FUZZ_CHECK(halyx::errs::as<pm::InvalidModelList>(err) != nullptr);
  HALYX_FUZZ_CHECK(!err.message().empty());
}

void check_model(const domain::Provider& provider, const domain::Model& m) {
  HALYX_FUZZ_CHECK(domain::IsValidModelID(m.ID));
  HALYX_FUZZ_CHECK(m.ProviderID == provider.ID);
  HALYX_FUZZ_CHECK(!m.Name.empty());
  const auto* up = m.Metadata.if_contains("upstreamModelId");
  HALYX_FUZZ_CHECK(up != nullptr && up->is_string());
  const std::string upstream(up->get_string());
  HALYX_FUZZ_CHECK(!upstream.empty() && halyx::textfmt::trim_space(upstream) == upstream);
  HALYX_FUZZ_CHECK(m.ID == provider.ID + "/" + upstream);
  const auto* kind = m.Metadata.if_contains("providerKind");
  HALYX_FUZZ_CHECK(kind != nullptr && kind->is_string() && kind->get_string() == provider.Kind);
  std::set<std::string> seen;
  for (const auto& f : m.EndpointFamilies) {
    HALYX_FUZZ_CHECK(halyx::providers::KindServesEndpoint(provider.Kind, f));
    HALYX_FUZZ_CHECK(seen.insert(f).second);
  }
  // What is synced is stored and read back as the same record.
  std::string stored = halyx::jsonx::encode(m);
  auto back = halyx::jsonx::decode<domain::Model>(stored);
  HALYX_FUZZ_CHECK(back.has_value());
  HALYX_FUZZ_CHECK(halyx::jsonx::encode(*back) == stored);
}

void check_list(const domain::Provider& provider, const pm::ModelList& list) {
  HALYX_FUZZ_CHECK(list.Skipped >= 0);
  for (const auto& m : list.Models) check_model(provider, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  domain::Provider provider;
  provider.ID = "p";
  provider.Kind = std::string(kinds[mode % std::size(kinds)]);
  provider.BaseURL = std::string(base_urls[(mode / std::size(kinds)) % std::size(base_urls)]);
  const std::string_view kind = provider.Kind;

  if (kind == domain::ProviderKindAnthropic) {
    // One page a line; the fetch after the last one fails.
    const halyx::errs::Error out_of_pages = halyx::errs::New("no page");
    size_t asked = 0, listed = 0;
    auto fetch = [&](std::string_view after) -> halyx::errs::Result<std::string> {
      HALYX_FUZZ_CHECK(after.empty() == (asked == 0));
      HALYX_FUZZ_CHECK(halyx::textfmt::trim_space(after) == after);
      ++asked;
      if (in.rest.empty()) return halyx::errs::fail(out_of_pages);
      std::string page(in.line());
      listed += entries(page, "data");
      return page;
    };
    auto list = pm::readAnthropicModelPages(provider, fetch);
    HALYX_FUZZ_CHECK(asked >= 1 && asked <= static_cast<size_t>(pm::maxProviderListPages));
    if (!list) {
      if (list.error() != out_of_pages) check_failure(list.error());
      return 0;
    }
    check_list(provider, *list);
    HALYX_FUZZ_CHECK(list->Models.size() + static_cast<size_t>(list->Skipped) == listed);
  } else if (kind == domain::ProviderKindOpenRouter) {
    // The general list, a line feed, then the "decisions" list; a list that
    // is not there fails to arrive.
    const halyx::errs::Error missing = halyx::errs::New("no list");
    std::string general;
    int asked = 0;
    auto fetch = [&](bool decisions) -> halyx::errs::Result<std::string> {
      HALYX_FUZZ_CHECK(decisions == (asked++ == 1));
      if (in.rest.empty()) return halyx::errs::fail(missing);
      std::string body(in.line());
      if (!decisions) general = body;
      return body;
    };
    auto list = pm::readOpenRouterModelLists(provider, fetch);
    if (!list) {
      if (list.error() != missing) check_failure(list.error());
      return 0;
    }
    HALYX_FUZZ_CHECK(asked == 2);
    check_list(provider, *list);
    HALYX_FUZZ_CHECK(list->Models.size() + static_cast<size_t>(list->Skipped) >= entries(general, "data"));
  } else if (kind == domain::ProviderKindTypesafe) {
    const std::string body(in.rest);
    auto list = pm::decodeTypeSafeModelList(provider, body);
    if (!list) return check_failure(list.error()), 0;
    check_list(provider, *list);
    std::set<std::string> ids;
    for (const auto& m : list->Models) HALYX_FUZZ_CHECK(ids.insert(m.ID).second);
    HALYX_FUZZ_CHECK(list->Models.size() <= entries(body, "models"));
  } else if (kind == domain::ProviderKindOllama) {
    // The capability names as the details answer lists them (a JSON array on
    // the first line), then the tag list; the lookup of a name beginning
    // with "x" fails.
    std::vector<std::string> capabilities;
    if (auto listed = halyx::jsonx::decode<std::vector<std::string>>(in.line())) capabilities = std::move(*listed);
    const std::string body(in.rest);
    auto lookup = [&](const std::string& name) -> halyx::errs::Result<std::vector<std::string>> {
      if (name.starts_with('x')) return halyx::errs::fail("lookup failed");
      return capabilities;
    };
    auto list = pm::readOllamaProviderModels(halyx::ctx::background(), provider, body, lookup);
    if (!list) return check_failure(list.error()), 0;
    check_list(provider, *list);
    HALYX_FUZZ_CHECK(list->Models.size() + static_cast<size_t>(list->Skipped) == entries(body, "models"));
    for (const auto& m : list->Models) {
      const auto* listed = m.Metadata.if_contains("providerCapabilities");
      const bool looked_up = !capabilities.empty() && !m.Metadata.at("upstreamModelId").get_string().starts_with("x");
      HALYX_FUZZ_CHECK((listed != nullptr) == looked_up);
      if (listed) HALYX_FUZZ_CHECK(listed->is_array() && listed->get_array().size() == capabilities.size());
    }
  } else {
    const std::string body(in.rest);
    auto list = pm::decodeOpenAIModelList(provider, "Provider", body);
    if (!list) return check_failure(list.error()), 0;
    check_list(provider, *list);
    HALYX_FUZZ_CHECK(list->Models.size() + static_cast<size_t>(list->Skipped) == entries(body, "data"));
  }
  return 0;
}
