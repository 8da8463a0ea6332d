// AWS Signature Version 4 for Bedrock calls: the canonical request, the
// signing key and the Authorization header. Only host, x-amz-date and, when a
// session token is sent, x-amz-security-token are signed; the payload hash
// enters the canonical request but is never sent as a header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/timex/timex.h"

namespace halyx::providers {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX (upper case).
std::string sigV4Encode(std::string_view s);
// The canonical URI of a decoded URL path: each "/"-separated segment encoded
// once; an empty path gives "/".
std::string sigV4CanonicalURI(std::string_view decoded_path);
// The canonical query of a raw query string: pairs decoded (undecodable pairs
// and pairs holding ";" left out), re-encoded, sorted as whole "k=v" strings.
std::string sigV4CanonicalQuery(std::string_view raw_query);

// Everything the signature covers, taken from the outgoing request.
struct SigV4Input {
  std::string method;
  std::string host;          // URL host, with its port when it has one
  std::string decoded_path;  // URL path, percent-decoded
  std::string raw_query;     // URL query as sent, without "?"
  std::string payload_hash;  // lower-case hex SHA-256 of the body
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // trimmed; empty means none is sent
  std::string region;
  std::string service;
  timex::Time now;
};

// The header values a signed request carries.
struct SigV4Headers {
  std::string amz_date;       // X-Amz-Date
  std::string authorization;  // Authorization
  std::string signed_headers;  // "host;x-amz-date[;x-amz-security-token]"
  std::string canonical_request;
  std::string string_to_sign;
};

// "20150830T123600Z" of t in UTC.
std::string sigv4_amz_date(timex::Time t);
// Computes the signature of one request.
SigV4Headers sigv4_sign(const SigV4Input& in);

}  // namespace halyx::providers
