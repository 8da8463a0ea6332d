#include "internal/httpwire/parser.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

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
  if constexpr (isRequest) {
    if (textfmt::equal_fold(std::string_view(name.data(), name.size()), "Host")) {
      hosts.emplace_back(value.data(), value.size());
      return;
    }
  }
  header.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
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
