// The base URL rules of provider records: what may be stored, and the form
// that decides whether a stored credential still belongs to the address.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace halyx::controlapi {

// (trimmed value, ok): empty is ok; else an http(s) URL with a host and no
// user information, query or fragment.
std::pair<std::string, bool> normalizeProviderBaseURL(std::string_view raw);
// Lower-case scheme and host, the scheme's default port dropped, the path
// without trailing slashes; text that is no URL with a host, lower-cased.
std::string canonicalCredentialTarget(std::string_view base_url);

}  // namespace halyx::controlapi
