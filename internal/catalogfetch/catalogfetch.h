// Conditional downloads of the JSON documents the model catalogues keep: one
// GET carrying the last entity tag, answered by the document or by "not
// modified".
#pragma once

#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"

namespace halyx::catalogfetch {

struct Document {
  // A 304 to a request that carried a tag: the held copy is current.
  bool NotModified = false;
  int Status = 0;
  // The body of a 200 answer (empty for any other status).
  std::string Body;
  // The answer's "ETag", trimmed.
  std::string ETag;
};

// GET url with "Accept: application/json" and, when etag is not empty,
// "If-None-Match". A 200 body longer than limit fails with
// http::ErrBodyTooLarge; transport and read errors are returned as they are;
// any other status (a 304 without a tag included) comes back in Status.
errs::Result<Document> get(httpclient::Doer& client, const ctx::Context& c, std::string url, std::string_view etag,
                           size_t limit);

}  // namespace halyx::catalogfetch
