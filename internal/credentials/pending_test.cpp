#include "internal/credentials/pending.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/credentials/filevault.h"
#include "internal/fileio/fileio.h"
#include "testing/tempdir/tempdir.h"

extern char** environ;

namespace halyx::credentials {
namespace {

using namespace std::chrono_literals;

const Ref kRef = "credential://p1/default";

std::string value_of(Vault& v, const Ref& ref) {
  auto got = v.Resolve(ctx::background(), ref);
  if (!got) return IsNotFound(got.error()) ? "<none>" : got.error().message();
  return got->Value();
}

Secret sealed_secret(std::string v) { return *NewSecret(std::move(v)); }

TEST(PendingChanges, RepairPutsBackWhatNoRecordAcknowledged) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    bool done;  // the record was written and the change ended
    std::string after_repair;
  } cases[] = {
      {"rotation cut short", "old", false, "old"},
      {"first secret cut short", std::nullopt, false, "<none>"},
      {"rotation acknowledged", "old", true, "new"},
      {"first secret acknowledged", std::nullopt, true, "new"},
  };
  auto bg = ctx::background();
  for (const auto& cs : cases) {
    auto vault = NewMemoryVault();
    if (cs.before) ASSERT_TRUE(vault->Store(bg, kRef, sealed_secret(*cs.before)));
    PendingChanges pending(vault);
    ASSERT_TRUE(pending.Begin(bg, kRef, cs.before ? std::optional(sealed_secret(*cs.before)) : std::nullopt));
    ASSERT_TRUE(vault->Store(bg, kRef, sealed_secret("new")));
    if (cs.done) ASSERT_TRUE(pending.Done(bg, kRef));

    PendingChanges at_start(vault);  // as the next run sees the vault
    auto restored = at_start.Repair(bg);
    ASSERT_TRUE(restored) << cs.name;
    EXPECT_EQ(restored->size(), cs.done ? 0u : 1u) << cs.name;
    EXPECT_EQ(value_of(*vault, kRef), cs.after_repair) << cs.name;
    EXPECT_EQ(value_of(*vault, kPendingChangesRef), "<none>") << cs.name;  // nothing left pending
  }
}

TEST(PendingChanges, AChangeOverAnUnfinishedOneKeepsTheOlderValue) {
  auto bg = ctx::background();
  auto vault = NewMemoryVault();
  ASSERT_TRUE(vault->Store(bg, kRef, sealed_secret("acknowledged")));
  PendingChanges pending(vault);
  ASSERT_TRUE(pending.Begin(bg, kRef, sealed_secret("acknowledged")));
  ASSERT_TRUE(vault->Store(bg, kRef, sealed_secret("first try")));
  // Its end failed to be written; a second change follows before a restart.
  ASSERT_TRUE(pending.Begin(bg, kRef, sealed_secret("first try")));
  ASSERT_TRUE(vault->Store(bg, kRef, sealed_secret("second try")));
  ASSERT_TRUE(pending.Repair(bg));
  EXPECT_EQ(value_of(*vault, kRef), "acknowledged");
}

// ---- kill -9 during rotation

constexpr int kProviders = 5;
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// Shared between the test and its child: the last rotation of each provider
// whose record was written, and the last one acknowledged.
struct Progress {
  std::atomic<int64_t> committed[kProviders];
  std::atomic<int64_t> acked[kProviders];
};

Ref provider_ref(int p) { return ProviderRef(fmt::format("p{}", p)); }
std::string rotation_value(int p, int64_t i) { return i == 0 ? "initial" : fmt::format("secret-{}-{}", p, i); }

Progress* map_progress(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, sizeof(Progress)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Progress*>(p);
}

// The child: rotates the providers' secrets one after another as the
// provider routes do (earlier value kept as pending, new secret stored, the
// record written, the pending change ended, the write acknowledged), until
// it is killed. Each acknowledgement is one byte on fd 3.
TEST(PendingChangesChild, RotatesUntilKilled) {
  const char* dir = std::getenv("HALYX_ROTATION_DIR");
  if (!dir) GTEST_SKIP() << "run by PendingChanges.KillDuringRotationLeavesOnlyAcknowledgedSecrets";
  std::string base = dir;
  Progress* progress = map_progress(base + "/progress");
  ASSERT_NE(progress, nullptr);
  auto vault = NewFileVault(base + "/credentials.sealed", base + "/key");
  ASSERT_TRUE(vault) << vault.error().message();
  PendingChanges pending(*vault);
  auto bg = ctx::background();
  for (int64_t round = 1;; ++round) {
    for (int p = 0; p < kProviders; ++p) {
      int64_t i = progress->committed[p].load() + 1;
      Ref ref = provider_ref(p);
      ASSERT_TRUE(pending.Begin(bg, ref, sealed_secret(value_of(**vault, ref))));
      ASSERT_TRUE((*vault)->Store(bg, ref, sealed_secret(rotation_value(p, i))));
      // The record's write, as durable as the database's commit.
      ASSERT_TRUE(fileio::replace_file(base + "/record", fmt::format("{} {}", p, i)));
      progress->committed[p].store(i);
      ASSERT_TRUE(pending.Done(bg, ref));
      progress->acked[p].store(i);
      char one = 'a';
      ASSERT_EQ(::write(3, &one, 1), 1);
    }
  }
}

TEST(PendingChanges, KillDuringRotationLeavesOnlyAcknowledgedSecrets) {
  testing::TempDir tmp("halyx-rotation");
  tmp.write("key", kKey);
  Progress* progress = map_progress(tmp.file("progress"));
  ASSERT_NE(progress, nullptr);
  auto bg = ctx::background();
  {
    auto vault = NewFileVault(tmp.file("credentials.sealed"), tmp.file("key"));
    ASSERT_TRUE(vault);
    for (int p = 0; p < kProviders; ++p) ASSERT_TRUE((*vault)->Store(bg, provider_ref(p), sealed_secret("initial")));
  }
  std::mt19937 rng(20261217);
  for (int round = 0; round < 24; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::string env_dir = "HALYX_ROTATION_DIR=" + tmp.path();
    std::vector<char*> envp;
    // The child runs one named case: the parent's shard of the test run must
    // not leave it with nothing to run.
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("GTEST_")) continue;
      envp.push_back(*e);
    }
    envp.push_back(env_dir.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=PendingChangesChild.RotatesUntilKilled";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Some acknowledged rotations, then a kill at a point of the next ones.
    int want = 3 + static_cast<int>(rng() % 5);
    char buf[64];
    int got = 0;
    auto first = std::chrono::steady_clock::now();
    while (got < want) {
      ssize_t n = ::read(fds[0], buf, 1);
      if (n <= 0) break;
      if (got == 0) first = std::chrono::steady_clock::now();
      got += static_cast<int>(n);
    }
    ASSERT_GE(got, want) << "the child stopped on its own";
    // Not thread ordering: where in the next rotation the kill lands, spread
    // over about one rotation's time.
    auto per_rotation = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first) /
                        (want - 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (per_rotation.count() + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The next start.
    auto vault = NewFileVault(tmp.file("credentials.sealed"), tmp.file("key"));
    ASSERT_TRUE(vault) << vault.error().message();
    PendingChanges pending(*vault);
    ASSERT_TRUE(pending.Repair(bg));
    for (int p = 0; p < kProviders; ++p) {
      int64_t acked = progress->acked[p].load();
      int64_t committed = progress->committed[p].load();
      std::string held = value_of(**vault, provider_ref(p));
      // The last acknowledged secret; or the one whose record was written
      // when the kill came between ending its change and acknowledging it.
      bool ok = held == rotation_value(p, acked) || (committed > acked && held == rotation_value(p, committed));
      EXPECT_TRUE(ok) << "round " << round << ": provider p" << p << " holds " << held << ", acknowledged "
                      << rotation_value(p, acked);
      // What the next child builds on.
      if (held == rotation_value(p, committed)) {
        progress->acked[p].store(committed);
      } else {
        progress->committed[p].store(acked);
      }
    }
  }
}

}  // namespace
}  // namespace halyx::credentials
