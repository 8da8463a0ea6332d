// The credential vault: records hold "credential://" references, the vault maps
// them to secret values.
//
// Implementations: the OS keyring (default), the sealed credential file (when a
// key file is configured), memory, and a caching decorator that keeps hot
// references off the store and collapses concurrent lookups into one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::credentials {

// "credential://" and two to four "/"-separated segments (or the one
// five-segment tool-integration sign-in form). The whole text is the key.
using Ref = std::string;

inline const errs::Error& ErrNotFound = errs::sentinel("secret not found in keyring");
inline const errs::Error& ErrEmptySecret = errs::sentinel("secret value is empty");
inline const errs::Error& ErrAccessDenied = errs::sentinel("credential store denied access");

bool IsNotFound(const errs::Error& err);

// A secret value that never shows itself but through Value().
class Secret {
 public:
  Secret() = default;
  const std::string& Value() const { return value_; }
  // "********" for a non-empty value, "" otherwise.
  std::string Redacted() const { return value_.empty() ? std::string() : std::string("********"); }
  // The JSON form is the redacted text.
  void to_json(jsonx::Writer& w) const { w.string(Redacted()); }
  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  friend errs::Result<Secret> NewSecret(std::string value);
  explicit Secret(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// Refuses a value that is empty after trimming white space (ErrEmptySecret);
// otherwise keeps it unchanged, surrounding white space included.
errs::Result<Secret> NewSecret(std::string value);

bool ValidRef(std::string_view ref);

Ref ProviderRef(std::string_view provider_id);
Ref GaugeRef(std::string_view gauge_source_id);
Ref SearchProviderRef(std::string_view search_provider_id);

// The machine-wide references that a decommission of the installation removes.
std::vector<Ref> ManagedFixedRefs();

class Vault {
 public:
  virtual ~Vault() = default;
  virtual errs::Result<Secret> Resolve(const ctx::Context& c, const Ref& ref) = 0;
  virtual errs::Status Store(const ctx::Context& c, const Ref& ref, const Secret& secret) = 0;
  virtual errs::Status Delete(const ctx::Context& c, const Ref& ref) = 0;
};

// ---- memory

class MemoryVault : public Vault {
 public:
  errs::Result<Secret> Resolve(const ctx::Context& c, const Ref& ref) override;
  errs::Status Store(const ctx::Context& c, const Ref& ref, const Secret& secret) override;
  errs::Status Delete(const ctx::Context& c, const Ref& ref) override;

 private:
  std::shared_mutex mu_;
  std::map<Ref, Secret> entries_;
};

std::shared_ptr<MemoryVault> NewMemoryVault();

// ---- OS keyring

// The three keyring operations, keyed by service and account (the full
// reference). A missing entry is reported as ErrNotFound by get and remove.
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  virtual errs::Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  virtual errs::Result<std::string> get(std::string_view service, std::string_view account) = 0;
  virtual errs::Status remove(std::string_view service, std::string_view account) = 0;
};

// Detail of a keyring failure that came from the platform's keychain command,
// with its exit status; statuses 51 and 36 are access refusals.
struct KeychainCommandError {
  int ExitStatus = 0;
  std::string Message;
  std::string Error() const { return Message; }
};

// The platform's keyring backend. Without one on this machine every operation
// fails with ErrKeyringUnavailable.
inline const errs::Error& ErrKeyringUnavailable =
    errs::sentinel("OS keyring is not available; configure a credential key file to use the sealed credential file");
std::shared_ptr<KeyringBackend> default_keyring_backend();

inline constexpr std::string_view kDefaultKeyringService = "quav-halyx";

class KeyringVault : public Vault {
 public:
  KeyringVault(std::string service, std::shared_ptr<KeyringBackend> backend);
  const std::string& service() const { return service_; }

  errs::Result<Secret> Resolve(const ctx::Context& c, const Ref& ref) override;
  errs::Status Store(const ctx::Context& c, const Ref& ref, const Secret& secret) override;
  errs::Status Delete(const ctx::Context& c, const Ref& ref) override;

 private:
  std::string service_;
  std::shared_ptr<KeyringBackend> backend_;
};

// An empty service name means "quav-halyx". Without a backend the platform's
// default is used.
std::shared_ptr<KeyringVault> NewKeyringVault(std::string service, std::shared_ptr<KeyringBackend> backend = nullptr);

// ---- caching decorator

inline constexpr std::chrono::seconds DefaultSecretCacheTTL{30};

class CachingVault : public Vault {
 public:
  CachingVault(std::shared_ptr<Vault> inner, timex::Duration ttl, std::shared_ptr<timex::Clock> clock);

  // Caches not-found results for the full lifetime too; returns this vault.
  CachingVault& CacheNotFound();

  errs::Result<Secret> Resolve(const ctx::Context& c, const Ref& ref) override;
  errs::Status Store(const ctx::Context& c, const Ref& ref, const Secret& secret) override;
  errs::Status Delete(const ctx::Context& c, const Ref& ref) override;

 private:
  struct ReadySignal {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
  };
  struct Entry {
    std::shared_ptr<ReadySignal> ready;
    bool pending = false;
    bool abandoned = false;
    Secret secret;
    errs::Error err;
    timex::Time expires;
  };

  static void fire(ReadySignal& s);
  // True once ready is set; false when the context ended first.
  static bool wait_ready(const std::shared_ptr<ReadySignal>& s, const ctx::Context& c);

  std::shared_ptr<Vault> inner_;
  timex::Duration ttl_;
  std::shared_ptr<timex::Clock> clock_;
  bool cache_not_found_ = false;
  std::mutex mu_;
  std::map<Ref, std::shared_ptr<Entry>> entries_;
};

// A caching vault over inner with the wall clock (or the given clock).
std::shared_ptr<CachingVault> NewCachingVault(std::shared_ptr<Vault> inner, timex::Duration ttl,
                                              std::shared_ptr<timex::Clock> clock = nullptr);

}  // namespace halyx::credentials
