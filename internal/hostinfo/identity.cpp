// Private device ids: a keyed hash of a device's kind, vendor and native id,
// so an id stays the same across collections and restarts without showing
// the vendor's UUID or the PCI slot.

#include "internal/base64/base64.h"
#include "internal/entropy/entropy.h"
#include "internal/hashing/hashing.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::hostinfo {

namespace {

errs::Result<std::string> deviceIdentityRandom(size_t n) {
  std::string out(n, '\0');
  if (!entropy::read(reinterpret_cast<unsigned char*>(out.data()), n)) {
    return errs::fail("read random bytes for the device identity key failed");
  }
  return out;
}

// Standard base32 without padding, lower case.
std::string base32Lower(const unsigned char* data, size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

void writeIdentityPart(std::string& message, std::string_view part) {
  message.append(textfmt::trim_space(part));
  message.push_back('\0');
}

}  // namespace

DeviceIdentityEncoder::DeviceIdentityEncoder(std::shared_ptr<credentials::Vault> vault, RandomSource random)
    : vault_(std::move(vault)), random_(random ? std::move(random) : RandomSource(deviceIdentityRandom)) {}

std::shared_ptr<DeviceIdentityEncoder> newDeviceIdentityEncoder(std::shared_ptr<credentials::Vault> vault) {
  if (!vault) return nullptr;
  return std::make_shared<DeviceIdentityEncoder>(std::move(vault));
}

std::optional<std::string> DeviceIdentityEncoder::identityKey(const ctx::Context& c) {
  std::lock_guard lock(mu_);
  if (!key_.empty()) return key_;
  if (!vault_) return std::nullopt;
  const credentials::Ref ref(DeviceIdentityRef);
  auto resolved = vault_->Resolve(c, ref);
  if (resolved) {
    key_ = resolved->Value();
    return key_;
  }
  if (!credentials::IsNotFound(resolved.error())) return std::nullopt;
  auto bytes = random_(32);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::string text = base64::encode(*bytes, base64::Form::RawURL);
  auto secret = credentials::NewSecret(text);
  if (!secret) return std::nullopt;
  if (!vault_->Store(c, ref, *secret)) return std::nullopt;
  key_ = std::move(text);
  return key_;
}

std::optional<std::string> DeviceIdentityEncoder::Encode(const ctx::Context& c, const Device& device) {
  if (textfmt::trim_space(device.nativeID).empty()) return std::nullopt;
  auto key = identityKey(c);
  if (!key) return std::nullopt;
  std::string message;
  writeIdentityPart(message, device.Kind);
  writeIdentityPart(message, device.Vendor);
  writeIdentityPart(message, device.nativeID);
  auto digest = hashing::hmac_sha256(*key, message);
  return "gpu-" + base32Lower(digest.data(), 10);
}

}  // namespace halyx::hostinfo
