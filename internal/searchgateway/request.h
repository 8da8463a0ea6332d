// A web search as every caller hands it to the gateway: the request and its
// check, the answer records, the failures callers tell apart, and the small
// text helpers the provider adapters share (dates, snippets, white space).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::searchgateway {

inline constexpr int DefaultLimit = 10;
inline constexpr int MaxLimit = 20;
inline constexpr size_t maxSearchQueryRunes = 1024;
inline constexpr size_t maxSearchDomainFilter = 32;
inline constexpr size_t snippetCharacters = 300;

struct WebSearchOptions {
  std::vector<std::string> IncludeDomains;
  std::vector<std::string> ExcludeDomains;
  std::string Freshness;
  std::string Country;
  std::string Language;
  std::string SafeSearch;
  std::string Content;

  friend bool operator==(const WebSearchOptions&, const WebSearchOptions&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = WebSearchOptions;
    return std::make_tuple(field("includeDomains", &T::IncludeDomains, omitempty),
                           field("excludeDomains", &T::ExcludeDomains, omitempty),
                           field("freshness", &T::Freshness, omitempty), field("country", &T::Country, omitempty),
                           field("language", &T::Language, omitempty),
                           field("safeSearch", &T::SafeSearch, omitempty), field("content", &T::Content, omitempty));
  }
};
HALYX_JSON_CODEC(WebSearchOptions);

struct WebSearchRequest {
  std::string Query;
  std::string Provider;
  int64_t Limit = 0;
  std::optional<WebSearchOptions> Options;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = WebSearchRequest;
    return std::make_tuple(field("query", &T::Query), field("provider", &T::Provider, omitempty),
                           field("limit", &T::Limit, omitempty), field("options", &T::Options, omitempty));
  }
};
HALYX_JSON_CODEC(WebSearchRequest);

struct WebSearchItem {
  std::string URL;
  std::string Title;
  std::string Description;
  std::string PublishedAt;
  std::string Content;
  std::string Image;
  std::string Favicon;

  friend bool operator==(const WebSearchItem&, const WebSearchItem&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = WebSearchItem;
    return std::make_tuple(field("url", &T::URL), field("title", &T::Title), field("description", &T::Description),
                           field("publishedAt", &T::PublishedAt, omitempty), field("content", &T::Content, omitempty),
                           field("image", &T::Image, omitempty), field("favicon", &T::Favicon, omitempty));
  }
};
HALYX_JSON_CODEC(WebSearchItem);

struct WebSearchMetadata {
  std::string Query;
  std::string RequestID;
  int64_t LatencyMs = 0;
  std::string Provider;
  bool Cached = false;
  std::vector<std::string> FallbackFrom;
  std::vector<std::string> IgnoredOptions;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = WebSearchMetadata;
    return std::make_tuple(field("query", &T::Query), field("requestId", &T::RequestID),
                           field("latencyMs", &T::LatencyMs), field("provider", &T::Provider),
                           field("cached", &T::Cached, omitempty), field("fallbackFrom", &T::FallbackFrom, omitempty),
                           field("ignoredOptions", &T::IgnoredOptions, omitempty));
  }
};
HALYX_JSON_CODEC(WebSearchMetadata);

struct WebSearchResponse {
  std::vector<WebSearchItem> Items;
  WebSearchMetadata Metadata;

  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = WebSearchResponse;
    return std::make_tuple(field("items", &T::Items), field("metadata", &T::Metadata));
  }
};
HALYX_JSON_CODEC(WebSearchResponse);

// ---- failures

// One provider's failure: Code and the HTTP status of its answer (0 when none
// arrived or the failure is local).
struct ProviderError {
  std::string Code;
  int Status = 0;
  std::string Error() const;
};
errs::Error provider_error(std::string code, int status = 0);
// The code of the ProviderError in err's chain, else SEARCH_PROVIDER_UNAVAILABLE;
// and its status (0 without one).
std::string provider_error_code(const errs::Error& err);
int provider_error_status(const errs::Error& err);

struct Attempt {
  std::string Provider;
  std::string Code;
  int64_t Status = 0;

  friend bool operator==(const Attempt&, const Attempt&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = Attempt;
    return std::make_tuple(field("provider", &T::Provider), field("code", &T::Code),
                           field("status", &T::Status, omitempty));
  }
};
HALYX_JSON_CODEC(Attempt);

// Every candidate provider failed.
struct AllFailedError {
  std::vector<Attempt> Attempts;
  std::string Error() const { return "every web search provider failed"; }
  // Only the local engine getting ready went wrong: the search can be tried
  // again shortly.
  bool NotReady() const;
};

inline const errs::Error& ErrNoProviders = errs::sentinel("no web search provider is turned on");
inline const errs::Error& ErrProviderDisabled = errs::sentinel("the web search provider is turned off");
inline const errs::Error& ErrProviderNotFound = errs::sentinel("the web search provider does not exist");

// ---- the request check

// The checked and normalised copy of request, or the message to show the user.
errs::Result<WebSearchRequest> NormalizeRequest(const WebSearchRequest& request);
errs::Result<std::vector<std::string>> normalize_domains(const std::vector<std::string>& values);

// ---- text helpers

// A provider's date in one of the accepted forms as RFC 3339 in UTC with whole
// seconds; empty when the value has none of them.
std::string normalize_date(std::string_view value);
// The start of the freshness window before now, as RFC 3339 ("Z") when
// date_only is false, else as YYYY-MM-DD; empty for an unknown freshness.
std::string freshness_start(std::string_view freshness, bool date_only, timex::Time now);
// A short description of a long page text.
std::string snippet_of(std::string_view text);
// Runs of Unicode white space as one space, both ends trimmed.
std::string collapse_spaces(std::string_view text);
// The number of code points of text (an invalid byte counts as one).
size_t rune_count(std::string_view text);
// The first n code points of text.
std::string_view first_runes(std::string_view text, size_t n);

}  // namespace halyx::searchgateway
