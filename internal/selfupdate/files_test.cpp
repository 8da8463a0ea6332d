#include <boost/json/parse.hpp>

#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/testutil_test.h"

namespace halyx::selfupdate {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

TEST(Paths, CleanAndFlatten) {
  struct C {
    std::string in, want;
  };
  for (const auto& c : std::vector<C>{{"", "."},
                                      {"a//b/./c/", "a/b/c"},
                                      {"/../a/../b", "/b"},
                                      {"../../x", "../../x"},
                                      {"a/../..", ".."},
                                      {"/", "/"}})
    EXPECT_EQ(clean_path(c.in), c.want) << c.in;
  for (const auto& c : std::vector<C>{{"./top/quav-halyx", "quav-halyx"},
                                      {"top/", ""},
                                      {"top/sub/", "sub/"},
                                      {"top/._quav-halyx", ""},
                                      {"._x", ""},
                                      {"quav-halyx", "quav-halyx"},
                                      {" top/bin/x ", "bin/x"},
                                      {"top/../../x", "../../x"},
                                      {"", ""}})
    EXPECT_EQ(flattenArchivePath(c.in), c.want) << c.in;
}

TEST(Paths, VersionsDirectory) {
  TempDir tmp;
  auto exe = versions_layout(tmp.path(), "1.2.0", false);
  EXPECT_EQ(runtimeVersionsDir(exe.string()), (tmp.path() / "versions").string());
  fs::create_directories(tmp.path() / "current");
  EXPECT_EQ(runtimeVersionsDir((tmp.path() / "current" / "quav-halyx").string()), (tmp.path() / "versions").string());
  TempDir other;
  fs::create_directories(other.path() / "current");
  EXPECT_EQ(runtimeVersionsDir((other.path() / "current" / "quav-halyx").string()), "");
  write_file(other.path() / "versions", "a file");
  EXPECT_EQ(runtimeVersionsDir((other.path() / "current" / "quav-halyx").string()), "");
  EXPECT_EQ(runtimeVersionsDir((other.path() / "bin" / "quav-halyx").string()), "");
  EXPECT_EQ(runtimeVersionsDir(""), "");
  EXPECT_EQ(setupBinaryName("windows"), "quav-halyx-setup.exe");
  EXPECT_EQ(setupBinaryName("linux"), "quav-halyx-setup");
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Extract, FlattensOneTopDirectory) {
  std::vector<Entry> nested = {{Entry::Dir, "release/", "", 0755},
                               {Entry::File, "release/quav-halyx", "exe", 0755},
                               {Entry::File, "release/._quav-halyx", "apple", 0644},
                               {Entry::File, "release/quav-halyx-setup", "setup", 0},
                               {Entry::Dir, "release/share/", "", 0700},
                               {Entry::File, "release/share/doc.txt", "doc", 0600}};
  std::vector<Entry> flat = {{Entry::File, "quav-halyx", "exe", 0755}, {Entry::File, "quav-halyx-setup", "setup", 0}};
  TempDir tmp;
  ASSERT_TRUE(extractRuntimeArchive(make_archive(nested), (tmp.path() / "a").string()));
  ASSERT_TRUE(extractRuntimeArchive(make_archive(flat), (tmp.path() / "b").string()));
  EXPECT_EQ(tree(tmp.path() / "a"),
            (std::vector<std::string>{"quav-halyx", "quav-halyx-setup", "share/", "share/doc.txt"}));
  EXPECT_EQ(tree(tmp.path() / "b"), (std::vector<std::string>{"quav-halyx", "quav-halyx-setup"}));
  EXPECT_EQ(read_file(tmp.path() / "a" / "quav-halyx"), "exe");
  EXPECT_EQ(mode_of(tmp.path() / "a" / "quav-halyx"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "quav-halyx-setup"), 0644u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "share"), 0755u);
  // A second extraction into the same folder is refused.
  EXPECT_EQ(extractRuntimeArchive(make_archive(flat), (tmp.path() / "b").string()).error().message(),
            "the release is already extracted; remove it to re-apply");
}

std::string truncated_archive() {
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 24));
  }
  std::string whole = make_archive({{Entry::File, "a", noise}});
  return whole.substr(0, whole.size() / 2);
}

TEST(Extract, RefusesBadArchives) {
  struct Case {
    std::string name;
    std::string archive;
    std::string want_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"escape", make_archive({{Entry::File, "top/../../x", "evil"}}), "release archive contains an unsafe path"},
           {"nested escape", make_archive({{Entry::File, "top/a/../../../x", "evil"}}),
            "release archive contains an unsafe path"},
           {"top itself", make_archive({{Entry::Dir, "top/./", ""}}), "release archive contains an unsafe path"},
           {"symlink", make_archive({{Entry::Symlink, "top/link", "/etc/passwd"}}),
            "release archive contains an unsupported entry"},
           {"hardlink", make_archive({{Entry::File, "top/a", "x"}, {Entry::Hardlink, "top/b", "top/a"}}),
            "release archive contains an unsupported entry"},
           {"duplicate", make_archive({{Entry::File, "top/a", "1"}, {Entry::File, "other/a", "2"}}),
            "open "},
           {"plain tar", make_archive({{Entry::File, "a", "x"}}, false), "release archive is unreadable: "},
           {"garbage", "not an archive at all", "release archive is unreadable: "},
           {"truncated", truncated_archive(), "release archive is unreadable: "},
       }) {
    TempDir tmp;
    fs::path target = tmp.path() / "versions" / "9.9.9";
    auto st = extractRuntimeArchive(c.archive, target.string());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << c.name << ": " << st.error().message();
    // Nothing lands outside the target.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      EXPECT_TRUE(e.path().string().starts_with(target.string()) || e.path() == tmp.path() / "versions")
          << c.name << ": " << e.path();
  }
  TempDir tmp;
  auto st = extractRuntimeArchive(make_archive({{Entry::File, "top/a", "1"}, {Entry::File, "x/a", "2"}}),
                                  (tmp.path() / "t").string());
  EXPECT_TRUE(errs::has_errno(st.error(), EEXIST));
}

TEST(UpdateRequest, WriteThenRead) {
  TempDir tmp;
  auto clock = std::make_shared<timex::FakeClock>(*timex::parse_rfc3339("2026-03-01T10:20:30.25Z"));
  fs::path path = tmp.path() / "app-runtime" / "runtime-update-request.json";
  ASSERT_TRUE(writeAppManagedUpdateRequest(" " + path.string() + " ", " 1.4.0+abc ", clock));
  EXPECT_EQ(read_file(path),
            "{\"schemaVersion\":1,\"runtimeVersion\":\"1.4.0+abc\",\"activateAfter\":\"2026-03-01T10:20:31.25Z\"}\n");
  EXPECT_EQ(mode_of(path), 0600u);
  auto req = ReadAppManagedUpdateRequest(path.string());
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->RuntimeVersion, "1.4.0+abc");
  EXPECT_EQ(req->ActivateAfter, clock->now() + 1s);
  // A second write replaces the file; no temporary file stays behind.
  ASSERT_TRUE(writeAppManagedUpdateRequest(path.string(), "1.5.0", clock));
  EXPECT_EQ(ReadAppManagedUpdateRequest(path.string())->RuntimeVersion, "1.5.0");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  struct Bad {
    std::string path, version, want;
  };
  for (const auto& b : std::vector<Bad>{
           {"relative/file.json", "1.0", "app-managed update request path must be absolute"},
           {"", "1.0", "app-managed update request path must be absolute"},
           {path.string(), "..", "app-managed update version is invalid"},
           {path.string(), "a/b", "app-managed update version is invalid"},
           {path.string(), "a\\b", "app-managed update version is invalid"},
           {path.string(), "  ", "app-managed update version is invalid"},
       })
    EXPECT_EQ(writeAppManagedUpdateRequest(b.path, b.version, clock).error().message(), b.want) << b.version;
}

TEST(UpdateRequest, ReaderIsStrict) {
  TempDir tmp;
  fs::path path = tmp.path() / "req.json";
  const std::string good = R"({"schemaVersion":1,"runtimeVersion":"1.0","activateAfter":"2026-03-01T10:20:31Z"})";
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {good + "\n", ""},
           {"  " + good + "  \n\n", ""},
           {R"({"schemaVersion":1,"runtimeVersion":"1.0","activateAfter":"2026-03-01T10:20:31Z","x":1})",
            "read app-managed update request: "},
           {good + good, "app-managed update request has trailing data"},
           {R"({"schemaVersion":2,"runtimeVersion":"1.0","activateAfter":"2026-03-01T10:20:31Z"})",
            "app-managed update request is invalid"},
           {R"({"schemaVersion":1,"runtimeVersion":"1.0"})", "app-managed update request is invalid"},
           {R"({"schemaVersion":1,"runtimeVersion":"../x","activateAfter":"2026-03-01T10:20:31Z"})",
            "app-managed update request is invalid"},
           {"", "read app-managed update request: "},
           {"[1]", "read app-managed update request: "},
       }) {
    write_file(path, c.text);
    auto got = ReadAppManagedUpdateRequest(path.string());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.text << ": " << got.error().message();
    }
  }
  auto missing = ReadAppManagedUpdateRequest((tmp.path() / "none.json").string());
  EXPECT_TRUE(errs::has_errno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace halyx::selfupdate
