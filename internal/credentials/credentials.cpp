#include "internal/credentials/credentials.h"

#include "internal/textfmt/textfmt.h"

namespace halyx::credentials {

namespace {

constexpr std::string_view kPrefix = "credential://";
constexpr size_t kMaxRefBytes = 512;

bool valid_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsNotFound(const errs::Error& err) { return errs::is(err, ErrNotFound); }

errs::Result<Secret> NewSecret(std::string value) {
  if (textfmt::trim_space(value).empty()) return errs::fail(ErrEmptySecret);
  return Secret(std::move(value));
}

bool ValidRef(std::string_view ref) {
  if (ref.size() > kMaxRefBytes || !ref.starts_with(kPrefix)) return false;
  std::string_view rest = ref.substr(kPrefix.size());
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  switch (segments.size()) {
    case 2:
    case 3:
    case 4:
      break;
    case 5:
      if (segments[0] != "tool-integration" || segments[2] != "token" || segments[4] != "oauth") return false;
      break;
    default:
      return false;
  }
  for (auto s : segments)
    if (!valid_segment(s)) return false;
  return true;
}

Ref ProviderRef(std::string_view provider_id) { return std::string(kPrefix) + std::string(provider_id) + "/default"; }
Ref GaugeRef(std::string_view gauge_source_id) { return std::string(kPrefix) + "gauge/" + std::string(gauge_source_id); }
Ref SearchProviderRef(std::string_view search_provider_id) {
  return std::string(kPrefix) + "search-provider/" + std::string(search_provider_id) + "/default";
}

std::vector<Ref> ManagedFixedRefs() {
  return {
      "credential://runtime/default/admin-token",
      "credential://app/local-token",
      "credential://app/controller-connection/default",
      "credential://app/desktop-console/session",
      "credential://system/hardware-device-identity",
      "credential://inference-node/installation-id",
      "credential://service:cliproxy/api-key",
      "credential://service:cliproxy/management-key",
      "credential://service:foundationmodels/api-key",
      "credential://system/model-provenance-signing-key",
      "credential://central-analytics/collector-token",
      "credential://tool-activity/log-token",
      "credential://tool-activity/log-token-next",
  };
}

// ---- memory

std::shared_ptr<MemoryVault> NewMemoryVault() { return std::make_shared<MemoryVault>(); }

errs::Result<Secret> MemoryVault::Resolve(const ctx::Context&, const Ref& ref) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(ref);
  if (it == entries_.end()) return errs::fail(ErrNotFound);
  return it->second;
}

errs::Status MemoryVault::Store(const ctx::Context&, const Ref& ref, const Secret& secret) {
  std::unique_lock lock(mu_);
  entries_[ref] = secret;
  return {};
}

errs::Status MemoryVault::Delete(const ctx::Context&, const Ref& ref) {
  std::unique_lock lock(mu_);
  entries_.erase(ref);
  return {};
}

// ---- keyring

namespace {

class UnavailableKeyring : public KeyringBackend {
 public:
  errs::Status set(std::string_view, std::string_view, std::string_view) override {
    return errs::fail(ErrKeyringUnavailable);
  }
  errs::Result<std::string> get(std::string_view, std::string_view) override {
    return errs::fail(ErrKeyringUnavailable);
  }
  errs::Status remove(std::string_view, std::string_view) override { return errs::fail(ErrKeyringUnavailable); }
};

// The platform's keychain command refuses access with these exit statuses.
bool keychain_access_denied(const errs::Error& err) {
  const auto* k = errs::as<KeychainCommandError>(err);
  return k != nullptr && (k->ExitStatus == 51 || k->ExitStatus == 36);
}

}  // namespace

std::shared_ptr<KeyringBackend> default_keyring_backend() {
  static const auto backend = std::make_shared<UnavailableKeyring>();
  return backend;
}

KeyringVault::KeyringVault(std::string service, std::shared_ptr<KeyringBackend> backend)
    : service_(service.empty() ? std::string(kDefaultKeyringService) : std::move(service)),
      backend_(backend ? std::move(backend) : default_keyring_backend()) {}

std::shared_ptr<KeyringVault> NewKeyringVault(std::string service, std::shared_ptr<KeyringBackend> backend) {
  return std::make_shared<KeyringVault>(std::move(service), std::move(backend));
}

errs::Result<Secret> KeyringVault::Resolve(const ctx::Context&, const Ref& ref) {
  auto value = backend_->get(service_, ref);
  if (!value) {
    if (keychain_access_denied(value.error())) return errs::fail(errs::errorf("{}: {}", ErrAccessDenied, value.error()));
    return errs::fail(value.error());
  }
  return NewSecret(std::move(*value));
}

errs::Status KeyringVault::Store(const ctx::Context&, const Ref& ref, const Secret& secret) {
  return backend_->set(service_, ref, secret.Value());
}

errs::Status KeyringVault::Delete(const ctx::Context&, const Ref& ref) {
  auto st = backend_->remove(service_, ref);
  if (!st && IsNotFound(st.error())) return {};
  return st;
}

}  // namespace halyx::credentials
