// Helpers the flow and the token grants share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"

namespace halyx::tooloauth {

// application/x-www-form-urlencoded: unreserved bytes kept, others %XX.
std::string formEscape(std::string_view s);
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values);
// n random bytes as unpadded base64url.
errs::Result<std::string> randomToken(size_t n);

}  // namespace halyx::tooloauth
