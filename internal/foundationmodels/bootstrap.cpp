// The install of the shipped sidecar and its first start and model sync.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/fileio/fileio.h"
#include "internal/foundationmodels/foundationmodels.h"
#include "internal/hashing/hashing.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::foundationmodels {

std::function<std::optional<runtimes::Descriptor>(std::string_view)> catalogEntry = [](std::string_view id) {
  return runtimes::Find(id);
};

namespace bootstrap_detail {

errs::Result<FileFacts> statFollowing(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return errs::fail(errs::from_errno(errno, "stat " + path));
  return FileFacts{S_ISREG(st.st_mode), st.st_mode, static_cast<int64_t>(st.st_size)};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

errs::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + path));
  hashing::Sha256 h;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errs::fail(errs::from_errno(e, "read " + path));
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return hashing::bytes(h.finish());
}

bool flagTrue(const boost::json::object& m, std::string_view key) {
  const auto* v = m.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

}  // namespace bootstrap_detail

namespace bsd = bootstrap_detail;

std::string bundledStorageVersion(std::string_view app_version) {
  std::string v(textfmt::trim_space(app_version));
  for (char& ch : v) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '.' || ch == '_';
    if (!keep) ch = '-';
  }
  if (v.empty()) v = "unknown";
  return "bundled-" + v;
}

bool sidecarPresent(const std::string& path, const std::function<errs::Result<FileFacts>(const std::string&)>& stat) {
  auto facts = stat ? stat(path) : bsd::statFollowing(path);
  return facts && facts->Regular && (facts->Mode & 0111) != 0 && facts->Size > 0;
}

errs::Status copyExecutable(const std::string& source, const std::string& target) {
  const std::string dir = fileio::parent_dir(target);
  if (auto st = fileio::make_dirs(dir, 0755); !st)
    return errs::fail(errs::wrap(st.error(), "create install directory"));
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errs::fail(errs::wrap(errs::from_errno(errno, "open " + source), "open bundled sidecar"));
  std::string temp = bsd::joinPath(dir, ".afm-install-XXXXXX");
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errs::fail(errs::wrap(errs::from_errno(e, "create temp in " + dir), "create sidecar install"));
  }
  // Every way out closes both files and leaves no temporary file behind.
  bool renamed = false;
  auto cleanup = [&] {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!renamed) ::unlink(temp.c_str());
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errs::from_errno(errno, "read " + source);
      cleanup();
      return errs::fail(errs::wrap(err, "copy bundled sidecar"));
    }
    if (n == 0) break;
    if (auto st = fileio::write_all(out, std::string_view(buf, static_cast<size_t>(n)), temp); !st) {
      cleanup();
      return errs::fail(errs::wrap(st.error(), "copy bundled sidecar"));
    }
  }
  if (::fchmod(out, 0755) != 0) {
    auto err = errs::from_errno(errno, "chmod " + temp);
    cleanup();
    return errs::fail(err);
  }
  int closing = out;
  out = -1;
  if (::close(closing) != 0) {
    auto err = errs::from_errno(errno, "close " + temp);
    cleanup();
    return errs::fail(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto err = errs::from_errno(errno, "rename " + temp);
    cleanup();
    return errs::fail(err);
  }
  renamed = true;
  cleanup();
  return {};
}

errs::Result<bool> sameExecutableContent(const std::string& source, const std::string& target) {
  auto a = bsd::fileSHA256(source);
  if (!a) return errs::fail(a.error());
  auto b = bsd::fileSHA256(target);
  if (!b) return errs::fail(b.error());
  return *a == *b;
}

errs::Status Bootstrap(const ctx::Context& c, BootstrapDeps deps) {
  if (!deps.HostEligible || !deps.HostEligible()) return {};
  if (!deps.Store) return errs::fail("foundationmodels bootstrap requires a service store");
  if (!deps.SelfPath) return errs::fail("foundationmodels bootstrap requires the running executable path");
  auto self = deps.SelfPath();
  if (!self) return errs::fail(errs::wrap(self.error(), "resolve running executable"));
  const std::string shipped = bsd::joinPath(fileio::parent_dir(*self), SidecarExecutable);
  if (!sidecarPresent(shipped, deps.stat)) return {};

  auto entry = catalogEntry(ServiceID);
  if (!entry || entry->Executable != SidecarExecutable) {
    return errs::fail("foundationmodels runtime descriptor is missing from the catalog");
  }
  const std::string version = bundledStorageVersion(deps.AppVersion);

  auto listed = deps.Store->ListServices(c);
  if (!listed) return errs::fail(errs::wrap(listed.error(), "list services for foundationmodels bootstrap"));
  std::optional<domain::Service> stored;
  for (const auto& s : *listed) {
    if (s.ID == ServiceID) {
      stored = s;
      break;
    }
  }
  const bool found = stored.has_value();
  domain::Service service =
      runtimes::ApplyDescriptorDefaults(found ? *stored : runtimes::ServiceForDescriptor(*entry), *entry);

  auto state = runtimes::RuntimeInstallStateFromMetadata(service.Metadata);
  const std::string installed =
      bsd::joinPath(bsd::joinPath(bsd::joinPath(deps.RuntimeDir, ServiceID), version), SidecarExecutable);
  bool install = !state || state->RuntimeVersion != version || !sidecarPresent(installed, deps.stat);
  if (!install) {
    auto same = sameExecutableContent(shipped, installed);
    if (!same) return errs::fail(errs::wrap(same.error(), "compare bundled foundationmodels sidecar"));
    install = !*same;
  }
  if (install) {
    auto copy = deps.copyFile ? deps.copyFile : copyExecutable;
    if (auto st = copy(shipped, installed); !st) {
      return errs::fail(errs::wrap(st.error(), "install bundled foundationmodels sidecar"));
    }
  }

  if (!found || install) {
    runtimes::RuntimeInstallState next;
    next.Strategy = std::string(runtimes::InstallStrategyManaged);
    next.Executable = entry->Executable;
    next.RuntimeVersion = version;
    next.ReleaseVersion = version;
    next.ExecutablePath = std::string(SidecarExecutable);
    next.LastAction = "install";
    next.UpdatedAt = timex::format_rfc3339nano(deps.Now ? deps.Now() : timex::now());
    service.Metadata["runtimeInstall"] = next.Metadata();
    if (!found) service.Enabled = true;
    if (textfmt::trim_space(service.BaseURL).empty()) service.BaseURL = runtimes::BaseURLForPort(entry->DefaultPort);
    if (auto st = deps.Store->PutService(c, service); !st) {
      return errs::fail(errs::wrap(st.error(), "save foundationmodels service install state"));
    }
  }

  // Once per machine: a user who disabled the service is never overridden.
  if (!service.Enabled || bsd::flagTrue(service.Metadata, BootstrapCompleteKey)) return {};
  if (deps.StartService) {
    if (auto st = deps.StartService(c, service, entry->DefaultPort); !st) {
      return errs::fail(errs::wrap(st.error(), "start foundationmodels sidecar"));
    }
  }
  if (deps.SyncModels) {
    if (auto st = deps.SyncModels(c, service); !st) {
      return errs::fail(errs::wrap(st.error(), "sync foundationmodels models"));
    }
  }
  // The start and the sync may have changed the record.
  auto current = deps.Store->FindService(c, ServiceID);
  if (!current) return errs::fail(current.error());
  if (*current) service = **current;
  service.Metadata[BootstrapCompleteKey] = true;
  return deps.Store->PutService(c, service);
}

}  // namespace halyx::foundationmodels
