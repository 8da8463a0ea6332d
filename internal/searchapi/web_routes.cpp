// The web routes: one web search, page read or image read for a caller, and
// the local search engine's status and actions. Searches and page reads are
// logged as executions of the built-in integration "web" after the reply.
#include <boost/json/parse.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/requestid/requestid.h"
#include "internal/searchapi/search_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::searchapi {

namespace {

constexpr std::string_view searchEngineRetryAfterSec = "10";
constexpr std::string_view cancelledCode = "-";

struct engineAction {
  std::string Action;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("action", &engineAction::Action)); }
};

struct webFetchRequest {
  std::string URL;
  int64_t MaxCharacters = 0;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("url", &webFetchRequest::URL),
                           field("maxCharacters", &webFetchRequest::MaxCharacters));
  }
};

struct webImageRequest {
  std::string URL;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("url", &webImageRequest::URL)); }
};

bool cancelled(const http::Request& r, const errs::Error& err) {
  return r.context.done() && errs::is(r.context.err(), ctx::ErrCanceled) && !errs::is(err, ctx::ErrDeadlineExceeded);
}

boost::json::value attempts_json(const std::vector<searchgateway::Attempt>& attempts) {
  return boost::json::parse(jsonx::encode(attempts));
}

std::string localSearchFailureMessage(const std::vector<searchgateway::Attempt>& attempts) {
  for (const auto& a : attempts) {
    if (a.Code == "SEARCH_ENGINE_PORT_IN_USE") {
      return "Local search could not start because its port is in use. Restart Halyx. If this continues, check for "
             "another running Halyx instance or contact support.";
    }
    if (a.Code == "SEARCH_ENGINE_START_FAILED") {
      return "Local search could not start. Open Web Search on this machine and retry local search. If this "
             "continues, restart Halyx or contact support.";
    }
    if (a.Code == "SEARCH_ENGINE_INSTALL_FAILED" || a.Code == "SEARCH_ENGINE_DOWNLOAD_FAILED" ||
        a.Code == "SEARCH_ENGINE_CHECKSUM_MISMATCH") {
      return "Local search could not be installed. Open Web Search on this machine and retry the local search setup.";
    }
  }
  return "";
}

int64_t millis_since(timex::Time start) { return (timex::now() - start).count() / 1'000'000; }

}  // namespace

std::shared_ptr<searchgateway::Manager> newSearchGateway(std::shared_ptr<store::SearchProviderStore> store,
                                                         std::shared_ptr<credentials::Vault> vault,
                                                         std::shared_ptr<httpclient::Doer> search_client,
                                                         std::shared_ptr<httpclient::Doer> page_client,
                                                         std::shared_ptr<searchengine::Engine> engine) {
  if (!page_client) page_client = searchgateway::NewPublicOnlyClient();
  searchgateway::ManagerOptions o;
  o.Store = std::move(store);
  o.Vault = std::move(vault);
  o.Client = std::move(search_client);
  o.PageFetcher = std::make_shared<searchgateway::Fetcher>(std::move(page_client));
  o.Local = std::move(engine);
  return std::make_shared<searchgateway::Manager>(std::move(o));
}

void SearchAPI::getSearchEngine(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  httpapi::writeJSON(w, 200, deps_.Engine ? deps_.Engine->CurrentStatus() : searchengine::Status{.State = "unavailable"});
}

void SearchAPI::runSearchEngineAction(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  engineAction in;
  auto st = httpapi::decodeJSONRequestBody(r, in, true);
  if (!st || (in.Action != "install" && in.Action != "start" && in.Action != "stop" && in.Action != "remove")) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Action must be install, start, stop, or remove.");
    return;
  }
  auto unavailable = [&] {
    httpapi::writeAPIError(w, &r, 409, "SEARCH_GATEWAY_UNAVAILABLE", "Local search is not available on this machine.");
  };
  if (!deps_.Engine) return unavailable();
  if (auto done = deps_.Engine->Do(r.context, in.Action); !done) {
    if (errs::is(done.error(), searchengine::ErrUnavailable)) return unavailable();
    if (errs::is(done.error(), searchengine::ErrBusy)) {
      httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE",
                             "Local search is installing or starting. Try again when it finishes.");
      return;
    }
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to change local search.");
    return;
  }
  httpapi::writeJSON(w, 202, deps_.Engine->CurrentStatus());
}

std::string SearchAPI::writeSearchError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  if (errs::is(err, searchgateway::ErrProviderNotFound)) {
    httpapi::writeAPIError(w, &r, 404, "SEARCH_PROVIDER_NOT_FOUND", "Search provider was not found.");
    return "SEARCH_PROVIDER_NOT_FOUND";
  }
  if (errs::is(err, searchgateway::ErrProviderDisabled) || errs::is(err, searchgateway::ErrNoProviders)) {
    httpapi::writeAPIError(w, &r, 409, "SEARCH_PROVIDER_DISABLED", "Turn on a search provider first.");
    return "SEARCH_PROVIDER_DISABLED";
  }
  const auto* all = errs::as<searchgateway::AllFailedError>(err);
  if (all && all->NotReady()) {
    w.header().set("Retry-After", searchEngineRetryAfterSec);
    httpapi::writeAPIError(w, &r, 503, "SEARCH_ENGINE_STARTING",
                           "Local search is getting ready. Try again in a few seconds.",
                           boost::json::object{{"attempts", attempts_json(all->Attempts)}});
    return "SEARCH_ENGINE_STARTING";
  }
  if (!all) {
    if (cancelled(r, err)) return std::string(cancelledCode);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to run the search.");
    return "INTERNAL_ERROR";
  }
  auto message = localSearchFailureMessage(all->Attempts);
  if (message.empty()) message = "No search provider could answer.";
  httpapi::writeAPIError(w, &r, 502, "SEARCH_FAILED", message,
                         boost::json::object{{"attempts", attempts_json(all->Attempts)}});
  return "SEARCH_FAILED";
}

std::string SearchAPI::writeWebFetchError(http::ResponseWriter& w, const http::Request& r, const errs::Error& err) {
  using namespace searchgateway;
  if (errs::is(err, ErrFetchInvalidURL)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "url must be an absolute http or https URL.");
    return "INVALID_REQUEST";
  }
  if (errs::is(err, ErrFetchBlockedAddress)) {
    httpapi::writeAPIError(w, &r, 403, "WEB_FETCH_BLOCKED", "Halyx does not read pages on private or local networks.",
                           boost::json::object{{"reason", "private_address"}});
    return "WEB_FETCH_BLOCKED";
  }
  if (errs::is(err, ErrFetchUnsupportedContent)) {
    httpapi::writeAPIError(w, &r, 422, "WEB_FETCH_FAILED", "The page is not text or HTML.",
                           boost::json::object{{"reason", "unsupported_content"}});
    return "WEB_FETCH_FAILED";
  }
  if (const auto* status = errs::as<FetchStatusError>(err)) {
    httpapi::writeAPIError(w, &r, 502, "WEB_FETCH_FAILED", "The page could not be read.",
                           boost::json::object{{"reason", "http_status"}, {"status", status->Status}});
    return "WEB_FETCH_FAILED";
  }
  if (errs::is(err, ctx::ErrDeadlineExceeded)) {
    httpapi::writeAPIError(w, &r, 504, "WEB_FETCH_FAILED", "The page took too long to answer.",
                           boost::json::object{{"reason", "timeout"}});
    return "WEB_FETCH_FAILED";
  }
  if (cancelled(r, err)) return std::string(cancelledCode);
  httpapi::writeAPIError(w, &r, 502, "WEB_FETCH_FAILED", "The page could not be read.",
                         boost::json::object{{"reason", "network"}});
  return "WEB_FETCH_FAILED";
}

void SearchAPI::webSearch(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  searchgateway::WebSearchRequest in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, false); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid web search request.");
    return;
  }
  auto normalized = searchgateway::NormalizeRequest(in);
  if (!normalized) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", normalized.error().message());
    return;
  }
  auto start = timex::now();
  auto answer = deps_.Gateway->Search(r.context, *normalized);
  if (!answer) {
    auto code = writeSearchError(w, r, answer.error());
    recordWebToolExecution(r, {"search", start, 0, code});
    return;
  }
  answer->Metadata.RequestID = requestid::FromContext(r.context);
  auto body = jsonx::encode(*answer);
  httpapi::writeJSONText(w, 200, body);
  recordWebToolExecution(r, {"search", start, static_cast<int64_t>(body.size()), ""});
}

void SearchAPI::webFetch(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  webFetchRequest in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, false); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid web fetch request.");
    return;
  }
  if (in.MaxCharacters < 0 || in.MaxCharacters > searchgateway::MaxFetchCharacters) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "maxCharacters must be between 1 and 200000.");
    return;
  }
  auto start = timex::now();
  auto fetcher = deps_.Gateway->PageFetcher();
  auto page = fetcher ? fetcher->Fetch(r.context, in.URL, in.MaxCharacters)
                      : errs::Result<searchgateway::WebFetchResponse>(errs::fail("no page fetcher"));
  if (!page) {
    auto code = writeWebFetchError(w, r, page.error());
    recordWebToolExecution(r, {"fetch", start, 0, code});
    return;
  }
  page->Metadata.RequestID = requestid::FromContext(r.context);
  page->Metadata.LatencyMs = millis_since(start);
  httpapi::writeJSON(w, 200, *page);
  recordWebToolExecution(r, {"fetch", start, static_cast<int64_t>(page->Content.size()), ""});
}

void SearchAPI::webImage(http::ResponseWriter& w, http::Request& r) {
  if (!requireSearchStore(w, r)) return;
  webImageRequest in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid web image request.");
    return;
  }
  auto fetcher = deps_.Gateway->PageFetcher();
  auto image = fetcher ? fetcher->Image(r.context, in.URL)
                       : errs::Result<searchgateway::FetchedImage>(errs::fail("no page fetcher"));
  if (!image) {
    if (errs::is(image.error(), searchgateway::ErrImageUnsupported)) {
      httpapi::writeAPIError(w, &r, 422, "WEB_FETCH_FAILED", "The address is not a PNG, JPEG, GIF, or WebP image.",
                             boost::json::object{{"reason", "unsupported_content"}});
    } else if (errs::is(image.error(), searchgateway::ErrImageTooLarge)) {
      httpapi::writeAPIError(w, &r, 413, "WEB_FETCH_FAILED", "The image is larger than 8 MB.",
                             boost::json::object{{"reason", "too_large"}, {"maxBytes", searchgateway::MaxImageBytes}});
    } else {
      (void)writeWebFetchError(w, r, image.error());
    }
    return;
  }
  auto& h = w.header();
  h.set("Content-Type", image->ContentType);
  h.set("Content-Length", std::to_string(image->Bytes.size()));
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.set("Cache-Control", "private, max-age=300");
  w.write_header(200);
  (void)w.write(image->Bytes);
}

void SearchAPI::recordWebToolExecution(const http::Request& r, const WebToolRecord& record) {
  recordWebToolExecution(r.context, r.content_length, record);
}

void SearchAPI::recordWebToolExecution(const ctx::Context& requestContext, int64_t contentLength,
                                       const WebToolRecord& record) {
  if (!deps_.ToolExecutions || record.ErrorCode == cancelledCode) return;
  auto actor = httpapi::auditActorFromContext(requestContext);
  auto now = timex::now();
  domain::ToolExecution e;
  auto uuid = actionjobs::new_uuid();
  std::erase(uuid, '-');
  e.ID = "tex_" + uuid;
  e.RequestID = requestid::FromContext(requestContext);
  e.IntegrationID = "web";
  e.IntegrationName = "Web";
  e.ToolID = "web." + record.Tool;
  e.ToolName = record.Tool;
  e.TokenID = actor.ID;
  e.TokenName = actor.Name;
  e.Policy = domain::ToolPolicyAllow;
  e.InputBytes = std::max<int64_t>(contentLength, 0);
  e.CreatedAt = record.Started.is_zero() ? now : record.Started;
  e.Status = record.ErrorCode.empty() ? domain::ToolExecutionSucceeded : domain::ToolExecutionFailed;
  e.ErrorCode = record.ErrorCode;
  e.OutputBytes = record.OutputBytes;
  e.CompletedAt = now;
  e.DurationMS = (now - e.CreatedAt).count() / 1'000'000;
  // Written outside the request's context: the caller may already be gone.
  auto [wc, cancel] = ctx::with_timeout(ctx::background(), std::chrono::seconds(5));
  ctx::CancelGuard guard(cancel);
  if (auto st = deps_.ToolExecutions->PutToolExecution(wc, e); !st) {
    logging::warn("tool execution completion was not persisted", {{"executionId", e.ID}, {"error", st.error()}});
  }
}

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<SearchAPI> api) {
  auto h = [&api](void (SearchAPI::*method)(http::ResponseWriter&, http::Request&)) {
    return httpapi::bindHandler(api, method);
  };
  return {
      {"GET", "/v1/search-providers", "", h(&SearchAPI::listSearchProviders)},
      {"POST", "/v1/search-providers", "", h(&SearchAPI::createSearchProvider)},
      {"PUT", "/v1/search-providers/order", "", h(&SearchAPI::orderSearchProviders)},
      {"GET", "/v1/search-providers/{id}", "", h(&SearchAPI::getSearchProvider)},
      {"PATCH", "/v1/search-providers/{id}", "", h(&SearchAPI::updateSearchProvider)},
      {"DELETE", "/v1/search-providers/{id}", "", h(&SearchAPI::deleteSearchProvider)},
      {"GET", "/v1/search-engine", "", h(&SearchAPI::getSearchEngine)},
      {"POST", "/v1/search-engine/actions", "", h(&SearchAPI::runSearchEngineAction)},
      {"POST", "/v1/web/search", "tools", h(&SearchAPI::webSearch)},
      {"POST", "/v1/web/fetch", "tools", h(&SearchAPI::webFetch)},
      {"POST", "/v1/web/image", "tools", h(&SearchAPI::webImage)},
  };
}

}  // namespace halyx::searchapi
