#include "internal/cliproxy/cliproxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "internal/config/config.h"
#include "internal/entropy/entropy.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::cliproxy {

namespace {

errs::Result<std::string> generateSecret(std::string_view prefix) {
  unsigned char buf[secretRandomBytes];
  if (auto st = secureRandom(buf, sizeof(buf)); !st) {
    return errs::fail(errs::errorf("generate cliproxy secret: {}", st.error()));
  }
  return std::string(prefix) + hashing::hex(buf);
}

errs::Result<credentials::Secret> ensureSecret(const ctx::Context& c, credentials::Vault& vault,
                                               const credentials::Ref& ref, std::string_view prefix) {
  auto found = vault.Resolve(c, ref);
  if (found) return *found;
  if (!credentials::IsNotFound(found.error())) {
    return errs::fail(errs::errorf("resolve cliproxy secret {}: {}", ref, found.error()));
  }
  auto value = generateSecret(prefix);
  if (!value) return errs::fail(value.error());
  auto secret = credentials::NewSecret(*value);
  if (!secret) return errs::fail(secret.error());
  if (auto st = vault.Store(c, ref, *secret); !st) {
    return errs::fail(errs::errorf("store cliproxy secret {}: {}", ref, st.error()));
  }
  return *secret;
}

errs::Result<std::string> absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return config::clean_path(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return errs::fail(errs::from_errno(errno, "getwd"));
  return config::clean_path(std::string(cwd) + "/" + path);
}

}  // namespace

std::function<errs::Status(unsigned char*, size_t)> secureRandom = [](unsigned char* out, size_t n) -> errs::Status {
  if (!entropy::read(out, n)) return errs::fail("random source failed");
  return {};
};

fileOps defaultFileOps() {
  fileOps ops;
  ops.mkdirAll = fileio::make_dirs;
  return ops;
}

Manager::Manager(std::shared_ptr<credentials::Vault> vault, std::string data_dir)
    : vault_(std::move(vault)), dataDir_(std::move(data_dir)), ops_(defaultFileOps()) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<credentials::Vault> vault, std::string data_dir) {
  return std::make_shared<Manager>(std::move(vault), std::move(data_dir));
}

std::string Manager::ConfigPath() const { return config::clean_path(dataDir_ + "/config.yaml"); }
std::string Manager::AuthDir() const { return config::clean_path(dataDir_ + "/auth"); }

errs::Result<std::string> Manager::PrepareStart(int64_t port) {
  if (dataDir_.empty()) return errs::fail("cliproxy data directory is not configured");
  auto secrets = EnsureSecrets(ctx::background(), vault_.get());
  if (!secrets) return errs::fail(secrets.error());
  auto auth = absolute(AuthDir());
  if (!auth) return errs::fail(errs::errorf("resolve cliproxy auth directory: {}", auth.error()));
  if (auto st = ops_.mkdirAll(*auth, dataDirMode); !st) {
    return errs::fail(errs::errorf("create cliproxy auth directory: {}", st.error()));
  }
  auto doc = Render({port, *auth, secrets->APIKey.Value(), secrets->ManagementKey.Value()});
  if (!doc) return errs::fail(doc.error());
  std::string path = ConfigPath();
  if (auto st = writeFileAtomic(path, *doc); !st) return errs::fail(st.error());
  return path;
}

errs::Status Manager::writeFileAtomic(const std::string& path, std::string_view data) const {
  std::string dir = config::dir_path(path);
  if (auto st = ops_.mkdirAll(dir, dataDirMode); !st) {
    return errs::fail(errs::errorf("create cliproxy config directory: {}", st.error()));
  }
  auto st = fileio::replace_file(path, data, {.mode = configFileMode, .hooks = {.rename = ops_.rename}});
  if (st) return {};
  return errs::fail(fileio::describe_failure(st.error(), {.create = "create temporary cliproxy config",
                                                           .chmod = "set temporary cliproxy config permissions",
                                                           .write = "write temporary cliproxy config",
                                                           .sync = "sync temporary cliproxy config",
                                                           .close = "close temporary cliproxy config",
                                                           .rename = "replace cliproxy config",
                                                           .sync_folder = "sync cliproxy config directory"}));
}

errs::Result<std::string> Render(const Config& config) {
  if (config.Port < 1 || config.Port > 65535) return errs::fail("cliproxy config requires a valid port");
  if (config.AuthDir.empty()) return errs::fail("cliproxy config requires an auth directory");
  if (config.APIKey.empty() || config.ManagementKey.empty()) {
    return errs::fail("cliproxy config requires generated secrets");
  }
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "host" << YAML::Value << "127.0.0.1";
    out << YAML::Key << "port" << YAML::Value << config.Port;
    out << YAML::Key << "auth-dir" << YAML::Value << config.AuthDir;
    out << YAML::Key << "api-keys" << YAML::Value << YAML::BeginSeq << config.APIKey << YAML::EndSeq;
    out << YAML::Key << "remote-management" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "allow-remote" << YAML::Value << false;
    out << YAML::Key << "secret-key" << YAML::Value << config.ManagementKey;
    out << YAML::Key << "disable-control-panel" << YAML::Value << true;
    out << YAML::Key << "disable-auto-update-panel" << YAML::Value << true;
    out << YAML::EndMap;
    out << YAML::Key << "debug" << YAML::Value << false;
    out << YAML::Key << "logging-to-file" << YAML::Value << true;
    out << YAML::Key << "usage-statistics-enabled" << YAML::Value << false;
    out << YAML::Key << "ws-auth" << YAML::Value << true;
    out << YAML::EndMap;
    if (!out.good()) return errs::fail(errs::errorf("render cliproxy config: {}", errs::New(out.GetLastError())));
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return errs::fail(errs::errorf("render cliproxy config: {}", errs::New(e.what())));
  }
}

errs::Result<Secrets> EnsureSecrets(const ctx::Context& c, credentials::Vault* vault) {
  if (vault == nullptr) return errs::fail("cliproxy secrets require a credential vault");
  auto api = ensureSecret(c, *vault, APIKeyRef, "hyk-");
  if (!api) return errs::fail(api.error());
  auto management = ensureSecret(c, *vault, ManagementKeyRef, "hym-");
  if (!management) return errs::fail(management.error());
  return Secrets{*api, *management};
}

errs::Result<credentials::Secret> ResolveAPIKey(const ctx::Context& c, credentials::Vault* vault) {
  if (vault == nullptr) return errs::fail("cliproxy secrets require a credential vault");
  return vault->Resolve(c, APIKeyRef);
}

errs::Result<credentials::Secret> ResolveManagementKey(const ctx::Context& c, credentials::Vault* vault) {
  if (vault == nullptr) return errs::fail("cliproxy secrets require a credential vault");
  return vault->Resolve(c, ManagementKeyRef);
}

}  // namespace halyx::cliproxy
