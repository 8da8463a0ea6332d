#include "internal/httpwire/parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "internal/http/field_lists.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::httpwire {

template <bool isRequest>
void Parser<isRequest>::on_request_impl(bhttp::verb, sv method_str, sv target_str,
                                        int v, error_code&) {
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
  version = v;
}

template <bool isRequest>
void Parser<isRequest>::on_response_impl(int code, sv reason_str, int v, error_code&) {
  status = code;
  reason.assign(reason_str.data(), reason_str.size());
  version = v;
}

template <bool isRequest>
void Parser<isRequest>::on_field_impl(bhttp::field, sv name, sv value, error_code&) {
  // The trailer lines of a chunked body come through here too. They are not
  // part of the head the message was judged and routed by, which a reader may
  // already be using, so they are read and dropped.
  if (this->is_header_done()) return;
  if constexpr (isRequest) {
    if (textfmt::equal_fold(std::string_view(name.data(), name.size()), "Host")) {
      hosts.emplace_back(value.data(), value.size());
      return;
    }
  }
  header.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

namespace {

// Chunk extensions and trailers together; a peer sending more between two
// chunks is not sending a body.
constexpr size_t kMaxChunkLines = 64 << 10;

}  // namespace

template <bool isRequest>
size_t Parser<isRequest>::put(boost::asio::const_buffer in, error_code& ec) {
  // The base parser takes the last chunk's line again on each call and
  // asserts it has at least five bytes ("0\r\n" and the start of what
  // follows), which a peer sending the line in pieces would break. Every
  // chunk line is followed by at least that much, so fewer can wait.
  if (at_line_ && in.size() < 5 && !this->is_done()) {
    ec = bhttp::error::need_more;
    return 0;
  }
  size_t used = bhttp::basic_parser<isRequest>::put(in, ec);
  // Only when it stopped for want of more at a line is everything left over
  // the line it waits on (or the trailers); otherwise it may hold chunk data.
  if (at_line_ && ec == bhttp::error::need_more && !this->is_done() &&
      bad_line(static_cast<const char*>(in.data()) + used, in.size() - used)) {
    ec = bhttp::error::bad_chunk;
  }
  return used;
}

template <bool isRequest>
bool Parser<isRequest>::bad_line(const char* p, size_t n) {
  // Every complete line the base parser has not taken yet (the chunk line
  // it waits on, or the trailers after the last chunk) must end in CRLF.
  if (n > kMaxChunkLines) return true;
  const char* end = p + n;
  for (const char* lf = p; (lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<size_t>(end - lf)))) != nullptr; ++lf) {
    if (lf == p || lf[-1] != '\r') return true;
  }
  return false;
}

template <bool isRequest>
void Parser<isRequest>::on_header_impl(error_code& ec) {
  at_line_ = this->chunked();
  if constexpr (isRequest) {
    if (!header.has("Transfer-Encoding")) return;
    auto list = http::list_elements(header, "Transfer-Encoding");
    // Transfer parameters ("gzip;q=1") do not change which coding it is.
    for (auto& c : list) c = textfmt::trimmed(std::string_view(c).substr(0, c.find(';')));
    if (list.empty()) return;
    bool final_chunked = textfmt::equal_fold(list.back(), "chunked");
    size_t chunked_count = 0;
    for (const auto& c : list) chunked_count += textfmt::equal_fold(c, "chunked") ? 1 : 0;
    if (!final_chunked || chunked_count > 1 || version < 11 || header.has("Content-Length")) {
      framing_ = Framing::Bad;
    } else if (list.size() > 1) {
      framing_ = Framing::Unsupported;
    }
    if (framing_ != Framing::Ok) ec = bhttp::error::bad_transfer_encoding;
  }
}

template <bool isRequest>
size_t Parser<isRequest>::take(sv body, error_code& ec) {
  if (grow_) {
    size_t room = grow_limit_ > grow_->size() ? grow_limit_ - grow_->size() : 0;
    size_t k = std::min(room, body.size());
    grow_->append(body.data(), k);
    if (k < body.size()) ec = bhttp::error::need_buffer;
    return k;
  }
  size_t k = std::min(cap_ - len_, body.size());
  // In place the bytes may already sit where they belong.
  if (k > 0 && sink_ + len_ != body.data()) std::memmove(sink_ + len_, body.data(), k);
  len_ += k;
  if (k < body.size()) ec = bhttp::error::need_buffer;
  return k;
}

template class Parser<true>;
template class Parser<false>;

}  // namespace halyx::httpwire
