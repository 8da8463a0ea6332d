#include "internal/runtimes/managed_inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/runtimes/managed_versions.h"
#include "internal/runtimes/testutil_test.h"

namespace halyx::runtimes {
namespace {

namespace fs = std::filesystem;

class ManagedInventoryTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  std::string root = tmp.path() + "/runtimes";

  void version(const std::string& id, const std::string& name) { fs::create_directories(root + "/" + id + "/" + name); }
  void versionWithMetadata(const std::string& id, const std::string& name, const std::string& release,
                           const std::string& backend) {
    version(id, name);
    std::string extra;
    if (!release.empty()) extra += fmt::format(R"("releaseVersion":"{}",)", release);
    if (!backend.empty()) extra += fmt::format(R"("backend":"{}",)", backend);
    testutil::write_file(
        fmt::format("{}/{}/{}/.quav-halyx-runtime.json", root, id, name),
        fmt::format(R"({{"serviceId":"{}","strategy":"managed","executable":"x","runtimeVersion":"{}",{})"
                    R"("executablePath":"bin/x","lastAction":"install","promotedAt":"2026-01-02T03:04:05Z"}})"
                    "\n",
                    id, name, extra));
  }
};

const ManagedRuntimeInventoryError* inventoryDetail(const errs::Error& err) {
  return errs::as<ManagedRuntimeInventoryError>(err);
}

TEST_F(ManagedInventoryTest, RowsAreSortedByBytesAndFilledFromReadableMetadata) {
  versionWithMetadata("ollama", "0.9.0", "", "");
  versionWithMetadata("ollama", "0.10.0", "v0.10.0", "cpu");
  version("ollama", "0.8.0");  // no metadata file
  // A metadata file naming another version is not this version's.
  versionWithMetadata("ollama", "0.7.0", "", "");
  testutil::write_file(root + "/ollama/0.7.0/.quav-halyx-runtime.json",
                       R"({"serviceId":"ollama","runtimeVersion":"0.6.0","promotedAt":"2026-01-02T03:04:05Z"})");
  testutil::write_file(root + "/ollama/notes.txt", "a file, not a version");
  version("llamacpp", "b100");  // another runtime is not listed here

  auto rows = ListManagedRuntimeVersionsForRuntime(" " + root + "/ ", " ollama ");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<ManagedRuntimeVersion> want = {
      {"ollama", "0.10.0", "v0.10.0", "cpu", false},
      {"ollama", "0.7.0", "", "", false},
      {"ollama", "0.8.0", "", "", false},
      {"ollama", "0.9.0", "0.9.0", "", false},
  };
  EXPECT_EQ(*rows, want);

  auto all = ListManagedRuntimeVersions(root);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->front().RuntimeID, "llamacpp");
}

TEST_F(ManagedInventoryTest, MissingDirectoriesListNothing) {
  auto none = ListManagedRuntimeVersionsForRuntime(root, "ollama");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A missing runtime directory answers before the id is looked at.
  EXPECT_TRUE(ListManagedRuntimeVersionsForRuntime(root, "nope").has_value());
  fs::create_directories(root);
  auto empty = ListManagedRuntimeVersionsForRuntime(root, "ollama");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(ListManagedRuntimeVersions(root)->empty());
}

TEST_F(ManagedInventoryTest, RefusedDirectoriesAndIds) {
  std::string elsewhere = tmp.path() + "/elsewhere";
  fs::create_directories(elsewhere + "/0.1.0");
  fs::create_directories(root);
  fs::create_symlink(elsewhere, tmp.path() + "/linked-root");
  testutil::write_file(tmp.path() + "/plain-file", "x");

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string dir;
    std::string id;
    std::string field;
    std::string message;
  };
  std::vector<Case> cases = {
      {"blank dir", [] {}, "  ", "ollama", "runtimeDir", "must be set"},
      {"symlinked dir", [] {}, tmp.path() + "/linked-root", "ollama", "runtimeDir", "must be a real directory"},
      {"file as dir", [] {}, tmp.path() + "/plain-file", "ollama", "runtimeDir", "must be a real directory"},
      {"blank id", [] {}, root, " ", "runtimeId", "must be set"},
      {"unknown id", [] {}, root, "nope", "runtimeId", "must reference a cataloged managed runtime"},
      {"unmanaged id", [] {}, root, "cluster", "runtimeId", "must reference a cataloged managed runtime"},
      {"id with other case", [] {}, root, "Ollama", "runtimeId", "must reference a cataloged managed runtime"},
      {"symlinked runtime",
       [&] { fs::create_symlink(elsewhere, root + "/llamacpp"); },
       root,
       "llamacpp",
       "runtimeId",
       "must be a real runtime directory"},
      {"symlinked version",
       [&] {
         version("ollama", "0.1.0");
         fs::create_symlink(elsewhere + "/0.1.0", root + "/ollama/0.2.0");
       },
       root,
       "ollama",
       "runtimeVersion",
       "must be a real directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup();
    auto got = ListManagedRuntimeVersionsForRuntime(tc.dir, tc.id);
    ASSERT_FALSE(got.has_value());
    auto* detail = inventoryDetail(got.error());
    ASSERT_NE(detail, nullptr) << got.error().message();
    EXPECT_EQ(detail->Field, tc.field);
    EXPECT_EQ(detail->Message, tc.message);
  }
  EXPECT_EQ(ListManagedRuntimeVersionsForRuntime(" ", "ollama").error().message(),
            "managed runtime inventory runtimeDir: must be set");
  // One damaged runtime fails the listing of all of them; the link's target
  // is never entered.
  auto all = ListManagedRuntimeVersions(root);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "managed runtime inventory runtimeVersion: must be a real directory");
  EXPECT_TRUE(fs::exists(elsewhere + "/0.1.0"));
}

TEST(ManagedInventoryActiveState, MarksOnlyTheManagedInstallsVersion) {
  std::vector<ManagedRuntimeVersion> rows = {{"ollama", "0.1.0", "", "", true}, {"ollama", "0.2.0", "", "", false}};
  auto service = [](std::string id, std::string strategy, std::string version) {
    domain::Service s;
    s.ID = std::move(id);
    s.Metadata["runtimeInstall"] =
        boost::json::object{{"strategy", strategy}, {"executable", "ollama"}, {"runtimeVersion", version}};
    return s;
  };
  struct Case {
    std::string name;
    domain::Service service;
    std::vector<bool> active;
  };
  std::vector<Case> cases = {
      {"managed version", service("ollama", "managed", "0.2.0"), {false, true}},
      {"other service", service("llamacpp", "managed", "0.2.0"), {false, false}},
      {"path install", service("ollama", "path", "0.2.0"), {true, false}},
      {"no version", service("ollama", "managed", ""), {true, false}},
      {"no install", domain::Service{}, {true, false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ManagedRuntimeVersionsWithActiveState(rows, tc.service);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Active, tc.active[0]);
    EXPECT_EQ(got[1].Active, tc.active[1]);
  }
  EXPECT_TRUE(rows[0].Active);  // the input is a copy
}

TEST_F(ManagedInventoryTest, RemovalCountsVersionsAndNeverDeletesThroughALinkedRoot) {
  version("ollama", "0.1.0");
  version("ollama", "0.2.0");
  version("ollama", "0.3.0");
  testutil::write_file(root + "/ollama/notes.txt", "x");
  std::string outside = tmp.path() + "/outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, root + "/ollama/linked");

  // The same tree reached through a linked runtime directory is refused and
  // left whole.
  fs::create_symlink(root, tmp.path() + "/linked-root");
  struct Case {
    std::string dir;
    std::string message;
  };
  std::vector<Case> refused = {
      {tmp.path() + "/linked-root", "managed runtime uninstall runtimeDir: could not inspect runtime directory"},
      {"  ", "managed runtime uninstall runtimeDir: could not inspect runtime directory"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.dir);
    auto got = RemoveManagedRuntimeVersions(tc.dir, "ollama");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().substr(0, tc.message.size()), tc.message);
  }
  EXPECT_TRUE(fs::exists(root + "/ollama/0.1.0"));

  EXPECT_EQ(*RemoveManagedRuntimeVersions(tmp.path() + "/missing", "ollama"), 0);
  auto removed = RemoveManagedRuntimeVersions(root, "ollama");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, 3);
  EXPECT_FALSE(fs::exists(root + "/ollama"));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ManagedInventoryTest, ActiveEngineVersionsPerKind) {
  versionWithMetadata("ollama", "0.5.0", "v0.5.0", "");
  version("llamacpp", "b100");  // no metadata: the directory's name stands
  version("cliproxy", "6.1.0");
  auto managed = [](std::string id, std::string version) {
    domain::Service s;
    s.ID = std::move(id);
    s.Metadata["runtimeInstall"] =
        boost::json::object{{"strategy", "managed"}, {"executable", "x"}, {"runtimeVersion", version}};
    return s;
  };
  FindServiceFunc find = [&](const ctx::Context&, std::string_view id) -> errs::Result<std::optional<domain::Service>> {
    if (id == "ollama") return std::optional(managed("ollama", "0.5.0"));
    if (id == "llamacpp") return std::optional(managed("llamacpp", "b100"));
    if (id == "cliproxy") return errs::fail("store is closed");  // skipped
    return std::optional<domain::Service>();
  };
  auto got = ActiveEngineVersions(ctx::background(), root, find);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"llamacpp", "b100"}, {"ollama", "v0.5.0"}}));
  EXPECT_FALSE(ActiveEngineVersions(ctx::background(), root, nullptr).has_value());
  EXPECT_FALSE(ActiveEngineVersions(ctx::background(), tmp.path() + "/missing", find).has_value());
}

}  // namespace
}  // namespace halyx::runtimes
