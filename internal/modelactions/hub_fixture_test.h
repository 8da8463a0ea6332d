// What the tests against the fake Hub share: file contents that differ at
// every offset, and a client that trusts the fake's certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/httpclient/client.h"
#include "internal/providers/client_bridge.h"
#include "testing/fakehub/fakehub.h"

namespace halyx::modelactions::hub_fixture {

// Bytes that differ at every offset, so a chunk written at the wrong place
// changes the digest; another seed gives other bytes.
inline std::string pattern(int64_t size, uint32_t seed = 2463534242u) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = seed;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

inline std::shared_ptr<httpclient::Doer> trusting_client(const testing_support::FakeHub& hub) {
  httpclient::Options o;
  o.redirects = httpclient::Redirects::Follow;
  o.tls.extra_ca_pem = hub.ca_pem();
  return std::make_shared<providers::PlainClient>(std::move(o));
}

}  // namespace halyx::modelactions::hub_fixture
