// Base64 in the four usual forms: standard or URL-safe alphabet, with or
// without "=" padding. Decoding is exact about the form: a padded decoder wants
// the padding, an unpadded one refuses it, and characters of the other
// alphabet are refused. Line breaks (CR, LF) are skipped, as MIME-style
// decoders do; nonzero trailing bits are accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halyx::base64 {

enum class Form { Std, RawStd, URL, RawURL };

std::string encode(std::string_view bytes, Form form = Form::Std);
// nullopt for text that is not base64 of this form.
std::optional<std::string> decode(std::string_view text, Form form = Form::Std);

}  // namespace halyx::base64
