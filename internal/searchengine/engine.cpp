#include "internal/entropy/entropy.h"
#include "internal/searchengine/engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/logging/logging.h"
#include "internal/runtimerelease/archive.h"
#include "internal/searchgateway/request.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::searchengine {

namespace fs = std::filesystem;

namespace {

enum OpKind { OpInstall, OpStart, OpInstallAndStart };

#if defined(__aarch64__)
constexpr std::string_view hostArch = "arm64";
#else
constexpr std::string_view hostArch = "amd64";
#endif
constexpr std::string_view hostOS = "linux";

bool valid_version(std::string_view v) {
  if (v.empty() || v.size() > 64 || !std::isalnum(static_cast<unsigned char>(v[0]))) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '+' || ch == '-';
  });
}

std::string random_suffix() {
  unsigned char b[6];
  if (!entropy::read(b, sizeof b)) return "tmp";
  return hashing::hex(std::span<const uint8_t>(b, sizeof b));
}

errs::Error provider(std::string code) { return searchgateway::provider_error(std::move(code)); }

}  // namespace

Release pinnedRelease() {
  const std::string v = "2026.10.19-81371861f-b2";
  runtimerelease::ReleaseArtifact a;
  a.OS = "darwin";
  a.Arch = "arm64";
  a.ArchiveFormat = "tar.gz";
  a.SizeBytes = 54323678;
  a.ExecutablePath = "quav-halyx-searxng/python/bin/python3.12";
  a.SHA256 = "5d1c2b0f6f2c7f0a3e8f8c4b3a2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
  a.URL = "https://assets.quav.example/quav-halyx/search-engine/searxng/" + v + "/quav-halyx-searxng_" + v +
          "_darwin_arm64.tar.gz";
  return Release{v, {a}};
}

Manager::Manager(Options options) : o_(std::move(options)) {
  o_.Bundle = textfmt::trimmed(o_.Bundle);
  if (!o_.Client) o_.Client = std::make_shared<httpclient::Client>();
  if (!o_.Starter) o_.Starter = std::make_shared<runtimes::OSCommandStarter>();
  if (!o_.Clock) o_.Clock = timex::system_clock();
  release_ = o_.ReleaseToInstall.value_or(pinnedRelease());
  idle_ = o_.IdleTimeout.count() > 0 ? o_.IdleTimeout : std::chrono::nanoseconds(defaultIdleStop);
  if (o_.IdleCheckEvery.count() <= 0) o_.IdleCheckEvery = std::chrono::seconds(60);
  status_ = resting_status();
  tasks_.go([this](const ctx::Context& c) { idle_loop(c); });
}

Manager::~Manager() { Close(ctx::background()); }

const runtimerelease::ReleaseArtifact* Manager::artifact() const {
  for (const auto& a : release_.Artifacts) {
    if (a.OS == hostOS && a.Arch == hostArch) return &a;
  }
  return nullptr;
}

bool Manager::pinned() const { return artifact() && valid_version(release_.Version); }

static std::string version_root(const std::string& dir, const std::string& version) {
  return dir + "/versions/" + version + "/quav-halyx-searxng";
}
static std::string python_path(const std::string& root) { return root + "/python/bin/python3"; }

std::string Manager::installed_version() const {
  auto text = fileio::read_file(o_.Dir + "/current", 4096);
  if (!text) return "";
  auto v = textfmt::trimmed(*text);
  if (!valid_version(v)) return "";
  std::error_code ec;
  if (!fs::exists(python_path(version_root(o_.Dir, v)), ec)) return "";
  return v;
}

bool Manager::needs_install() const {
  if (!o_.Bundle.empty()) return false;
  auto v = installed_version();
  if (v.empty()) return true;
  return pinned() && v != release_.Version;
}

Status Manager::resting_status() const {
  if (!o_.Bundle.empty()) return {.State = "stopped", .Version = "development"};
  if (needs_install()) return {.State = pinned() ? "not_installed" : "unavailable"};
  return {.State = "stopped", .Version = installed_version()};
}

std::string Manager::bundle_root_locked() const {
  return o_.Bundle.empty() ? version_root(o_.Dir, status_.Version) : o_.Bundle;
}

std::string Manager::base_url() const { return fmt::format("http://127.0.0.1:{}", o_.Port); }

std::shared_ptr<Manager::Operation> Manager::begin_locked(int kind) {
  if (operation_) return operation_;
  auto op = std::make_shared<Operation>();
  operation_ = op;
  bool started = tasks_.go([this, op, kind](const ctx::Context& c) {
    errs::Status st;
    if (kind == OpInstall || kind == OpInstallAndStart) st = install(c);
    if (st && (kind == OpStart || kind == OpInstallAndStart)) st = start_engine(c);
    if (!st && !errs::is(st.error(), ctx::ErrCanceled)) {
      logging::warn("local search engine operation failed", {{"error", st.error()}});
    }
    {
      std::lock_guard lock(mu_);
      if (operation_ == op) operation_.reset();
    }
    std::lock_guard lock(op->mu);
    op->done = true;
    op->cv.notify_all();
  });
  if (!started) {
    operation_.reset();
    std::lock_guard lock(op->mu);
    op->done = true;
  }
  return op;
}

errs::Status Manager::fail(std::string code, errs::Error err) {
  std::lock_guard lock(mu_);
  status_.State = "failed";
  status_.ErrorCode = code;
  failed_at_ = o_.Clock->now();
  return errs::fail(errs::wrap(err, code));
}

errs::Status Manager::download(const ctx::Context& c, const runtimerelease::ReleaseArtifact& a, int fd) {
  httpclient::Request req;
  req.url = a.URL;
  auto resp = o_.Client->Do(c, std::move(req));
  if (!resp) return fail("SEARCH_ENGINE_DOWNLOAD_FAILED", resp.error());
  struct Closer {
    http::Body* b;
    ~Closer() { (void)b->close(); }
  } closer{resp->body.get()};
  if (resp->status != 200) {
    return fail("SEARCH_ENGINE_DOWNLOAD_FAILED", errs::New(fmt::format("bundle download answered HTTP {}", resp->status)));
  }
  hashing::Sha256 digest;
  int64_t copied = 0;
  char buf[65536];
  while (copied <= maxBundleBytes) {
    auto n = resp->body->read(buf, sizeof buf);
    if (!n) return fail("SEARCH_ENGINE_DOWNLOAD_FAILED", n.error());
    if (*n == 0) break;
    for (size_t off = 0; off < *n;) {
      auto w = ::write(fd, buf + off, *n - off);
      if (w < 0) return fail("SEARCH_ENGINE_DOWNLOAD_FAILED", errs::from_errno(errno, "write bundle"));
      off += static_cast<size_t>(w);
    }
    digest.update(std::string_view(buf, *n));
    copied += static_cast<int64_t>(*n);
    std::lock_guard lock(mu_);
    status_.DownloadedBytes = copied;
  }
  if (copied > maxBundleBytes || (a.SizeBytes > 0 && a.SizeBytes != copied)) {
    return fail("SEARCH_ENGINE_CHECKSUM_MISMATCH", errs::New("bundle size does not match the pinned release"));
  }
  auto d = digest.finish();
  if (!textfmt::equal_fold(hashing::hex(std::span<const uint8_t>(d.data(), d.size())), a.SHA256)) {
    return fail("SEARCH_ENGINE_CHECKSUM_MISMATCH", errs::New("bundle SHA-256 does not match the pinned release"));
  }
  return {};
}

errs::Status Manager::install(const ctx::Context& c) {
  const auto* a = artifact();
  if (!a || !o_.Bundle.empty()) return {};
  {
    std::lock_guard lock(mu_);
    status_ = Status{.State = "installing", .Version = release_.Version, .TotalBytes = a->SizeBytes};
  }
  auto failed = [&](const errs::Error& e) { return fail("SEARCH_ENGINE_INSTALL_FAILED", e); };
  if (auto st = fileio::make_dirs(o_.Dir, 0700); !st) return failed(st.error());
  std::string tmp = o_.Dir + "/.download-" + random_suffix();
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errs::from_errno(errno, "create " + tmp));
  std::string staging = o_.Dir + "/.staging-" + random_suffix();
  struct Cleanup {
    int fd;
    std::string tmp, staging;
    ~Cleanup() {
      ::close(fd);
      std::error_code ec;
      fs::remove(tmp, ec);
      fs::remove_all(staging, ec);
    }
  } cleanup{fd, tmp, staging};
  if (auto st = download(c, *a, fd); !st) return st;
  if (::lseek(fd, 0, SEEK_SET) != 0) return failed(errs::from_errno(errno, "rewind bundle"));
  runtimerelease::FileReader reader(fd);
  auto plan = runtimerelease::PlanReleaseArchive(reader, *a);
  if (!plan) return failed(plan.error());
  if (::lseek(fd, 0, SEEK_SET) != 0) return failed(errs::from_errno(errno, "rewind bundle"));
  if (auto st = fileio::make_dirs(staging, 0700); !st) return failed(st.error());
  runtimerelease::FileReader again(fd);
  if (auto ex = runtimerelease::ExtractReleaseArchive(again, *a, *plan, staging); !ex) return failed(ex.error());
  std::string versions = o_.Dir + "/versions";
  if (auto st = fileio::make_dirs(versions, 0700); !st) return failed(st.error());
  std::string target = versions + "/" + release_.Version;
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::rename(staging, target, ec);
  if (ec) return failed(errs::New("rename " + staging + ": " + ec.message()));
  if (auto st = fileio::replace_file(o_.Dir + "/current", release_.Version + "\n"); !st) return failed(st.error());
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    if (entry.path().filename() != release_.Version) fs::remove_all(entry.path(), ec);
  }
  std::lock_guard lock(mu_);
  status_ = Status{.State = "stopped", .Version = release_.Version};
  return {};
}

errs::Result<std::string> Manager::secret_key() {
  auto path = o_.Dir + "/secret_key";
  if (auto text = fileio::read_file(path, 4096)) {
    auto key = textfmt::trimmed(*text);
    if (key.size() >= 32) return key;
  }
  unsigned char b[32];
  if (!entropy::read(b, sizeof b)) return errs::fail("random source failed");
  auto key = hashing::hex(std::span<const uint8_t>(b, sizeof b));
  if (auto st = fileio::replace_file(path, key); !st) return errs::fail(st.error());
  return key;
}

errs::Status Manager::write_settings() {
  if (auto st = fileio::make_dirs(o_.Dir, 0700); !st) return st;
  auto key = secret_key();
  if (!key) return errs::fail(key.error());
  auto yaml = fmt::format(
      "use_default_settings: true\n"
      "general:\n  instance_name: \"{}\"\n"
      "search:\n  formats:\n    - html\n    - json\n  autocomplete: \"\"\n"
      "server:\n  bind_address: \"127.0.0.1\"\n  port: {}\n  secret_key: \"{}\"\n  limiter: false\n"
      "  public_instance: false\n  image_proxy: false\n",
      instanceName, o_.Port, *key);
  return fileio::replace_file(o_.Dir + "/settings.yml", yaml);
}

namespace {

bool port_in_use(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool busy = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0;
  ::close(fd);
  return busy;
}

}  // namespace

errs::Status Manager::wait_ready(const ctx::Context& c, runtimes::ManagedProcess& p) {
  auto deadline = std::chrono::steady_clock::now() + readyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (runtimes::managedProcessExited(&p)) return errs::fail("the search engine exited during startup");
    auto [hc, hcancel] = ctx::with_timeout(c, std::chrono::seconds(2));
    auto health = httpclient::get(*o_.Client, hc, base_url() + "/healthz");
    bool healthy = false;
    if (health) {
      healthy = health->status == 200;
      (void)health->body->close();
    }
    hcancel();
    if (healthy) {
      auto [ic, icancel] = ctx::with_timeout(c, std::chrono::seconds(5));
      ctx::CancelGuard guard(icancel);
      auto config = httpclient::get(*o_.Client, ic, base_url() + "/config");
      if (!config) return errs::fail(config.error());
      auto body = httpclient::read_body(*config, 1u << 20);
      boost::system::error_code ec;
      auto doc = body ? boost::json::parse(*body, ec) : boost::json::value();
      const auto* obj = !ec && body ? doc.if_object() : nullptr;
      const auto* name = obj ? obj->if_contains("instance_name") : nullptr;
      if (!name || !name->is_string() || name->get_string() != instanceName) {
        return errs::fail("another program answers on the search engine port");
      }
      return {};
    }
    if (c.wait_for(std::chrono::milliseconds(300))) return errs::fail(c.err());
  }
  return errs::fail("the search engine did not become ready");
}

errs::Status Manager::start_engine(const ctx::Context& c) {
  std::string root;
  {
    std::lock_guard lock(mu_);
    if (status_.State == "running") return {};
    status_.State = "starting";
    status_.ErrorCode.clear();
    root = bundle_root_locked();
  }
  if (port_in_use(o_.Port)) {
    return fail("SEARCH_ENGINE_PORT_IN_USE", errs::New(fmt::format("port {} is in use", o_.Port)));
  }
  if (auto st = write_settings(); !st) return fail("SEARCH_ENGINE_START_FAILED", st.error());
  std::vector<std::string> env = {"SEARXNG_SETTINGS_PATH=" + o_.Dir + "/settings.yml", "PYTHONPATH=" + root + "/site",
                                  "PYTHONNOUSERSITE=1", "PYTHONUNBUFFERED=1", "PYTHONUTF8=1"};
  auto p = o_.Starter->Start(c, python_path(root), {"-m", "searx.webapp"}, env);
  if (!p) return fail("SEARCH_ENGINE_START_FAILED", p.error());
  if (auto st = wait_ready(c, **p); !st) {
    (void)(*p)->Stop(ctx::background());
    return fail("SEARCH_ENGINE_START_FAILED", st.error());
  }
  std::lock_guard lock(mu_);
  process_ = *p;
  status_.State = "running";
  status_.ErrorCode.clear();
  return {};
}

void Manager::stop_locked(const ctx::Context& c) {
  if (process_) {
    if (auto st = process_->Stop(c); !st) logging::warn("stop local search engine", {{"error", st.error()}});
    process_.reset();
  }
  if (status_.State == "running" || status_.State == "starting") status_.State = "stopped";
}

void Manager::note_exit_locked() {
  if (status_.State == "running" && process_ && runtimes::managedProcessExited(process_.get())) {
    logging::warn("local search engine exited");
    process_.reset();
    status_.State = "stopped";
  }
}

errs::Result<std::string> Manager::endpoint_failure_locked() {
  return errs::fail(provider(status_.ErrorCode.empty() ? "SEARCH_ENGINE_START_FAILED" : status_.ErrorCode));
}

Status Manager::CurrentStatus() {
  std::lock_guard lock(mu_);
  note_exit_locked();
  return status_;
}

errs::Result<std::string> Manager::Endpoint(const ctx::Context& c) {
  std::shared_ptr<Operation> op;
  {
    std::lock_guard lock(mu_);
    auto now = o_.Clock->now();
    last_used_ = now;
    note_exit_locked();
    const auto& s = status_.State;
    if (s == "running") return base_url();
    if (s == "unavailable") return errs::fail(provider("SEARCH_PROVIDER_UNAVAILABLE"));
    // "failed" is always the newest operation's outcome (a new one leaves it
    // first), even while that operation is still winding down.
    if (s == "failed" && now - failed_at_ < failedRetryDelay) return endpoint_failure_locked();
    if (s == "not_installed" || s == "installing" || (s == "failed" && needs_install())) {
      begin_locked(OpInstallAndStart);
      return errs::fail(provider("SEARCH_PROVIDER_NOT_READY"));
    }
    op = begin_locked(OpStart);
  }
  {
    std::unique_lock lock(op->mu);
    auto deadline = std::chrono::steady_clock::now() + readyTimeout;
    while (!op->done && std::chrono::steady_clock::now() < deadline && !c.done()) {
      op->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (!op->done) return errs::fail(provider("SEARCH_PROVIDER_NOT_READY"));
  }
  std::lock_guard lock(mu_);
  if (status_.State == "running") return base_url();
  if (status_.State == "failed") return endpoint_failure_locked();
  return errs::fail(provider("SEARCH_PROVIDER_NOT_READY"));
}

errs::Status Manager::Do(const ctx::Context& c, std::string_view action) {
  std::lock_guard lock(mu_);
  note_exit_locked();
  const auto& s = status_.State;
  if (action == "install") {
    if (s == "unavailable") return errs::fail(ErrUnavailable);
    if (s == "not_installed" || (s == "failed" && needs_install())) begin_locked(OpInstall);
    return {};
  }
  if (action == "start") {
    if (s == "unavailable") return errs::fail(ErrUnavailable);
    if (s == "not_installed" || needs_install()) {
      begin_locked(OpInstallAndStart);
    } else if (s != "running") {
      last_used_ = o_.Clock->now();
      begin_locked(OpStart);
    }
    return {};
  }
  if (action == "stop" || action == "remove") {
    if (operation_) return errs::fail(ErrBusy);
    stop_locked(c);
    if (action == "stop") return {};
    if (o_.Bundle.empty()) {
      std::error_code ec;
      fs::remove_all(o_.Dir + "/versions", ec);
      if (ec) return errs::fail("remove " + o_.Dir + "/versions: " + ec.message());
      if (!fs::remove(o_.Dir + "/current", ec) && ec) return errs::fail("remove current: " + ec.message());
    }
    status_ = resting_status();
    return {};
  }
  return errs::fail(fmt::format("unknown search engine action {}", textfmt::quote(action)));
}

void Manager::idle_loop(const ctx::Context& c) {
  while (!c.wait_for(o_.IdleCheckEvery)) {
    std::lock_guard lock(mu_);
    // Zero (nothing has used the engine since the service started) is long ago.
    bool idle = last_used_.is_zero() || o_.Clock->now() - last_used_ > idle_;
    if (status_.State == "running" && !operation_ && idle) stop_locked(ctx::background());
  }
}

void Manager::Close(const ctx::Context& c) {
  tasks_.close();
  std::lock_guard lock(mu_);
  stop_locked(c);
}

}  // namespace halyx::searchengine
