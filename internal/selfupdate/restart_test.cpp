#include <fcntl.h>

#include "internal/selfupdate/process.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/testutil_test.h"

namespace halyx::selfupdate {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// Sets the fake setup program's environment for one test and clears it after.
class FakeSetupEnv {
 public:
  explicit FakeSetupEnv(const fs::path& record_dir) {
    ::setenv("FAKE_SETUP_RECORD_DIR", record_dir.c_str(), 1);
    for (const char* v : {"FAKE_SETUP_STDERR", "FAKE_SETUP_SLEEP", "FAKE_SETUP_EXIT"}) ::unsetenv(v);
  }
  ~FakeSetupEnv() {
    for (const char* v : {"FAKE_SETUP_RECORD_DIR", "FAKE_SETUP_STDERR", "FAKE_SETUP_SLEEP", "FAKE_SETUP_EXIT"})
      ::unsetenv(v);
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Restart, DevelopmentPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto r = NewRestarterFor("", env_of({{"QUAV_HALYX_DEVELOPMENT_RESTART_FD", " " + std::to_string(fds[1]) + " "}}));
  ASSERT_TRUE(r.Restart());
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "restart\n");
  // The descriptor was closed after the first restart.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  auto second = r.Restart();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "write quav-halyx-development-restart: file already closed");
  ::close(fds[0]);
}

TEST(Restart, SetupProgramInManagedInstallation) {
  TempDir tmp;
  FakeSetupEnv env(tmp.path());
  auto exe = versions_layout(tmp.path(), "1.0.0");
  // Descriptor values that do not count fall back to the setup program.
  for (std::string fd : {"2", "abc", "4294967299", ""}) {
    fs::remove(tmp.path() / "restart-runtime.args");
    auto r = NewRestarterFor(exe.string(), env_of({{"QUAV_HALYX_DEVELOPMENT_RESTART_FD", fd}}));
    ASSERT_TRUE(r.Restart()) << fd;
    ASSERT_TRUE(wait_for_file(tmp.path() / "restart-runtime.args")) << fd;
    auto lines = lines_of(read_file(tmp.path() / "restart-runtime.args"));
    EXPECT_EQ(lines, (std::vector<std::string>{(exe.parent_path() / "quav-halyx-setup").string(), "--restart-runtime"}));
  }
  // The setup program removed after start: not configured.
  auto r = NewRestarterFor(exe.string(), env_of({}));
  fs::remove(exe.parent_path() / "quav-halyx-setup");
  EXPECT_EQ(r.Restart().error(), ErrRestartNotConfigured);
  // Outside a versions layout.
  EXPECT_EQ(NewRestarterFor((tmp.path() / "bin" / "quav-halyx").string(), env_of({})).Restart().error(),
            ErrRestartNotConfigured);
  EXPECT_EQ(Restarter().Restart().error(), ErrRestartNotConfigured);
}

TEST(Decommission, StagesCopyAndPassesArguments) {
  TempDir tmp;
  FakeSetupEnv env(tmp.path());
  auto exe = versions_layout(tmp.path(), "1.0.0");
  auto d = NewDecommissionerFor(exe.string());
  auto bg = ctx::background();

  struct Case {
    bool remove_models;
    std::vector<std::string> refs;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {false,
            {"credential://openai/default", "credential://a/b"},
            {"--decommission", "--self-remove", "--credential-ref", "credential://openai/default", "--credential-ref",
             "credential://a/b"}},
           {true,
            {"credential://a/b", "credential://a/$(reboot)", "not-a-ref"},
            {"--decommission", "--self-remove", "--remove-models", "--credential-ref", "credential://a/b"}},
       }) {
    fs::remove(tmp.path() / "decommission.args");
    ASSERT_TRUE(d.Decommission(bg, c.remove_models, c.refs));
    ASSERT_TRUE(wait_for_file(tmp.path() / "decommission.args"));
    auto lines = lines_of(read_file(tmp.path() / "decommission.args"));
    ASSERT_FALSE(lines.empty());
    fs::path copy = lines.front();
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.want);
    // The staged copy lies in the temporary directory, owner-only, not beside the installation.
    EXPECT_EQ(copy.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(copy.filename().string().starts_with("quav-halyx-decommission-"));
    EXPECT_EQ(mode_of(copy), 0700u);
    fs::remove(copy);
    // The preflight ran first, with its one argument.
    EXPECT_EQ(lines_of(read_file(tmp.path() / "preflight-decommission.args")).back(), "--preflight-decommission");
  }
  EXPECT_EQ(NewDecommissionerFor((tmp.path() / "x" / "quav-halyx").string()).Decommission(bg, false, {}).error(),
            ErrDecommissionNotConfigured);
}

TEST(Decommission, FailedStartRemovesCopy) {
  TempDir tmp;
  FakeSetupEnv env(tmp.path());
  auto exe = versions_layout(tmp.path(), "1.0.0");
  auto d = NewDecommissionerFor(exe.string());
  std::string staged;
  d.spawn = [&](const std::string& program, const std::vector<std::string>&) -> errs::Status {
    staged = program;
    return errs::fail("fork/exec: resource temporarily unavailable");
  };
  auto st = d.Decommission(ctx::background(), false, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fork/exec: resource temporarily unavailable");
  EXPECT_FALSE(staged.empty());
  EXPECT_FALSE(fs::exists(staged));
}

TEST(Preflight, RefusalCodes) {
  TempDir tmp;
  FakeSetupEnv env(tmp.path());
  auto exe = versions_layout(tmp.path(), "1.0.0");
  std::string setup = (exe.parent_path() / "quav-halyx-setup").string();
  auto bg = ctx::background();

  env.set("FAKE_SETUP_EXIT", "1");
  env.set("FAKE_SETUP_STDERR", "setup: refusing SETUP_DECOMMISSION_UNMANAGED: installation is not managed");
  auto refused = preflightDecommission(bg, setup);
  ASSERT_FALSE(refused);
  const auto* detail = errs::as<DecommissionRefusedError>(refused.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Code, "SETUP_DECOMMISSION_UNMANAGED");
  EXPECT_EQ(refused.error().message(), "decommission refused: SETUP_DECOMMISSION_UNMANAGED");
  // A refused preflight stops the decommission before anything is staged.
  auto d = NewDecommissionerFor(exe.string());
  bool staged = false;
  d.stage = [&](const std::string&) -> errs::Result<std::string> {
    staged = true;
    return std::string("/nonexistent");
  };
  EXPECT_NE(errs::as<DecommissionRefusedError>(d.Decommission(bg, false, {}).error()), nullptr);
  EXPECT_FALSE(staged);

  env.set("FAKE_SETUP_STDERR", "something went wrong");
  EXPECT_EQ(preflightDecommission(bg, setup).error().message(), "exit status 1");

  env.set("FAKE_SETUP_EXIT", "0");
  env.set("FAKE_SETUP_STDERR", "SETUP_DECOMMISSION_NOT_PERMITTED");
  EXPECT_TRUE(preflightDecommission(bg, setup));

  EXPECT_EQ(decommissionRefusalCode("a\tSETUP_DECOMMISSION_PATH_UNSAFE::\nSETUP_DECOMMISSION_X"),
            "SETUP_DECOMMISSION_PATH_UNSAFE");
  EXPECT_EQ(decommissionRefusalCode("xSETUP_DECOMMISSION_X"), "");
}

TEST(Preflight, KilledWhenItOverruns) {
  TempDir tmp;
  FakeSetupEnv env(tmp.path());
  auto exe = versions_layout(tmp.path(), "1.0.0");
  env.set("FAKE_SETUP_SLEEP", "30");
  env.set("FAKE_SETUP_STDERR", "working");
  // The 10 s limit is derived from the caller's context, so a shorter caller
  // deadline shows the same kill without waiting 10 s.
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 300ms);
  ctx::CancelGuard guard(cancel);
  auto start = std::chrono::steady_clock::now();
  auto st = preflightDecommission(c, (exe.parent_path() / "quav-halyx-setup").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(Process, CapturesBoundedStderr) {
  CapturedRun run;
  auto st = run_capturing_stderr(ctx::background(), "/bin/sh", {"-c", "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 3"},
                                 run, 1000);
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.stderr_text, std::string(1000, 'x'));
  auto missing = run_capturing_stderr(ctx::background(), "/nonexistent/setup", {}, run);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/setup: no such file or directory");
  EXPECT_EQ(start_detached("/nonexistent/setup", {}).error().message(),
            "fork/exec /nonexistent/setup: no such file or directory");
}

}  // namespace
}  // namespace halyx::selfupdate
