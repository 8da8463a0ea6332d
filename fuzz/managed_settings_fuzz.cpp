// The managed-settings policy envelope {"payload","signature"}: checked as
// received, and with the input signed here as its payload so that the strict
// payload reader and the policy rules behind the signature are reached. A
// policy that verifies meets its own rules and reads back the same once
// written out again.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base64/base64.h"
#include "internal/managedsettings/managedsettings.h"
#include "testing/signedfeed/signedfeed.h"

namespace managedsettings = halyx::managedsettings;

namespace {

const halyx::testing_support::FeedSigner& signer() {
  static const halyx::testing_support::FeedSigner s;
  return s;
}

// 2026-03-01T10:20:30Z: within the lifetime of the seeds' policies.
const halyx::timex::Time kNow = halyx::timex::Time::from_unix(1780000000);

void check_verified(const managedsettings::VerifiedPolicy& v, bool allow_expired) {
  HALYX_FUZZ_CHECK(managedsettings::validatePayload(kNow, allow_expired, v.Payload).has_value());
  HALYX_FUZZ_CHECK(managedsettings::validatePolicy(v.Payload.Policy).has_value());
  auto text = halyx::jsonx::encode(v.Payload);
  auto back = managedsettings::decodeStrict<managedsettings::Payload>(text);
  HALYX_FUZZ_CHECK(back.has_value() && *back == v.Payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  const std::string_view text = in.rest;
  const bool allow_expired = mode & 1;
  const std::vector<managedsettings::TrustedKey> keys{{.ID = "k1", .PublicKey = signer().public_key()}};

  if (auto v = managedsettings::verify(text, keys, kNow, allow_expired)) check_verified(*v, allow_expired);

  std::string envelope = R"({"payload":")" + halyx::base64::encode(text, halyx::base64::Form::RawURL) +
                         R"(","signature":")" +
                         halyx::base64::encode(signer().sign(text), halyx::base64::Form::RawURL) + R"("})";
  if (auto v = managedsettings::verify(envelope, keys, kNow, allow_expired)) check_verified(*v, allow_expired);

  if (auto p = managedsettings::decodeStrict<managedsettings::Payload>(text)) {
    (void)managedsettings::validatePayload(kNow, allow_expired, *p);
  }
  return 0;
}
