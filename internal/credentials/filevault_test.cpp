#include "internal/credentials/filevault.h"

#include <sys/stat.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::credentials {
namespace {

namespace fs = std::filesystem;

using halyx::testing::read_file;
using halyx::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

const std::string kRawKey = "0123456789abcdef0123456789ABCDEF";  // 32 printable bytes

class FileVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    key_path_ = dir_ / "key";
    write_file(key_path_, kRawKey);
    path_ = dir_ / "state" / "sub" / "credentials.sealed";
  }

  std::shared_ptr<FileVault> open(FileVaultOptions opts = {}) {
    auto v = NewFileVault(path_.string(), key_path_.string(), std::move(opts));
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? *v : nullptr;
  }

  halyx::testing::TempDir tmp_{"halyx-filevault"};
  fs::path dir_, key_path_, path_;
  ctx::Context bg = ctx::background();
};

TEST_F(FileVaultTest, KeyForms) {
  std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i));
  struct Case {
    std::string content;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {kRawKey, true},
           {hex + "\n", true},
           {"  " + base64::encode(bytes, base64::Form::Std) + "\n", true},
           {base64::encode(bytes, base64::Form::RawStd), true},
           {base64::encode("\xfb\xff" + bytes.substr(2), base64::Form::URL), true},
           {base64::encode("\xfb\xff" + bytes.substr(2), base64::Form::RawURL), true},
           {kRawKey + "!", false},
           {hex.substr(2), false},
           {"", false},
       }) {
    auto k = parse_file_vault_key(c.content);
    EXPECT_EQ(bool(k), c.ok) << c.content;
    if (!k) {
      EXPECT_EQ(k.error().message(), "credential key must be 32 bytes, as raw bytes, hex, or base64");
    }
  }
  auto k = parse_file_vault_key(hex + "\n");
  EXPECT_EQ(std::string(k->begin(), k->end()), bytes);
}

TEST_F(FileVaultTest, OpenFailures) {
  EXPECT_EQ(NewFileVault("  ", key_path_.string()).error().message(), "credential file path is required");
  auto missing = NewFileVault(path_.string(), (dir_ / "nokey").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read credential key: open " + (dir_ / "nokey").string() + ": no such file or directory");
}

TEST_F(FileVaultTest, FirstStoreCreatesSealedFile) {
  auto v = open();
  EXPECT_TRUE(IsNotFound(v->Resolve(bg, "credential://a/b").error()));
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(v->Store(bg, "credential://a/b", *NewSecret("plain secret!")));
  EXPECT_EQ(mode_of(path_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path_.parent_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(path_), 0600u);

  std::string first = read_file(path_);
  auto env = boost::json::parse(first).as_object();
  ASSERT_EQ(env.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& kv : env) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "nonce", "ciphertext"}));
  EXPECT_EQ(env["version"].as_int64(), 1);
  EXPECT_EQ(env["nonce"].as_string().size(), 16u);
  EXPECT_EQ(first.find('\n'), std::string::npos);
  EXPECT_EQ(first.find("plain secret"), std::string::npos);  // a space: never in base64 by chance

  // Same content, fresh nonce.
  ASSERT_TRUE(v->Store(bg, "credential://a/b", *NewSecret("plain secret!")));
  auto env2 = boost::json::parse(read_file(path_)).as_object();
  EXPECT_NE(env2["nonce"], env["nonce"]);
  EXPECT_NE(env2["ciphertext"], env["ciphertext"]);

  // A second vault over the same file reads what the first wrote.
  ASSERT_TRUE(v->Store(bg, "credential://c/d", *NewSecret(" s2 ")));
  auto again = open();
  EXPECT_EQ(again->Resolve(bg, "credential://c/d")->Value(), " s2 ");
  auto all = again->load();
  EXPECT_EQ(all->size(), 2u);

  ASSERT_TRUE(v->Delete(bg, "credential://a/b"));
  ASSERT_TRUE(v->Delete(bg, "credential://c/d"));
  EXPECT_TRUE(IsNotFound(v->Delete(bg, "credential://c/d").error()));
  EXPECT_TRUE(v->load()->empty());
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(FileVaultTest, WhiteSpaceValueIsEmptySecret) {
  auto v = open();
  auto s = NewSecret("x");
  ASSERT_TRUE(v->Store(bg, "credential://a/b", *s));
  // Store does no emptiness check of its own; a blank value read back is refused.
  ASSERT_TRUE(v->Store(bg, "credential://a/blank", Secret{}));
  EXPECT_TRUE(errs::is(v->Resolve(bg, "credential://a/blank").error(), ErrEmptySecret));
}

TEST_F(FileVaultTest, DamagedOrForeignFiles) {
  auto v = open();
  ASSERT_TRUE(v->Store(bg, "credential://a/b", *NewSecret("s1")));
  std::string good = read_file(path_);
  auto env = boost::json::parse(good).as_object();

  auto with = [&](const char* key, boost::json::value val) {
    auto e = env;
    e[key] = std::move(val);
    return boost::json::serialize(e);
  };
  std::string ct = std::string(env["ciphertext"].as_string());
  auto sealed = *base64::decode(ct);
  sealed[3] ^= 0x01;
  struct Case {
    std::string content, want;
  };
  for (const auto& c : std::vector<Case>{
           {with("ciphertext", boost::json::string(base64::encode(sealed))), "credential file cannot be opened with this key"},
           {with("version", boost::json::value(2)), "credential file is not a supported sealed store"},
           {"", "credential file is not a supported sealed store"},
           {"[]", "credential file is not a supported sealed store"},
           {with("ciphertext", boost::json::string("%%%")), "credential file is not a supported sealed store"},
           {with("nonce", boost::json::string("AAAA")), "credential file nonce is invalid"},
           {with("nonce", boost::json::string("not base64!")), "credential file nonce is invalid"},
       }) {
    write_file(path_, c.content);
    auto got = v->Resolve(bg, "credential://a/b");
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().message(), c.want) << c.content;
    // A store over a file it cannot open leaves the file as it was.
    EXPECT_FALSE(v->Store(bg, "credential://a/b", *NewSecret("other")));
    EXPECT_EQ(read_file(path_), c.content);
    EXPECT_FALSE(NewFileVault(path_.string(), key_path_.string()));
  }

  // Sealed under another key.
  write_file(path_, good);
  write_file(key_path_, std::string(32, 'k'));
  auto foreign = NewFileVault(path_.string(), key_path_.string());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "credential file cannot be opened with this key");
}

TEST_F(FileVaultTest, FailedSaveLeavesOldFileWhole) {
  bool fail = false;
  FileVaultOptions opts;
  opts.sync = [&](int fd) -> errs::Status {
    if (fail) return errs::fail(errs::New("sync: input/output error"));
    ::fsync(fd);
    return {};
  };
  auto v = open(opts);
  ASSERT_TRUE(v->Store(bg, "credential://a/b", *NewSecret("kept")));
  std::string before = read_file(path_);
  fail = true;
  auto st = v->Store(bg, "credential://a/b", *NewSecret("lost"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync: input/output error");
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(v->Resolve(bg, "credential://a/b")->Value(), "kept");
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(path_.parent_path()))
    EXPECT_EQ(e.path().filename(), "credentials.sealed") << e.path();
}

}  // namespace
}  // namespace halyx::credentials
