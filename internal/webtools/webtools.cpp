// The texts of the web tools, the built-in MCP tools and the preset search
// tools.
#include "internal/webtools/webtools.h"

#include <fmt/format.h>

#include "internal/domain/tool_access.h"
#include "internal/modelcaps/rules.h"
#include "internal/jsonx/jsonx.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::webtools {

std::string formatSearchResults(const searchgateway::WebSearchResponse& response) {
  const std::string query = textfmt::quote(response.Metadata.Query);
  if (response.Items.empty()) return "No results for " + query + ".";
  std::string out = "Search results for " + query + ":\n";
  int n = 0;
  for (const auto& item : response.Items) {
    out += fmt::format("\n{}. {}\n   URL: {}\n", ++n, item.Title, item.URL);
    if (!item.PublishedAt.empty()) out += "   Published: " + item.PublishedAt.substr(0, 10) + "\n";
    if (!item.Description.empty()) out += "   " + item.Description + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string formatFetchedPage(const searchgateway::WebFetchResponse& page) {
  std::string out;
  if (!page.Title.empty()) out += "# " + page.Title + "\n";
  out += "Source: " + page.URL + "\n\n";
  out += page.Content;
  if (page.Truncated) out += "\n\n[The page was longer; the text above is cut short.]";
  return out;
}

errs::Result<ToolText> webSearchToolFailure(const errs::Error& err) {
  if (const auto* all = errs::as<searchgateway::AllFailedError>(err)) {
    if (all->NotReady()) return ToolText{"Local search is getting ready. Try the search again in a few seconds.", true};
    for (const auto& a : all->Attempts) {
      if (a.Code == "SEARCH_ENGINE_PORT_IN_USE") {
        return ToolText{"Local search could not start because its port is in use. Restart Halyx. If this continues, "
                        "check for another running Halyx instance or contact support.",
                        true};
      }
      if (a.Code == "SEARCH_ENGINE_START_FAILED") {
        return ToolText{"Local search could not start. Open Web Search on this machine and retry local search. If "
                        "this continues, restart Halyx or contact support.",
                        true};
      }
      if (a.Code == "SEARCH_ENGINE_INSTALL_FAILED" || a.Code == "SEARCH_ENGINE_DOWNLOAD_FAILED" ||
          a.Code == "SEARCH_ENGINE_CHECKSUM_MISMATCH") {
        return ToolText{
            "Local search could not be installed. Open Web Search on this machine and retry the local search setup.",
            true};
      }
    }
    return ToolText{"No search provider could answer. Try again later or with a different query.", true};
  }
  if (errs::is(err, searchgateway::ErrNoProviders)) return ToolText{"Web search is turned off on this machine.", true};
  return errs::fail(err);
}

std::string webFetchToolMessage(const errs::Error& err) {
  if (errs::is(err, searchgateway::ErrFetchInvalidURL)) return "The url must be an absolute http or https address.";
  if (errs::is(err, searchgateway::ErrFetchBlockedAddress)) {
    return "This address is on a private or local network, which web.fetch does not read.";
  }
  if (errs::is(err, searchgateway::ErrFetchUnsupportedContent)) return "The page is not text or HTML.";
  if (const auto* status = errs::as<searchgateway::FetchStatusError>(err)) {
    return fmt::format("The page answered with HTTP {}.", status->Status);
  }
  if (errs::is(err, ctx::ErrDeadlineExceeded)) return "The page took too long to answer.";
  return "The page could not be read.";
}

// ---- the built-in MCP tools

std::vector<domain::GatewayTool> webGatewayTools() {
  static constexpr std::string_view annotations = R"({"readOnlyHint":true,"openWorldHint":true})";
  return {
      {"web.search", std::string(integrationID), "search", "Web search",
       "Search the web. Returns the title, URL, and a short description of each result. Use " +
           domain::MCPToolName("web.fetch") + " to read a result in full.",
       R"({"type":"object","properties":{"query":{"type":"string","description":"What to search for."},)"
       R"("limit":{"type":"integer","minimum":1,"maximum":20,"description":"How many results to return. Default 10."},)"
       R"("includeDomains":{"type":"array","items":{"type":"string"},"description":"Only return results from these domains."},)"
       R"("excludeDomains":{"type":"array","items":{"type":"string"},"description":"Never return results from these domains."},)"
       R"("freshness":{"type":"string","enum":["day","week","month","year"],"description":"Only return pages from this recent period."}},)"
       R"("required":["query"]})",
       "", std::string(annotations)},
      {"web.fetch", std::string(integrationID), "fetch", "Read web page", "Read a public web page and return its main text as Markdown.",
       R"({"type":"object","properties":{"url":{"type":"string","description":"The http or https address of the page."},)"
       R"("maxCharacters":{"type":"integer","minimum":1,"maximum":200000,"description":"Longest text to return. Default 20000."}},)"
       R"("required":["url"]})",
       "", std::string(annotations)},
  };
}

namespace {

// Lenient argument reading: unknown members are ignored and absent or null
// ones read as empty, but a member of the wrong type fails the whole call.
class Args {
 public:
  explicit Args(std::string_view text) {
    auto v = rawjson::parse(text);
    ok_ = v && v->is_object();
    if (ok_) {
      rawjson::collapse_duplicate_members(*v);
      v_ = std::move(*v);
    }
  }
  bool ok() const { return ok_; }
  void text(std::string_view key, std::string& into) {
    const rawjson::Value* m = member(key);
    if (!m) return;
    if (!m->is_string()) ok_ = false;
    else into = m->text();
  }
  void integer(std::string_view key, int64_t& into) {
    const rawjson::Value* m = member(key);
    if (!m) return;
    auto n = m->is_number() ? m->to_int64() : std::nullopt;
    if (!n) ok_ = false;
    else into = *n;
  }
  void texts(std::string_view key, std::vector<std::string>& into) {
    const rawjson::Value* m = member(key);
    if (!m) return;
    if (!m->is_array()) {
      ok_ = false;
      return;
    }
    for (const auto& item : m->items()) {
      if (item.is_null()) into.emplace_back();
      else if (item.is_string()) into.push_back(item.text());
      else ok_ = false;
    }
  }

 private:
  const rawjson::Value* member(std::string_view key) const {
    if (!ok_) return nullptr;
    const rawjson::Value* m = v_.find(key);
    return m && !m->is_null() ? m : nullptr;
  }
  bool ok_ = false;
  rawjson::Value v_;
};

}  // namespace

errs::Result<ToolText> callWebTool(searchgateway::Manager& gateway, const ctx::Context& c,
                                   std::string_view upstreamName, std::string_view arguments) {
  if (upstreamName == "search") {
    Args args(arguments);
    searchgateway::WebSearchRequest request;
    searchgateway::WebSearchOptions options;
    args.text("query", request.Query);
    args.integer("limit", request.Limit);
    args.texts("includeDomains", options.IncludeDomains);
    args.texts("excludeDomains", options.ExcludeDomains);
    args.text("freshness", options.Freshness);
    if (!args.ok()) return ToolText{"Arguments must be a JSON object with a query.", true};
    request.Options = std::move(options);
    auto normalized = searchgateway::NormalizeRequest(request);
    if (!normalized) return ToolText{"Invalid arguments: " + normalized.error().message() + ".", true};
    auto answer = gateway.Search(c, *normalized);
    if (!answer) return webSearchToolFailure(answer.error());
    return ToolText{formatSearchResults(*answer), false};
  }
  if (upstreamName == "fetch") {
    Args args(arguments);
    std::string url;
    int64_t maxCharacters = 0;
    args.text("url", url);
    args.integer("maxCharacters", maxCharacters);
    if (!args.ok()) return ToolText{"Arguments must be a JSON object with a url.", true};
    if (maxCharacters < 0 || maxCharacters > searchgateway::MaxFetchCharacters) {
      return ToolText{"maxCharacters is out of range.", true};
    }
    auto fetcher = gateway.PageFetcher();
    if (!fetcher) return ToolText{"The page could not be read.", true};
    auto page = fetcher->Fetch(c, url, maxCharacters);
    if (!page) {
      if (errs::is(page.error(), ctx::ErrCanceled) || (c.done() && errs::is(c.err(), ctx::ErrCanceled))) {
        return errs::fail(page.error());
      }
      return ToolText{webFetchToolMessage(page.error()), true};
    }
    return ToolText{formatFetchedPage(*page), false};
  }
  return errs::fail(errs::errorf("unknown web tool {}", textfmt::quote(upstreamName)));
}

// ---- presets

std::pair<std::string, std::vector<presetsearch::Source>> PresetSearchTools::Search(const ctx::Context& c,
                                                                                    std::string_view query,
                                                                                    std::string_view freshness) {
  searchgateway::WebSearchRequest request;
  request.Query = std::string(searchgateway::first_runes(query, presetSearchQueryLimit));
  request.Limit = presetSearchResults;
  request.Options = searchgateway::WebSearchOptions{};
  request.Options->Freshness = std::string(freshness);
  auto normalized = searchgateway::NormalizeRequest(request);
  if (!normalized) {
    // A freshness the gateway does not take is dropped rather than failing
    // the search.
    request.Options.reset();
    normalized = searchgateway::NormalizeRequest(request);
  }
  if (!normalized) return {"Search failed: " + normalized.error().message() + ".", {}};
  auto started = timex::now();
  auto answer = gateway_->Search(c, *normalized);
  if (!answer) {
    record("search", started, 0, "SEARCH_FAILED");
    auto failure = webSearchToolFailure(answer.error());
    return {failure ? failure->Text : "Search failed. Answer without web results.", {}};
  }
  record("search", started, static_cast<int64_t>(jsonx::encode(*answer).size()), "");
  std::vector<presetsearch::Source> sources;
  for (const auto& item : answer->Items) sources.push_back({item.Title, item.URL});
  return {formatSearchResults(*answer), std::move(sources)};
}

std::pair<std::string, std::optional<presetsearch::Source>> PresetSearchTools::Fetch(const ctx::Context& c,
                                                                                     std::string_view url) {
  auto started = timex::now();
  auto fetcher = gateway_->PageFetcher();
  errs::Result<searchgateway::WebFetchResponse> page = errs::fail(std::string("no page reader"));
  if (fetcher) page = fetcher->Fetch(c, url, presetFetchCharacters);
  if (!page) {
    record("fetch", started, 0, "WEB_FETCH_FAILED");
    return {webFetchToolMessage(page.error()), std::nullopt};
  }
  record("fetch", started, static_cast<int64_t>(page->Content.size()), "");
  return {formatFetchedPage(*page), presetsearch::Source{page->Title, page->URL}};
}

Invoker PresetWebSearch::invokerFor(PresetCall call, std::function<void(bool)> setHeader) {
  if (!call.Preset || !call.Model || !gateway_) return {};
  if (!call.UpstreamPath.empty()) return {};
  if (!call.Preset->WebSearch || !call.Preset->WebSearch->Enabled) return {};
  if (call.Endpoint != "openai.chat_completions" && call.Endpoint != "anthropic.messages" &&
      call.Endpoint != "openai.responses") {
    return {};
  }
  modelcaps::Capability tools = modelcaps::ToolUse(call.Model->Metadata);
  if (tools.known && !tools.supported) return {};

  presetsearch::Options options;
  options.Endpoint = std::string(call.Endpoint);
  options.Stream = call.Stream;
  options.MaxCalls = call.Preset->WebSearch->MaxSearches > 0 ? static_cast<int>(call.Preset->WebSearch->MaxSearches) : 3;
  options.ShowSources = !call.Preset->WebSearch->HideSources;
  options.tools = std::make_shared<PresetSearchTools>(gateway_, std::move(call.Record));
  options.invoke = call.Invoke;
  options.Tasks = &tasks_;
  if (setHeader) setHeader(true);
  return [options = std::move(options), body = std::move(call.Body), toolUseKnown = tools.known,
          setHeader = std::move(setHeader)](const ctx::Context& c) -> errs::Result<providers::Response> {
    auto plain = [&]() {
      if (setHeader) setHeader(false);
      return options.invoke(c, body);
    };
    auto answer = presetsearch::RunToolLoop(c, options, body.view());
    if (!answer && (errs::is(answer.error(), presetsearch::ErrToolNameTaken) ||
                    errs::is(answer.error(), presetsearch::ErrUnsupported))) {
      return plain();
    }
    // A target that refuses tools is asked once more without them, unless
    // the model is known to take tools.
    if (answer && !toolUseKnown && answer->StatusCode == 400) {
      if (answer->Body) (void)answer->Body->close();
      return plain();
    }
    return answer;
  };
}

}  // namespace halyx::webtools
