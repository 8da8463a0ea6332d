// The sidecar bootstrap over a real SQLite store and a temporary runtime
// folder with a fake shipped sidecar, and the sidecar's key in a memory vault.
#include "internal/foundationmodels/foundationmodels.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "internal/runtimes/install_state.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::foundationmodels {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  halyx::testing::TempDir dir{"halyx-afm"};
  std::shared_ptr<store::SQLiteStore> st;
  std::vector<std::string> calls;
  timex::Time now = *timex::parse_rfc3339("2026-01-02T03:04:05Z");
  int copies = 0;

  Fixture() {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
    EXPECT_TRUE(opened);
    st = std::make_shared<store::SQLiteStore>(std::move(*opened));
    fs::create_directories(dir.file("app"));
    ship("sidecar v1");
  }

  void ship(std::string_view content, mode_t mode = 0755) {
    dir.write("app/quav-halyx-afm", content);
    ::chmod(dir.file("app/quav-halyx-afm").c_str(), mode);
  }

  std::string installed(std::string_view version = "bundled-1.2.3-abc") const {
    return dir.file("runtimes/foundationmodels/" + std::string(version) + "/quav-halyx-afm");
  }

  BootstrapDeps deps() {
    BootstrapDeps d;
    d.Store = st;
    d.RuntimeDir = dir.file("runtimes");
    d.AppVersion = "1.2.3+abc";
    d.HostEligible = [] { return true; };
    d.SelfPath = [this]() -> errs::Result<std::string> { return dir.file("app/quav-halyx"); };
    d.StartService = [this](const ctx::Context&, const domain::Service& s, int64_t port) -> errs::Status {
      calls.push_back("start " + s.ID + " " + std::to_string(port));
      return {};
    };
    d.SyncModels = [this](const ctx::Context&, const domain::Service& s) -> errs::Status {
      calls.push_back("sync " + s.ID);
      return {};
    };
    d.Now = [this] { return now; };
    d.copyFile = [this](const std::string& from, const std::string& to) {
      ++copies;
      return copyExecutable(from, to);
    };
    return d;
  }

  std::optional<domain::Service> service() {
    auto s = st->FindService(ctx::background(), "foundationmodels");
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  }
};

TEST(BootstrapTest, InstallsStartsAndSyncsOnceThenOnlyReinstallsChangedContent) {
  Fixture f;
  ASSERT_TRUE(Bootstrap(ctx::background(), f.deps()));
  EXPECT_EQ(halyx::testing::read_file(f.installed()), "sidecar v1");
  struct ::stat st {};
  ASSERT_EQ(::stat(f.installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"start foundationmodels 39493", "sync foundationmodels"}));
  auto s = f.service();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->BaseURL, "http://127.0.0.1:39493");
  EXPECT_EQ(s->Metadata.at("foundationModelsBootstrapComplete"), true);
  auto state = runtimes::RuntimeInstallStateFromMetadata(s->Metadata);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Strategy, "managed");
  EXPECT_EQ(state->RuntimeVersion, "bundled-1.2.3-abc");
  EXPECT_EQ(state->ExecutablePath, "quav-halyx-afm");
  EXPECT_EQ(state->LastAction, "install");
  EXPECT_EQ(state->UpdatedAt, "2026-01-02T03:04:05Z");
  for (const auto& e : fs::directory_iterator(fs::path(f.installed()).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".afm-install-")) << e.path();
  }

  // A current copy and a set flag: nothing is copied, written or started.
  auto before = f.service();
  f.calls.clear();
  f.now = *timex::parse_rfc3339("2026-02-02T00:00:00Z");
  ASSERT_TRUE(Bootstrap(ctx::background(), f.deps()));
  EXPECT_EQ(f.copies, 1);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(*f.service(), *before);

  // New content of the same version is installed again and the time moves.
  f.ship("sidecar v1, rebuilt");
  ASSERT_TRUE(Bootstrap(ctx::background(), f.deps()));
  EXPECT_EQ(f.copies, 2);
  EXPECT_EQ(halyx::testing::read_file(f.installed()), "sidecar v1, rebuilt");
  EXPECT_EQ(runtimes::RuntimeInstallStateFromMetadata(f.service()->Metadata)->UpdatedAt, "2026-02-02T00:00:00Z");
  EXPECT_TRUE(f.calls.empty());
}

TEST(BootstrapTest, DoesNothingWithoutAnEligibleHostOrAUsableShippedCopy) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, BootstrapDeps&)> setup;
  } cases[] = {
      {"host not eligible", [](Fixture&, BootstrapDeps& d) { d.HostEligible = [] { return false; }; }},
      {"no host test", [](Fixture&, BootstrapDeps& d) { d.HostEligible = nullptr; }},
      {"no shipped copy", [](Fixture& f, BootstrapDeps&) { fs::remove(f.dir.file("app/quav-halyx-afm")); }},
      {"not executable", [](Fixture& f, BootstrapDeps&) { f.ship("sidecar", 0644); }},
      {"empty", [](Fixture& f, BootstrapDeps&) { f.ship(""); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    BootstrapDeps d = f.deps();
    tc.setup(f, d);
    ASSERT_TRUE(Bootstrap(ctx::background(), d));
    EXPECT_FALSE(f.service());
    EXPECT_EQ(f.copies, 0);
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(BootstrapTest, DisabledServiceIsInstalledButNeverStarted) {
  Fixture f;
  domain::Service s;
  s.ID = "foundationmodels";
  s.Kind = "foundationmodels";
  s.Enabled = false;
  ASSERT_TRUE(f.st->PutService(ctx::background(), s));
  ASSERT_TRUE(Bootstrap(ctx::background(), f.deps()));
  EXPECT_EQ(f.copies, 1);
  EXPECT_TRUE(f.calls.empty());
  auto stored = f.service();
  EXPECT_FALSE(stored->Enabled);
  EXPECT_FALSE(stored->Metadata.contains("foundationModelsBootstrapComplete"));
}

TEST(BootstrapTest, FailuresNameTheirStepAndLeaveTheFlagUnset) {
  struct Case {
    std::string name;
    std::function<void(BootstrapDeps&)> setup;
    std::string want;
  } cases[] = {
      {"no store", [](BootstrapDeps& d) { d.Store = nullptr; }, "foundationmodels bootstrap requires a service store"},
      {"no self path", [](BootstrapDeps& d) { d.SelfPath = nullptr; },
       "foundationmodels bootstrap requires the running executable path"},
      {"self path fails",
       [](BootstrapDeps& d) { d.SelfPath = [] { return errs::Result<std::string>(errs::fail("no proc")); }; },
       "resolve running executable: no proc"},
      {"copy fails",
       [](BootstrapDeps& d) {
         d.copyFile = [](const std::string&, const std::string&) { return errs::Status(errs::fail("disk full")); };
       },
       "install bundled foundationmodels sidecar: disk full"},
      {"start fails",
       [](BootstrapDeps& d) {
         d.StartService = [](const ctx::Context&, const domain::Service&, int64_t) {
           return errs::Status(errs::fail("refused"));
         };
       },
       "start foundationmodels sidecar: refused"},
      {"sync fails",
       [](BootstrapDeps& d) {
         d.SyncModels = [](const ctx::Context&, const domain::Service&) { return errs::Status(errs::fail("no key")); };
       },
       "sync foundationmodels models: no key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    BootstrapDeps d = f.deps();
    tc.setup(d);
    auto st = Bootstrap(ctx::background(), d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.want);
    auto stored = f.service();
    EXPECT_FALSE(stored && stored->Metadata.contains("foundationModelsBootstrapComplete"));
  }
}

TEST(BootstrapTest, RefusesACatalogueEntryWithAnotherExecutable) {
  Fixture f;
  auto saved = catalogEntry;
  catalogEntry = [](std::string_view id) {
    auto e = runtimes::Find(id);
    if (e) e->Executable = "other-afm";
    return e;
  };
  auto st = Bootstrap(ctx::background(), f.deps());
  catalogEntry = saved;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "foundationmodels runtime descriptor is missing from the catalog");
}

TEST(BootstrapTest, StorageVersionKeepsOnlySafeCharacters) {
  EXPECT_EQ(bundledStorageVersion("1.2.3+abc"), "bundled-1.2.3-abc");
  EXPECT_EQ(bundledStorageVersion("  "), "bundled-unknown");
  EXPECT_EQ(bundledStorageVersion(""), "bundled-unknown");
  EXPECT_EQ(bundledStorageVersion(" 1.0 beta/2 "), "bundled-1.0-beta-2");
}

// A vault whose reads fail for another reason than a missing key.
class BrokenVault : public credentials::Vault {
 public:
  errs::Result<credentials::Secret> Resolve(const ctx::Context&, const credentials::Ref&) override {
    return errs::fail(credentials::ErrAccessDenied);
  }
  errs::Status Store(const ctx::Context&, const credentials::Ref&, const credentials::Secret&) override {
    ++stores;
    return {};
  }
  errs::Status Delete(const ctx::Context&, const credentials::Ref&) override { return {}; }
  int stores = 0;
};

TEST(SecretsTest, KeyIsCreatedOnceOnlyWhenMissing) {
  auto vault = credentials::NewMemoryVault();
  auto missing = ResolveAPIKey(ctx::background(), vault.get());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(credentials::IsNotFound(missing.error()));

  auto first = EnsureSecrets(ctx::background(), vault.get());
  ASSERT_TRUE(first);
  const std::string key = first->APIKey.Value();
  EXPECT_EQ(key.size(), 68u);
  EXPECT_TRUE(key.starts_with("hxa-"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(EnsureSecrets(ctx::background(), vault.get())->APIKey.Value(), key);
  EXPECT_EQ(ResolveAPIKey(ctx::background(), vault.get())->Value(), key);
  EXPECT_EQ(*Manager(vault).PrepareStart(39493), key);

  BrokenVault broken;
  auto refused = EnsureSecrets(ctx::background(), &broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "resolve foundationmodels secret credential://service:foundationmodels/api-key: "
            "credential store denied access");
  EXPECT_EQ(broken.stores, 0);

  EXPECT_EQ(EnsureSecrets(ctx::background(), nullptr).error().message(),
            "foundationmodels secrets require a credential vault");
  EXPECT_EQ(ResolveAPIKey(ctx::background(), nullptr).error().message(),
            "foundationmodels secrets require a credential vault");
}

TEST(SecretsTest, RandomSourceFailureCreatesNoKey) {
  auto vault = credentials::NewMemoryVault();
  auto saved = secureRandom;
  secureRandom = [](unsigned char*, size_t) { return false; };
  auto r = EnsureSecrets(ctx::background(), vault.get());
  secureRandom = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "generate foundationmodels secret: random source failed");
  EXPECT_FALSE(ResolveAPIKey(ctx::background(), vault.get()));
}

}  // namespace
}  // namespace halyx::foundationmodels
