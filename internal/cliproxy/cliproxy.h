// The CLI proxy runtime's configuration and keys. Before each start the
// Manager makes sure an API key (what clients present) and a management key
// (what guards the proxy's management API) exist in the credential vault,
// writes config.yaml into the runtime's data folder (atomically, mode 0600,
// folders 0700) and returns that file's path. Existing keys are never
// replaced, so restarts keep them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/runtimes/executor.h"

namespace halyx::cliproxy {

inline constexpr mode_t dataDirMode = 0700;
inline constexpr mode_t configFileMode = 0600;
inline constexpr size_t secretRandomBytes = 32;

inline const credentials::Ref APIKeyRef = "credential://service:cliproxy/api-key";
inline const credentials::Ref ManagementKeyRef = "credential://service:cliproxy/management-key";

// The input of Render.
struct Config {
  int64_t Port = 0;
  std::string AuthDir;
  std::string APIKey;
  std::string ManagementKey;
};

struct Secrets {
  credentials::Secret APIKey;
  credentials::Secret ManagementKey;
};

// The file operations, replaceable as a whole.
struct fileOps {
  std::function<errs::Status(const std::string& path, mode_t mode)> mkdirAll;
  // Empty: the system's rename.
  std::function<errs::Status(const std::string& from, const std::string& to)> rename;
};
fileOps defaultFileOps();

// The secure random source of generated keys (replaceable by tests).
extern std::function<errs::Status(unsigned char* out, size_t n)> secureRandom;

class Manager : public runtimes::CLIProxyRuntimeSupport {
 public:
  // data_dir is the CLI proxy's data folder (relative paths are taken from
  // the working directory).
  Manager(std::shared_ptr<credentials::Vault> vault, std::string data_dir);

  std::string ConfigPath() const;
  std::string AuthDir() const;
  // Both keys, the auth folder and config.yaml for this port; the file's path.
  errs::Result<std::string> PrepareStart(int64_t port) override;

  void setFileOps(fileOps ops) { ops_ = std::move(ops); }

 private:
  errs::Status writeFileAtomic(const std::string& path, std::string_view data) const;

  std::shared_ptr<credentials::Vault> vault_;
  std::string dataDir_;
  fileOps ops_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<credentials::Vault> vault, std::string data_dir);

// The YAML document of the configuration.
errs::Result<std::string> Render(const Config& config);
// Both keys, created when missing ("hyk-" and "hym-" then 64 hex digits).
errs::Result<Secrets> EnsureSecrets(const ctx::Context& c, credentials::Vault* vault);
// One key without creating it; the vault's result passes unchanged.
errs::Result<credentials::Secret> ResolveAPIKey(const ctx::Context& c, credentials::Vault* vault);
errs::Result<credentials::Secret> ResolveManagementKey(const ctx::Context& c, credentials::Vault* vault);

}  // namespace halyx::cliproxy
