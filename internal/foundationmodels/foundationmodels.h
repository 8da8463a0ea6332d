// The platform's built-in model is offered through a small companion program
// shipped beside this service's executable. This package installs that
// program into the runtime directory (replacing an older copy), records the
// install in the service record "foundationmodels", and the first time it is
// set up on a machine starts it and syncs its models, so the model is usable
// without any user action. It also keeps the program's API key in the
// credential vault: created on its first start, read back by the model sync.
//
// On a host that cannot run the program the bootstrap does nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/catalog.h"
#include "internal/runtimes/executor.h"
#include "internal/store/interfaces.h"
#include "internal/timex/timex.h"

namespace halyx::foundationmodels {

inline constexpr std::string_view ServiceID = "foundationmodels";
inline constexpr std::string_view SidecarExecutable = "quav-halyx-afm";
inline const credentials::Ref APIKeyRef = "credential://service:foundationmodels/api-key";
inline constexpr size_t secretRandomBytes = 32;
// Set once the first start and sync succeeded; never cleared.
inline constexpr std::string_view BootstrapCompleteKey = "foundationModelsBootstrapComplete";

// The facts of a file the bootstrap asks for (links followed).
struct FileFacts {
  bool Regular = false;
  mode_t Mode = 0;
  int64_t Size = 0;
};

struct BootstrapDeps {
  // The service records: ListServices, FindService, PutService.
  std::shared_ptr<store::Store> Store;
  std::string RuntimeDir;
  std::string AppVersion;
  // Whether this host can run the sidecar; absent counts as no.
  std::function<bool()> HostEligible;
  // The path of the running executable.
  std::function<errs::Result<std::string>()> SelfPath;
  // Start the sidecar's service on the port and wait for the outcome.
  std::function<errs::Status(const ctx::Context&, const domain::Service&, int64_t port)> StartService;
  // Sync the sidecar's models and wait for the outcome.
  std::function<errs::Status(const ctx::Context&, const domain::Service&)> SyncModels;
  // Replaceable; when absent: the system clock, copyExecutable and stat.
  std::function<timex::Time()> Now;
  std::function<errs::Status(const std::string& source, const std::string& target)> copyFile;
  std::function<errs::Result<FileFacts>(const std::string& path)> stat;
};

// Installs, records and (once per machine) starts and syncs the shipped
// sidecar. Does nothing when the host is not eligible or no usable sidecar
// lies beside the executable.
errs::Status Bootstrap(const ctx::Context& c, BootstrapDeps deps);

// The runtime catalogue's entry of an id (replaceable by tests).
extern std::function<std::optional<runtimes::Descriptor>(std::string_view)> catalogEntry;

// "bundled-" and the version trimmed, every character other than ASCII
// letters, digits, "-", "." and "_" replaced by "-"; "unknown" when blank.
std::string bundledStorageVersion(std::string_view app_version);
// A regular file with an execute bit and some bytes.
bool sidecarPresent(const std::string& path, const std::function<errs::Result<FileFacts>(const std::string&)>& stat);
// Copies source over target atomically: a ".afm-install-" temporary file in
// the target's folder, mode 0755, renamed into place.
errs::Status copyExecutable(const std::string& source, const std::string& target);
// Whether both files have the same SHA-256.
errs::Result<bool> sameExecutableContent(const std::string& source, const std::string& target);

struct Secrets {
  credentials::Secret APIKey;
};

// The sidecar's key, created in the vault when it has none: "hxa-" and 64
// hex digits of 32 random bytes. Other vault errors are returned.
errs::Result<Secrets> EnsureSecrets(const ctx::Context& c, credentials::Vault* vault);
// The stored key, never created here (a missing key is the vault's
// not-found error).
errs::Result<credentials::Secret> ResolveAPIKey(const ctx::Context& c, credentials::Vault* vault);

// The random source of generated keys (replaceable by tests).
extern std::function<bool(unsigned char* out, size_t n)> secureRandom;

// Runtime supervision's preparation of the sidecar's start: its API key.
class Manager : public runtimes::FoundationModelsRuntimeSupport {
 public:
  explicit Manager(std::shared_ptr<credentials::Vault> vault) : vault_(std::move(vault)) {}
  errs::Result<std::string> PrepareStart(int64_t port) override;

 private:
  std::shared_ptr<credentials::Vault> vault_;
};

}  // namespace halyx::foundationmodels
