#include "internal/catalogfetch/catalogfetch.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::catalogfetch {

errs::Result<Document> get(httpclient::Doer& client, const ctx::Context& c, std::string url, std::string_view etag,
                           size_t limit) {
  httpclient::Request req;
  req.url = std::move(url);
  req.header.set("Accept", "application/json");
  if (!etag.empty()) req.header.set("If-None-Match", etag);
  auto resp = client.Do(c, std::move(req));
  if (!resp) return errs::fail(resp.error());
  Document doc;
  doc.Status = resp->status;
  doc.ETag = std::string(textfmt::trim_space(resp->header.get("ETag")));
  if (resp->status != 200) {
    // Read on so the connection can serve the next request.
    (void)httpclient::read_body(*resp, limit);
    doc.NotModified = resp->status == 304 && !etag.empty();
    return doc;
  }
  auto body = httpclient::read_body(*resp, limit);
  if (!body) return errs::fail(body.error());
  doc.Body = std::move(*body);
  return doc;
}

}  // namespace halyx::catalogfetch
