#include "internal/credentials/filevault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/base64/base64.h"
#include "internal/entropy/entropy.h"
#include "internal/fileio/fileio.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::credentials {

namespace {

constexpr int kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kAssociatedData = "quav-halyx-credentials-v1";

const errs::Error& err_unsupported() {
  static const errs::Error& e = errs::sentinel("credential file is not a supported sealed store");
  return e;
}

struct Envelope {
  int64_t version = 0;
  std::string nonce;
  std::string ciphertext;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("version", &Envelope::version), jsonx::field("nonce", &Envelope::nonce),
                           jsonx::field("ciphertext", &Envelope::ciphertext));
  }
};

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

std::optional<std::string> hex_decode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return out;
}

}  // namespace

errs::Result<std::array<uint8_t, FileVaultKeySize>> parse_file_vault_key(std::string_view content) {
  auto to_key = [](std::string_view bytes) {
    std::array<uint8_t, FileVaultKeySize> k{};
    std::memcpy(k.data(), bytes.data(), FileVaultKeySize);
    return k;
  };
  if (content.size() == FileVaultKeySize) return to_key(content);
  std::string_view trimmed = textfmt::trim_space(content);
  if (auto h = hex_decode(trimmed); h && h->size() == FileVaultKeySize) {
    auto k = to_key(*h);
    OPENSSL_cleanse(h->data(), h->size());
    return k;
  }
  for (auto form : {base64::Form::Std, base64::Form::RawStd, base64::Form::URL, base64::Form::RawURL}) {
    if (auto b = base64::decode(trimmed, form); b && b->size() == FileVaultKeySize) {
      auto k = to_key(*b);
      OPENSSL_cleanse(b->data(), b->size());
      return k;
    }
  }
  return errs::fail("credential key must be 32 bytes, as raw bytes, hex, or base64");
}

errs::Result<std::shared_ptr<FileVault>> NewFileVault(std::string_view path, std::string_view key_path,
                                                      FileVaultOptions opts) {
  if (textfmt::trim_space(path).empty()) return errs::fail("credential file path is required");
  auto content = fileio::read_file(std::string(key_path));
  if (!content) return errs::fail(errs::wrap(content.error(), "read credential key"));
  auto key = parse_file_vault_key(*content);
  OPENSSL_cleanse(content->data(), content->size());
  if (!key) return errs::fail(key.error());
  auto vault = std::make_shared<FileVault>(std::string(path), *key, std::move(opts));
  OPENSSL_cleanse(key->data(), key->size());
  if (auto loaded = vault->load(); !loaded) return errs::fail(loaded.error());
  return vault;
}

FileVault::FileVault(std::string path, const std::array<uint8_t, FileVaultKeySize>& key, FileVaultOptions opts)
    : path_(std::move(path)), key_(key), opts_(std::move(opts)) {}

FileVault::~FileVault() { OPENSSL_cleanse(key_.data(), key_.size()); }

errs::Result<std::map<std::string, std::string>> FileVault::load() const {
  auto content = fileio::read_file(path_);
  if (!content) {
    if (errs::has_errno(content.error(), ENOENT)) return std::map<std::string, std::string>{};
    return errs::fail(errs::wrap(content.error(), "read credential file"));
  }

  auto env = jsonx::decode<Envelope>(*content);
  if (!env || env->version != kVersion) return errs::fail(err_unsupported());
  auto nonce = base64::decode(env->nonce, base64::Form::Std);
  if (!nonce || nonce->size() != kNonceSize) return errs::fail("credential file nonce is invalid");
  auto sealed = base64::decode(env->ciphertext, base64::Form::Std);
  if (!sealed) return errs::fail(err_unsupported());
  if (sealed->size() < kTagSize) return errs::fail("credential file cannot be opened with this key");

  size_t body = sealed->size() - kTagSize;
  std::string plain(body, '\0');
  CipherCtx cx;
  int len = 0;
  bool ok = cx.p && EVP_DecryptInit_ex(cx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(cx.p, nullptr, nullptr, key_.data(), reinterpret_cast<const uint8_t*>(nonce->data())) == 1 &&
            EVP_DecryptUpdate(cx.p, nullptr, &len, reinterpret_cast<const uint8_t*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(cx.p, reinterpret_cast<uint8_t*>(plain.data()), &len,
                              reinterpret_cast<const uint8_t*>(sealed->data()), static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_SET_TAG, kTagSize, sealed->data() + body) == 1;
  int final_len = 0;
  if (!ok || EVP_DecryptFinal_ex(cx.p, reinterpret_cast<uint8_t*>(plain.data()) + len, &final_len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return errs::fail("credential file cannot be opened with this key");
  }
  auto entries = jsonx::decode<std::map<std::string, std::string>>(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!entries) return errs::fail("credential file content is invalid");
  return std::move(*entries);
}

errs::Status FileVault::save(const std::map<std::string, std::string>& entries) const {
  std::string plain = jsonx::encode(entries);
  std::string nonce(kNonceSize, '\0');
  if (!entropy::read(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return errs::fail("read random nonce: random source failed");
  }
  std::string sealed(plain.size() + kTagSize, '\0');
  CipherCtx cx;
  int len = 0, final_len = 0;
  bool ok = cx.p && EVP_EncryptInit_ex(cx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(cx.p, nullptr, nullptr, key_.data(), reinterpret_cast<const uint8_t*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(cx.p, nullptr, &len, reinterpret_cast<const uint8_t*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_EncryptUpdate(cx.p, reinterpret_cast<uint8_t*>(sealed.data()), &len,
                              reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(cx.p, reinterpret_cast<uint8_t*>(sealed.data()) + len, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + plain.size()) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return errs::fail("seal credential file: cipher failed");

  Envelope env{kVersion, base64::encode(nonce, base64::Form::Std), base64::encode(sealed, base64::Form::Std)};
  std::string text = jsonx::encode(env);

  std::string dir = std::filesystem::path(path_).parent_path().string();
  // New directories are owner-only; an existing one keeps its mode.
  if (auto st = fileio::make_dirs(dir.empty() ? "." : dir, 0700); !st) return st;

  return fileio::replace_file(path_, text, {.mode = 0600, .temp_prefix = ".credentials-", .hooks = {.sync = opts_.sync}});
}

errs::Result<Secret> FileVault::Resolve(const ctx::Context&, const Ref& ref) {
  std::lock_guard lock(mu_);
  auto entries = load();
  if (!entries) return errs::fail(entries.error());
  auto it = entries->find(ref);
  if (it == entries->end()) return errs::fail(ErrNotFound);
  auto secret = NewSecret(std::move(it->second));
  for (auto& [k, v] : *entries) OPENSSL_cleanse(v.data(), v.size());
  return secret;
}

errs::Status FileVault::Store(const ctx::Context&, const Ref& ref, const Secret& secret) {
  std::lock_guard lock(mu_);
  auto entries = load();
  if (!entries) return errs::fail(entries.error());
  (*entries)[ref] = secret.Value();
  auto st = save(*entries);
  for (auto& [k, v] : *entries) OPENSSL_cleanse(v.data(), v.size());
  return st;
}

errs::Status FileVault::Delete(const ctx::Context&, const Ref& ref) {
  std::lock_guard lock(mu_);
  auto entries = load();
  if (!entries) return errs::fail(entries.error());
  auto it = entries->find(ref);
  if (it == entries->end()) return errs::fail(ErrNotFound);
  entries->erase(it);
  auto st = save(*entries);
  for (auto& [k, v] : *entries) OPENSSL_cleanse(v.data(), v.size());
  return st;
}

}  // namespace halyx::credentials
