#include "internal/runtimerelease/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/runtimerelease/testkeys_test.h"
#include "testing/releasearchive/releasearchive.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::runtimerelease {
namespace {

namespace fs = std::filesystem;
using testing_support::TarBuilder;
using testing_support::TarEntry;
using testing_support::ZipBuilder;
using testing_support::ZipEntry;
using testkeys::fieldOf;

ReleaseArtifact artifactFor(std::string format, std::string exe = "bin/llama-server") {
  ReleaseArtifact a;
  a.OS = "linux";
  a.Arch = "amd64";
  a.ArchiveFormat = std::move(format);
  a.ExecutablePath = std::move(exe);
  return a;
}

errs::Result<ReleaseArchivePlan> plan(const std::string& bytes, const ReleaseArtifact& a) {
  BytesReader r(bytes);
  return PlanReleaseArchive(r, a);
}

std::string planTar(TarBuilder b, std::string exe = "bin/tool") {
  auto p = plan(testing_support::gzipBytes(b.bytes()), artifactFor("tar.gz", std::move(exe)));
  return p ? "ok" : fieldOf<ReleaseArchiveError>(p.error());
}

TEST(ReleaseArchivePlan, RefusesHostileTarEntries) {
  auto base = [] { return TarBuilder().file("bin/tool", "x", 0755); };
  struct Case {
    TarBuilder archive;
    std::string want;
  };
  std::vector<Case> cases = {
      {base(), "ok"},
      {TarBuilder().dir("./").file("bin/tool", "x"), "entries.name|must name a file or directory"},
      {base().file("./bin/tool", "y"), "entries|duplicate path bin/tool"},
      {base().symlink("lib/x", "../tool"), "entries.linkTarget|must not contain parent traversal"},
      {base().symlink("lib/x", "/etc/passwd"), "entries.linkTarget|must be relative"},
      {base().symlink("lib/x", "missing"), "entries.linkTarget|must reference another archive entry"},
      {base().file("lib", "f").file("lib/x", "y"), "entries|file path lib cannot contain child entries"},
      {base().file("lib/x", "y").file("lib", "f"), "entries|file path lib cannot contain child entries"},
      {base().symlink("bin/link", "tool").file("bin/link/x", ""), "entries|file path bin/link cannot contain child entries"},
      {base().dir("lib").file("lib/x", "y"), "ok"},
      {base().file("lib/x", "y").dir("lib"), "ok"},
      {TarBuilder().dir("bin/tool"), "executablePath|must point to a regular file inside the archive"},
      {TarBuilder().file("bin/x", "").symlink("bin/tool", "x"), "executablePath|must point to a regular file inside the archive"},
      {TarBuilder(), "executablePath|was not found in archive"},
      {base().add(TarEntry{"bin/hard", '1', "", 0644, "bin/tool"}), "entries.type|must be a regular file, directory, or safe symlink"},
      {base().add(TarEntry{"bin/fifo", '6'}), "entries.type|must be a regular file, directory, or safe symlink"},
      {base().add(TarEntry{"dev/sda", '4'}), "entries.type|must be a regular file, directory, or safe symlink"},
      {base().add(TarEntry{"bin/contig", '7', "data"}), "entries.type|must be a regular file, directory, or safe symlink"},
      {base().add(TarEntry{"bin/sparse", 'S', ""}), "entries.type|must be a regular file, directory, or safe symlink"},
      {base().add(TarEntry{"", 'g', "global"}), "entries.type|must be a regular file, directory, or safe symlink"},
      {base().add(TarEntry{"short", '0', "data", 0644, "", {{"GNU.sparse.major", "1"}}}),
       "entries.type|must be a regular file, directory, or safe symlink"},
      {base().add(TarEntry{"x\\y", '0'}), "entries.name|must use slash-separated archive paths"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(planTar(cases[i].archive), cases[i].want) << "case " << i;

  // A pax record's path replaces the header's name; a long name goes through.
  std::string long_dir(150, 'd');
  EXPECT_EQ(planTar(TarBuilder().add(TarEntry{"ignored", '0', "#!", 0755, "", {{"path", long_dir + "/tool"}}}),
                    long_dir + "/tool"),
            "ok");
}

TEST(ReleaseArchivePlan, FormatsAndEntries) {
  for (std::string format : {"tar.gz", "tar.zst", "zip"}) {
    auto p = plan(testing_support::sampleReleaseArchive(format, "bin/llama-server"), artifactFor(format));
    ASSERT_TRUE(p.has_value()) << format << ": " << p.error().message();
    EXPECT_EQ(p->Executable.Path, "bin/llama-server");
    EXPECT_TRUE(p->Executable.Executable) << format;
  }
  auto tar = plan(testing_support::sampleReleaseArchive("tar.gz", "bin/llama-server"), artifactFor("tar.gz"));
  std::vector<ReleaseArchiveEntry> want = {
      {"lib", 0, true, false, false, ""},
      {"lib/libx.so.1", 7, false, false, false, ""},
      {"lib/libx.so", 0, false, false, true, "libx.so.1"},
      {"bin/llama-server", 18, false, true, false, ""},
      {"README", 7, false, false, false, ""},
  };
  EXPECT_EQ(tar->Entries, want);

  for (std::string format : {"TAR.GZ", " zip", "tgz"}) {
    EXPECT_EQ(fieldOf<ReleaseArchiveError>(plan("", artifactFor(format)).error()),
              "archiveFormat|must be tar.gz, tar.zst, or zip");
  }
  auto not_gzip = plan("plain text", artifactFor("tar.gz"));
  EXPECT_EQ(not_gzip.error().message(), "open runtime release archive gzip stream: gzip: invalid header");
  std::string gz = testing_support::gzipBytes(TarBuilder().file("bin/llama-server", std::string(4096, 'x'), 0755).bytes());
  auto cut = plan(gz.substr(0, gz.size() / 2), artifactFor("tar.gz"));
  EXPECT_EQ(cut.error().message(), "read runtime release tar archive: unexpected EOF");

  // Zip: symlinks and special files are refused; a "dir/" without mode bits is a directory.
  auto zipPlan = [](ZipBuilder b, std::string exe = "bin/llama-server") {
    auto p = plan(b.bytes(), artifactFor("zip", std::move(exe)));
    return p ? "ok" : fieldOf<ReleaseArchiveError>(p.error());
  };
  ZipEntry link{"bin/link", "llama-server", 0120777};
  ZipEntry fifo{"bin/fifo", "", 0010644};
  ZipEntry fat_dir{"bin/", "", 0, false, false};
  ZipEntry fat_exe{"bin/llama-server", "x", 0, false};
  EXPECT_EQ(zipPlan(ZipBuilder().file("bin/llama-server", "x").add(link)), "entries.type|must not be a symbolic link");
  EXPECT_EQ(zipPlan(ZipBuilder().file("bin/llama-server", "x").add(fifo)), "entries.type|must be a regular file or directory");
  auto fat = plan(ZipBuilder().add(fat_dir).add(fat_exe).bytes(), artifactFor("zip"));
  ASSERT_TRUE(fat.has_value()) << fat.error().message();
  EXPECT_TRUE(fat->Entries[0].Directory);
  EXPECT_FALSE(fat->Executable.Executable);
  EXPECT_EQ(plan("PK not a zip", artifactFor("zip")).error().message(),
            "open runtime release zip archive: zip: not a valid zip file");
}

TEST(ReleaseArchivePlan, FindsTheExecutableWithTheFewestSegments) {
  auto find = [](TarBuilder b, std::string os, std::string name = "ollama") {
    std::string bytes = testing_support::gzipBytes(b.bytes());
    BytesReader r(bytes);
    runtimecatalog::Descriptor d;
    d.Executable = std::move(name);
    auto path = FindReleaseArchiveExecutablePath(r, "tar.gz", d, os);
    return path ? *path : fieldOf<ReleaseArchiveError>(path.error());
  };
  EXPECT_EQ(find(TarBuilder().file("lib/x/ollama", "").file("bin/ollama", ""), "linux"), "bin/ollama");
  EXPECT_EQ(find(TarBuilder().file("a/ollama", "").file("b/ollama", ""), "linux"),
            "executablePath|matched multiple files in archive");
  EXPECT_EQ(find(TarBuilder().dir("ollama").file("bin/x", "").symlink("bin/ollama", "x"), "linux"),
            "executablePath|was not found in archive");
  EXPECT_EQ(find(TarBuilder().file("build/bin/llama-server.exe", ""), "windows", "llama-server"),
            "build/bin/llama-server.exe");
  EXPECT_EQ(find(TarBuilder().file("build/bin/llama-server.exe", ""), "linux", "llama-server"),
            "executablePath|was not found in archive");
}

class ReleaseArchiveExtractTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"halyx-extract"};
  std::string dest = tmp.path() + "/dest";
  void SetUp() override { fs::create_directories(dest); }

  errs::Result<ReleaseArchiveExtraction> extract(const std::string& bytes, const ReleaseArtifact& a,
                                                 const ReleaseArchivePlan& p, std::string where = "") {
    BytesReader r(bytes);
    return ExtractReleaseArchive(r, a, p, where.empty() ? dest : where);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ReleaseArchiveExtractTest, WritesEveryFormatWithItsOwnModesUnderAnyUmask) {
  mode_t old = ::umask(077);
  for (std::string format : {"tar.gz", "tar.zst", "zip"}) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    std::string bytes = testing_support::sampleReleaseArchive(format, "bin/llama-server");
    auto a = artifactFor(format);
    auto p = plan(bytes, a);
    ASSERT_TRUE(p.has_value());
    auto x = extract(bytes, a, *p, " " + dest + "/ ");
    ASSERT_TRUE(x.has_value()) << format << ": " << x.error().message();
    EXPECT_EQ(x->Destination, dest);
    EXPECT_EQ(x->ExecutablePath, dest + "/bin/llama-server");
    EXPECT_EQ(modeOf(dest + "/bin/llama-server"), 0755u) << format;
    EXPECT_EQ(modeOf(dest + "/README") & 0755, modeOf(dest + "/README")) << format;
    EXPECT_EQ(modeOf(dest + "/README") & 0111, 0u);
    if (format != "zip") {
      EXPECT_EQ(fs::read_symlink(dest + "/lib/libx.so").string(), "libx.so.1");
    }
  }
  ::umask(old);

  // A zip made without Unix modes still gets an executable 0755.
  ZipEntry exe{"bin/llama-server", "x", 0, false};
  std::string bytes = ZipBuilder().add(exe).bytes();
  auto a = artifactFor("zip");
  auto p = plan(bytes, a);
  fs::remove_all(dest);
  fs::create_directories(dest);
  ASSERT_TRUE(extract(bytes, a, *p).has_value());
  EXPECT_EQ(modeOf(dest + "/bin/llama-server"), 0755u);
}

TEST_F(ReleaseArchiveExtractTest, TheSecondReadingMustEqualThePlan) {
  auto a = artifactFor("tar.gz", "bin/tool");
  std::string planned = testing_support::gzipBytes(TarBuilder().file("bin/tool", "abc", 0755).file("b", "12").bytes());
  auto p = *plan(planned, a);
  auto run = [&](TarBuilder b) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto x = extract(testing_support::gzipBytes(b.bytes()), a, p);
    return x ? "ok" : fieldOf<ReleaseArchiveError>(x.error());
  };
  EXPECT_EQ(run(TarBuilder().file("bin/tool", "abc", 0755).file("b", "12")), "ok");
  EXPECT_EQ(run(TarBuilder().file("bin/tool", "abc", 0755).file("b", "12").file("c", "")),
            "entries|path c was not present in the validated plan");
  EXPECT_EQ(run(TarBuilder().file("bin/tool", "abc", 0755)), "entries|archive did not contain every path from the validated plan");
  EXPECT_EQ(run(TarBuilder().file("bin/tool", "abc", 0755).file("b", "123")), "entries|path b does not match the validated plan");
  EXPECT_FALSE(fs::exists(dest + "/b"));  // refused before anything of it was written

  auto bad_plan = [&](std::function<void(ReleaseArchivePlan&)> edit) {
    ReleaseArchivePlan q = p;
    edit(q);
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto x = extract(planned, a, q);
    return x ? "ok" : fieldOf<ReleaseArchiveError>(x.error());
  };
  EXPECT_EQ(bad_plan([](auto& q) { q.Executable.SizeBytes = 9; }), "plan.executablePath|must match an archive file entry");
  EXPECT_EQ(bad_plan([](auto& q) { q.Entries[1].Path = "./b"; }), "plan.entries.path|must be normalized");
  EXPECT_EQ(bad_plan([](auto& q) { q.Entries[1].Directory = q.Entries[1].Executable = true; }),
            "plan.entries|directory must not also be executable");
  EXPECT_EQ(bad_plan([](auto& q) { q.Entries.clear(); }), "plan.entries|must include archive entries");
  EXPECT_EQ(bad_plan([](auto& q) { q.Executable.Path = "b"; }), "plan.executablePath|must match artifact executablePath");
}

TEST_F(ReleaseArchiveExtractTest, DestinationMustBeAnEmptyRealDirectory) {
  std::string bytes = testing_support::sampleReleaseArchive("tar.gz", "bin/llama-server");
  auto a = artifactFor("tar.gz");
  auto p = *plan(bytes, a);
  fs::create_directories(tmp.path() + "/empty");
  fs::create_directory_symlink(tmp.path() + "/empty", tmp.path() + "/link");
  EXPECT_EQ(fieldOf<ReleaseArchiveError>(extract(bytes, a, p, tmp.path() + "/link").error()),
            "destination|must be an empty real directory");
  tmp.write("dest/.hidden", "");
  EXPECT_EQ(fieldOf<ReleaseArchiveError>(extract(bytes, a, p).error()), "destination|must be empty");
  auto missing = extract(bytes, a, p, tmp.path() + "/missing");
  EXPECT_EQ(missing.error().message().rfind("inspect runtime release archive destination: ", 0), 0u);
  EXPECT_TRUE(errs::has_errno(missing.error(), ENOENT));
}

TEST_F(ReleaseArchiveExtractTest, ZipContentIsCheckedAgainstItsCRCAndSize) {
  auto a = artifactFor("zip");
  auto run = [&](ZipEntry bad) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    std::string bytes = ZipBuilder().file("bin/llama-server", "x", 0100755).add(std::move(bad)).bytes();
    auto p = plan(bytes, a);
    if (!p) return p.error().message();
    auto x = extract(bytes, a, *p);
    return x ? std::string("ok") : x.error().message();
  };
  ZipEntry crc{"data", "payload"};
  crc.crc = 1;
  EXPECT_EQ(run(crc), "write runtime release archive file: zip: checksum error");
  ZipEntry stored_crc{"data", "payload"};
  stored_crc.deflate = false;
  stored_crc.crc = 1;
  EXPECT_EQ(run(stored_crc), "write runtime release archive file: zip: checksum error");
  ZipEntry longer{"data", "payload"};
  longer.declared_size = 3;
  EXPECT_EQ(run(longer), "write runtime release archive file: zip: not a valid zip file");
  ZipEntry shorter{"data", "payload"};
  shorter.declared_size = 9;
  EXPECT_EQ(run(shorter), "write runtime release archive file: unexpected EOF");
}

}  // namespace
}  // namespace halyx::runtimerelease
