#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "internal/credentials/credentials.h"
#include "internal/selfupdate/fileutil.h"
#include "internal/selfupdate/process.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/textfmt/textfmt.h"
#include "internal/version/version.h"

namespace halyx::selfupdate {

namespace {

constexpr auto kPreflightTimeout = std::chrono::seconds(10);
constexpr std::string_view kDevelopmentRestartName = "quav-halyx-development-restart";

// An inherited descriptor to the development harness; written once.
class DevelopmentPipe {
 public:
  explicit DevelopmentPipe(int fd) : fd_(fd) {}
  ~DevelopmentPipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  errs::Status restart() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return errs::fail(fmt::format("write {}: file already closed", kDevelopmentRestartName));
    static constexpr std::string_view line = "restart\n";
    errs::Status result;
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = errs::fail(errs::from_errno(errno, fmt::format("write {}", kDevelopmentRestartName)));
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  std::mutex mu_;
  int fd_;
};

std::optional<int> development_fd(std::string_view raw) {
  std::string_view v = textfmt::trim_space(raw);
  int32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 2) return std::nullopt;
  return n;
}

std::string beside_executable(std::string_view executable) {
  std::string exe = clean_path(executable);
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
  return clean_path(dir + "/" + setupBinaryName(version::os_name()));
}

}  // namespace

Restarter NewRestarterFor(std::string_view executable, const EnvLookup& env) {
  if (auto fd = development_fd(env("QUAV_HALYX_DEVELOPMENT_RESTART_FD"))) {
    // Only a descriptor that is really open is taken.
    if (::fcntl(*fd, F_GETFD) != -1) {
      auto pipe = std::make_shared<DevelopmentPipe>(*fd);
      return Restarter("", nullptr, [pipe] { return pipe->restart(); });
    }
  }
  if (executable.empty() || runtimeVersionsDir(executable).empty()) return Restarter();
  return Restarter(beside_executable(executable), start_detached, nullptr);
}

Restarter NewRestarterForRuntime() { return NewRestarterFor(executable_path(), process_env); }

errs::Status Restarter::Restart() {
  if (restart) return restart();
  if (!setupBinary.empty() && spawn && file_exists(setupBinary)) return spawn(setupBinary, {"--restart-runtime"});
  return errs::fail(ErrRestartNotConfigured);
}

Decommissioner NewDecommissionerFor(std::string_view executable) {
  Decommissioner d;
  if (executable.empty() || runtimeVersionsDir(executable).empty()) return d;
  d.setupBinary = beside_executable(executable);
  d.preflight = preflightDecommission;
  d.spawn = start_detached;
  d.stage = stageSetupHelper;
  return d;
}

Decommissioner NewDecommissionerForRuntime() { return NewDecommissionerFor(executable_path()); }

errs::Status Decommissioner::Decommission(const ctx::Context& c, bool remove_models,
                                          const std::vector<std::string>& credential_refs) {
  if (setupBinary.empty() || !preflight || !spawn || !stage || !file_exists(setupBinary))
    return errs::fail(ErrDecommissionNotConfigured);
  if (auto s = preflight(c, setupBinary); !s) return s;
  auto copy = stage(setupBinary);
  if (!copy) return errs::fail(copy.error());
  std::vector<std::string> args = {"--decommission", "--self-remove"};
  if (remove_models) args.emplace_back("--remove-models");
  for (const auto& ref : credential_refs) {
    // Each reference is one argument of its own; only well-formed references
    // are handed to the setup program.
    if (!credentials::ValidRef(ref)) continue;
    args.emplace_back("--credential-ref");
    args.push_back(ref);
  }
  if (auto s = spawn(*copy, args); !s) {
    ::unlink(copy->c_str());
    return s;
  }
  return {};
}

std::string decommissionRefusalCode(std::string_view output) {
  size_t i = 0;
  auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (i < output.size()) {
    while (i < output.size() && is_space(output[i])) ++i;
    size_t j = i;
    while (j < output.size() && !is_space(output[j])) ++j;
    std::string_view word = output.substr(i, j - i);
    while (word.ends_with(':')) word.remove_suffix(1);
    if (word.starts_with("SETUP_DECOMMISSION_")) return std::string(word);
    i = j;
  }
  return "";
}

errs::Status preflightDecommission(const ctx::Context& c, const std::string& setup_binary) {
  auto [deadline_ctx, cancel] = ctx::with_timeout(c, kPreflightTimeout);
  ctx::CancelGuard guard(cancel);
  CapturedRun run;
  auto st = run_capturing_stderr(deadline_ctx, setup_binary, {"--preflight-decommission"}, run);
  if (st) return {};
  std::string code = decommissionRefusalCode(run.stderr_text);
  if (!code.empty()) return errs::fail(errs::typed(DecommissionRefusedError{code}));
  return st;
}

errs::Result<std::string> stageSetupHelper(const std::string& source) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errs::fail(errs::from_errno(errno, "open " + source));
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  std::string copy = clean_path(dir + "/quav-halyx-decommission-XXXXXX");
  int out = ::mkstemp(copy.data());
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errs::fail(errs::from_errno(e, "open " + copy));
  }
  auto fail = [&](errs::Error e) -> errs::Result<std::string> {
    if (out >= 0) ::close(out);
    ::close(in);
    ::unlink(copy.c_str());
    return errs::fail(std::move(e));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errs::from_errno(errno, "read " + source));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errs::from_errno(errno, "write " + copy));
      }
      off += w;
    }
  }
  if (::fchmod(out, 0700) != 0) return fail(errs::from_errno(errno, "chmod " + copy));
  int closing = out;
  out = -1;
  if (::close(closing) != 0) return fail(errs::from_errno(errno, "close " + copy));
  ::close(in);
  return copy;
}

}  // namespace halyx::selfupdate
