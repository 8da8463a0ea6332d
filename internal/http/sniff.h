// Content-type detection and HTTP date texts.
#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::http {

// The media type of data judged from its first 512 bytes: HTML-looking text
// "text/html; charset=utf-8", other text "text/plain; charset=utf-8", known
// binary signatures (images, archives, PDF …) their type, anything else
// "application/octet-stream". JSON is never guessed; it reads as text.
std::string detect_content_type(std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string format_http_date(timex::Time t);
// Accepts the three date forms HTTP allows: "Mon, 02 Jan 2006 15:04:05 GMT",
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006".
errs::Result<timex::Time> parse_http_date(std::string_view text);

}  // namespace halyx::http
