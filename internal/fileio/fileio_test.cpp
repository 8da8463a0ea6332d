#include "internal/fileio/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/tempdir/tempdir.h"

namespace halyx::fileio {
namespace {

using halyx::testing::TempDir;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadFile, WholeFileMissingFileAndLimit) {
  TempDir dir;
  std::string big(200'000, 'x');
  big[123'456] = 'y';
  auto got = read_file(dir.write("big", big));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);

  auto missing = read_file(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::has_errno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().message(), "open " + dir.file("none") + ": no such file or directory");

  EXPECT_EQ(*read_file(dir.write("small", "12345"), 5), "12345");
  auto over = read_file(dir.file("small"), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), dir.file("small") + " is larger than 4 bytes");
}

TEST(ReadFile, WithoutFollowingALinkTheLinkIsRefusedAndAPlainFileRead) {
  TempDir dir;
  std::string target = dir.write("target", "secret");
  std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(*read_file(link), "secret");
  auto refused = read_file(link, {.limit = 64, .follow_links = false});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::has_errno(refused.error(), ELOOP)) << refused.error().message();
  EXPECT_EQ(*read_file(target, {.limit = 64, .follow_links = false}), "secret");
  // A link in a folder part of the path is still followed.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("folder").c_str()), 0);
  EXPECT_EQ(*read_file(dir.file("folder/target"), {.follow_links = false}), "secret");
  auto over = read_file(target, {.limit = 5, .follow_links = false});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), target + " is larger than 5 bytes");
}

TEST(WriteAll, WritesEverythingAndNamesTheFileInAFailure) {
  TempDir dir;
  std::string path = dir.file("out");
  std::string data(300'000, 'w');
  data.back() = 'z';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, data, path));
  ASSERT_TRUE(write_all(fd, "", path));
  ::close(fd);
  EXPECT_EQ(*read_file(path), data);

  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto refused = write_all(fd, "x", "out");
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::has_errno(refused.error(), EBADF));
  EXPECT_EQ(refused.error().message(), "write out: bad file descriptor");
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ParentDir, IsLexical) {
  EXPECT_EQ(parent_dir("a/b//c"), "a/b");
  EXPECT_EQ(parent_dir("/c"), "/");
  EXPECT_EQ(parent_dir("//c"), "/");
  EXPECT_EQ(parent_dir("c"), ".");
}

TEST(FindOnSearchPath, FirstExecutableFileAlongThePathWins) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("b/tool").c_str(), 0755), 0);  // a directory is not a program
  dir.write("a/plain", "x");                                  // not executable
  std::string tool = dir.write("a/tool", "");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("c").c_str(), 0755), 0);
  std::string later = dir.write("c/tool", "");
  ASSERT_EQ(::chmod(later.c_str(), 0755), 0);
  std::string path = dir.file("missing") + ":" + dir.file("b") + ":" + dir.file("a") + ":" + dir.file("c");
  EXPECT_EQ(find_on_search_path("tool", path), tool);
  EXPECT_EQ(find_on_search_path("plain", path), std::nullopt);
  EXPECT_EQ(find_on_search_path("", path), std::nullopt);
  EXPECT_EQ(find_on_search_path("tool", ""), std::nullopt);
  EXPECT_TRUE(is_executable_file(later));
  EXPECT_FALSE(is_executable_file(dir.file("b/tool")));
}

TEST(MakeDirs, CreatesMissingParentsWithTheModeAndKeepsExistingOnes) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("kept").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("kept").c_str(), 0755), 0);
  ASSERT_TRUE(make_dirs(dir.file("kept/a//b/"), 0700));
  EXPECT_EQ(mode_of(dir.file("kept")), 0755u);
  EXPECT_EQ(mode_of(dir.file("kept/a")), 0700u);
  EXPECT_EQ(mode_of(dir.file("kept/a/b")), 0700u);
  EXPECT_TRUE(make_dirs(dir.file("kept/a/b"), 0700));

  std::string file = dir.write("file", "x");
  for (const std::string& path : {file, file + "/below"}) {
    auto st = make_dirs(path, 0700);
    ASSERT_FALSE(st) << path;
    EXPECT_TRUE(errs::has_errno(st.error(), ENOTDIR)) << path;
    EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
  }
}

TEST(ReplaceFile, WritesWithTheModeAndReplacesWhole) {
  TempDir dir;
  std::string path = dir.file("settings.json");
  ASSERT_TRUE(replace_file(path, "first", {.mode = 0640}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(replace_file(path, "second"));
  EXPECT_EQ(*read_file(path), "second");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFile, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("config.yaml");
  ASSERT_TRUE(replace_file(path, "old"));
  struct Case {
    std::string_view step;
    ReplaceHooks hooks;
    std::string_view message;
  };
  const Case cases[] = {
      {"sync", {.sync = [](int) -> errs::Status { return errs::fail("sync: input/output error"); }},
       "sync: input/output error"},
      {"rename",
       {.rename = [](const std::string&, const std::string&) -> errs::Status { return errs::fail("rename refused"); }},
       "rename refused"},
  };
  for (const auto& c : cases) {
    auto st = replace_file(path, "new", {.temp_prefix = ".cfg-", .hooks = c.hooks});
    ASSERT_FALSE(st) << c.step;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(failed_step(st.error()), c.step);
    EXPECT_EQ(*read_file(path), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.yaml"}) << c.step;
  }

  auto no_folder = replace_file(dir.file("missing/x"), "data");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(failed_step(no_folder.error()), "create");
  EXPECT_TRUE(errs::has_errno(no_folder.error(), ENOENT));
  EXPECT_EQ(failed_step(errs::New("other")), "");
  EXPECT_EQ(describe_failure(no_folder.error(), {.create = "create temporary config"}).message(),
            "create temporary config: open " + dir.file("missing/.x.tmp-XXXXXX") + ": no such file or directory");
}

}  // namespace
}  // namespace halyx::fileio
