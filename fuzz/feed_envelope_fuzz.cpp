// Signed envelopes of release feeds and manifests. Raw input is checked as an
// envelope received from the network; it can only pass with a signature, so
// the input is also signed here as a document, which must then verify and
// come back byte for byte as it was signed, through both readers.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/feedsign/feedsign.h"
#include "internal/rawjson/rawjson.h"
#include "internal/runtimerelease/signature.h"
#include "testing/signedfeed/signedfeed.h"

namespace feedsign = halyx::feedsign;
namespace runtimerelease = halyx::runtimerelease;

namespace {

const halyx::testing_support::FeedSigner& signer() {
  static const halyx::testing_support::FeedSigner s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  const std::string_view text = in.rest;
  const std::string trusted = signer().trusted_entry("k1") + ",k2=" + signer().public_key_base64();
  auto key = signer().public_key();
  const runtimerelease::ReleaseManifestTrustedKeys release_keys{
      {.ID = "k1", .Algorithm = "ed25519", .PublicKey = std::string(key.begin(), key.end())}};

  // As received: whatever verifies is the envelope's own bytes.
  for (std::string_view member : {"feed", "manifest"}) {
    auto doc = feedsign::VerifyMember(text, member, trusted);
    if (doc) HALYX_FUZZ_CHECK(text.find(*doc) != std::string_view::npos);
  }
  if (auto feed = runtimerelease::parseSignedRuntimeReleaseFeedEnvelope(text)) {
    auto st = runtimerelease::VerifyReleaseManifestSignature(feed->Feed, feed->Signature, release_keys);
    if (st) HALYX_FUZZ_CHECK(text.find(feed->Feed) != std::string_view::npos);
  }
  if (auto manifest = runtimerelease::parseSignedReleaseManifestEnvelope(text)) {
    (void)runtimerelease::VerifyReleaseManifestSignature(manifest->Manifest, manifest->Signature, release_keys);
  }
  (void)feedsign::TrustedKey(text, "k1");

  // Signed here: a document that is one JSON value verifies and comes back
  // exactly; anything else is refused.
  const std::string_view document = (mode & 1) ? halyx::rawjson::trim_space(text) : text;
  const bool is_value = halyx::rawjson::valid(document) && halyx::rawjson::trim_space(document) == document;
  std::string member = (mode & 2) ? "manifest" : "feed";
  std::string envelope = signer().envelope(document, (mode & 4) ? "k2" : "k1", member);
  auto verified = feedsign::VerifyMember(envelope, member, trusted);
  if (is_value) {
    HALYX_FUZZ_CHECK(verified.has_value() && *verified == document);
    if (member == "feed") {
      auto feed = runtimerelease::parseSignedRuntimeReleaseFeedEnvelope(envelope);
      HALYX_FUZZ_CHECK(feed.has_value() && feed->Feed == document);
      auto st = runtimerelease::VerifyReleaseManifestSignature(feed->Feed, feed->Signature, release_keys);
      HALYX_FUZZ_CHECK(st.has_value() == ((mode & 4) == 0));
    }
  } else if (verified) {
    // Bytes that are not one value can still close the document early and
    // form another envelope; the signature then covers other bytes.
    HALYX_FUZZ_CHECK(envelope.find(*verified) != std::string::npos);
  }
  // One byte changed in a signed document fails the check.
  if (is_value && !document.empty() && verified) {
    std::string tampered = envelope;
    size_t at = tampered.find(document);
    tampered[at + document.size() / 2] ^= 0x01;
    auto again = feedsign::VerifyMember(tampered, member, trusted);
    HALYX_FUZZ_CHECK(!again.has_value());
  }
  return 0;
}
