#include "internal/runtimeinstall/document_fetch.h"

#include <boost/url/parse.hpp>

#include "internal/textfmt/textfmt.h"

namespace halyx::runtimeinstall {

std::string printedURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return textfmt::ascii_lower(url.substr(0, colon)) + std::string(url.substr(colon));
}

httpclient::Request runtimeInstallerRequest(std::string url, std::string_view accept) {
  httpclient::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.header.set("Accept", accept);
  req.header.set("User-Agent", runtimeInstallerUserAgent);
  return req;
}

ResponseBodyCloser::~ResponseBodyCloser() {
  if (body) (void)body->close();
}

std::shared_ptr<httpclient::Doer> defaultManagedRuntimeHTTPClient() {
  // Never destroyed: downloads may still be finishing while the process exits.
  static auto* client = new std::shared_ptr<httpclient::Doer>([] {
    httpclient::Options o;
    o.redirects = httpclient::Redirects::DontFollow;
    return std::make_shared<httpclient::Client>(std::move(o));
  }());
  return *client;
}

DocumentFetch fetchBoundedDocument(const ctx::Context& c, httpclient::Doer& client, std::string_view address,
                                   int64_t limit) {
  DocumentFetch out;
  auto fail = [&](DocumentFetchFailure f) {
    out.Failure = f;
    out.Body.clear();
    return out;
  };
  std::string url(textfmt::trim_space(address));
  if (!boost::urls::parse_absolute_uri(url)) return fail(DocumentFetchFailure::RequestNotCreated);
  auto resp = client.Do(c, runtimeInstallerRequest(url, "application/json"));
  if (!resp) return fail(DocumentFetchFailure::RequestFailed);
  ResponseBodyCloser closer{resp->body};
  out.Status = resp->status;
  if (resp->url.empty()) return fail(DocumentFetchFailure::ResponseURLUnknown);
  if (printedURL(resp->url) != url) return fail(DocumentFetchFailure::Redirected);
  if (resp->status < 200 || resp->status > 299) return fail(DocumentFetchFailure::Status);
  if (!resp->body) return fail(DocumentFetchFailure::NoBody);
  if (resp->content_length > limit) return fail(DocumentFetchFailure::DeclaredTooLarge);
  std::string body;
  char buf[64 * 1024];
  uint64_t cap = static_cast<uint64_t>(limit) + 1;
  while (body.size() < cap) {
    auto n = resp->body->read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap - body.size())));
    if (!n) return fail(DocumentFetchFailure::ReadFailed);
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (body.size() > static_cast<uint64_t>(limit)) return fail(DocumentFetchFailure::TooLarge);
  if (textfmt::trim_space(body).empty()) return fail(DocumentFetchFailure::Empty);
  out.Body = std::move(body);
  return out;
}

}  // namespace halyx::runtimeinstall
