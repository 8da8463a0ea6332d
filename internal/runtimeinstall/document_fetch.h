// The one bounded GET of a signed release document, shared by the feed and
// manifest sources: no redirect is followed, a declared length above the limit
// is refused before reading, at most limit + 1 bytes are read. Each source
// words the failures as its own records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/httpclient/client.h"

namespace halyx::runtimeinstall {

inline constexpr std::string_view runtimeInstallerUserAgent = "quav-halyx-runtime-installer/0";

enum class DocumentFetchFailure {
  None,
  RequestNotCreated,
  RequestFailed,
  NoResponse,
  // The response names no URL.
  ResponseURLUnknown,
  // The response came from another URL than the one asked for.
  Redirected,
  Status,
  NoBody,
  DeclaredTooLarge,
  ReadFailed,
  TooLarge,
  Empty,
};

struct DocumentFetch {
  DocumentFetchFailure Failure = DocumentFetchFailure::None;
  int Status = 0;
  std::string Body;
};

// A GET of url with the installer's User-Agent and the given Accept.
httpclient::Request runtimeInstallerRequest(std::string url, std::string_view accept);
// Closes a response body on every way out.
struct ResponseBodyCloser {
  std::shared_ptr<http::Body> body;
  ~ResponseBodyCloser();
};

DocumentFetch fetchBoundedDocument(const ctx::Context& c, httpclient::Doer& client, std::string_view address,
                                   int64_t limit);

// The printed form of a URL: its scheme in lower case, the rest as written.
std::string printedURL(std::string_view url);

// One client for the whole process: the platform's TLS with verification, no
// overall time limit (the action's context bounds a download) and no
// redirects (a redirect answer comes back as the response).
std::shared_ptr<httpclient::Doer> defaultManagedRuntimeHTTPClient();

}  // namespace halyx::runtimeinstall
