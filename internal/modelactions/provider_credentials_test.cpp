// The start-up repair of the managed CLI proxy's credential reference, over a
// real SQLite store.
#include <functional>

#include <gtest/gtest.h>

#include "internal/modelactions/executor.h"
#include "internal/modelactions/runner.h"
#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

domain::Service cliproxy_service(const std::string& id, const std::string& base, bool managed = true) {
  domain::Service s;
  s.ID = id;
  s.Name = "CLI Proxy API";
  s.Kind = domain::ProviderKindCLIProxy;
  s.BaseURL = base;
  s.Managed = managed;
  s.Enabled = true;
  return s;
}

// The record the executor would build, with its reference lost.
domain::Provider without_reference(const domain::Service& s) {
  domain::Provider p = localProviderForService(s);
  p.CredentialRef.clear();
  return p;
}

TEST(ProviderCredentialReconcileTest, RestoresOnlyManagedLoopbackIPRecords) {
  halyx::testing::TempDir dir("halyx-credref");
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  store::SQLiteStore st(std::move(*opened));
  const auto c = ctx::background();

  struct Case {
    std::string name;
    domain::Service service;
    bool stored_service = true;
    std::function<void(domain::Provider&)> edit;
    bool repaired = false;
  };
  auto keep = [](domain::Provider&) {};
  std::vector<Case> cases = {
      {"loopback v4", cliproxy_service("cliproxy", "http://127.0.0.1:39490"), true, keep, true},
      {"loopback v6", cliproxy_service("cliproxy", "http://[::1]:39490"), true, keep, true},
      {"host name", cliproxy_service("cliproxy", "http://localhost:39490"), true, keep, false},
      {"https", cliproxy_service("cliproxy", "https://127.0.0.1:39490"), true, keep, false},
      {"query", cliproxy_service("cliproxy", "http://127.0.0.1:39490"), true,
       [](domain::Provider& p) { p.BaseURL += "?x=1"; }, false},
      {"user info", cliproxy_service("cliproxy", "http://u:p@127.0.0.1:39490"), true, keep, false},
      {"not loopback", cliproxy_service("cliproxy", "http://10.0.0.2:39490"), true, keep, false},
      {"unmanaged service", cliproxy_service("cliproxy", "http://127.0.0.1:39490", false), true, keep, false},
      {"missing service", cliproxy_service("cliproxy-gone", "http://127.0.0.1:39490"), false, keep, false},
      {"not the managed record", cliproxy_service("cliproxy", "http://127.0.0.1:39490"), true,
       [](domain::Provider& p) { p.Metadata.erase("managedBy"); }, false},
      {"another base", cliproxy_service("cliproxy", "http://127.0.0.1:39490"), true,
       [](domain::Provider& p) { p.BaseURL = "http://127.0.0.2:39490/v1"; }, false},
      {"not in the catalogue", cliproxy_service("proxy-2", "http://127.0.0.1:39490"), true, keep, false},
      {"has a reference", cliproxy_service("cliproxy", "http://127.0.0.1:39490"), true,
       [](domain::Provider& p) { p.CredentialRef = "credential://provider/cliproxy/api-key"; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.stored_service) {
      ASSERT_TRUE(st.PutService(c, tc.service));
    }
    domain::Provider before = without_reference(tc.service);
    tc.edit(before);
    ASSERT_TRUE(st.PutProvider(c, before));
    auto stored = st.FindProvider(c, before.ID);
    ASSERT_TRUE(stored && *stored);

    ASSERT_TRUE(ReconcileManagedProviderCredentials(c, st));
    auto after = st.FindProvider(c, before.ID);
    ASSERT_TRUE(after && *after);
    domain::Provider want = **stored;
    if (tc.repaired) want.CredentialRef = "credential://service:cliproxy/api-key";
    EXPECT_EQ(**after, want);
    // A second run changes nothing.
    ASSERT_TRUE(ReconcileManagedProviderCredentials(c, st));
    EXPECT_EQ(**st.FindProvider(c, before.ID), want);

    ASSERT_TRUE(st.DeleteProvider(c, before.ID));
  }
}

TEST(ProviderCredentialReconcileTest, LeavesOtherKindsAlone) {
  halyx::testing::TempDir dir("halyx-credref");
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), dir.file("state.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  store::SQLiteStore st(std::move(*opened));
  const auto c = ctx::background();
  domain::Service fm;
  fm.ID = "foundationmodels";
  fm.Kind = domain::ProviderKindFoundationModels;
  fm.Managed = true;
  ASSERT_TRUE(st.PutService(c, fm));
  domain::Provider p = localProviderForService(fm);
  p.CredentialRef.clear();
  ASSERT_TRUE(st.PutProvider(c, p));
  ASSERT_TRUE(ReconcileManagedProviderCredentials(c, st));
  EXPECT_EQ((*st.FindProvider(c, "foundationmodels"))->CredentialRef, "");
}

}  // namespace
}  // namespace halyx::modelactions
