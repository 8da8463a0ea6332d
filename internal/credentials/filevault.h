// The sealed credential file: every secret in one file, sealed with
// AES-256-GCM under a 32-byte key read from a separate key file.
//
// File: {"version":1,"nonce":"<base64>","ciphertext":"<base64>"}; the
// plaintext is one JSON object of reference → secret, sorted by reference.
// Each operation reads and opens the whole file; each change writes it anew
// through a temporary file, flushed and renamed over the old one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/credentials/credentials.h"

namespace halyx::credentials {

inline constexpr size_t FileVaultKeySize = 32;

struct FileVaultOptions {
  // Flushes the temporary file to stable storage before the rename (fsync when
  // absent). Tests replace it to make a save fail half way.
  std::function<errs::Status(int fd)> sync;
};

class FileVault : public Vault {
 public:
  FileVault(std::string path, const std::array<uint8_t, FileVaultKeySize>& key, FileVaultOptions opts);
  ~FileVault() override;
  FileVault(const FileVault&) = delete;
  FileVault& operator=(const FileVault&) = delete;

  errs::Result<Secret> Resolve(const ctx::Context& c, const Ref& ref) override;
  errs::Status Store(const ctx::Context& c, const Ref& ref, const Secret& secret) override;
  errs::Status Delete(const ctx::Context& c, const Ref& ref) override;

  const std::string& path() const { return path_; }

  // Reads and opens the file; a missing file is an empty map.
  errs::Result<std::map<std::string, std::string>> load() const;

 private:
  errs::Status save(const std::map<std::string, std::string>& entries) const;

  std::mutex mu_;
  std::string path_;
  std::array<uint8_t, FileVaultKeySize> key_;
  FileVaultOptions opts_;
};

errs::Result<std::shared_ptr<FileVault>> NewFileVault(std::string_view path, std::string_view key_path,
                                                      FileVaultOptions opts = {});

// The key in the first form that fits: exactly 32 raw bytes; 64 hex digits;
// base64 (standard padded, standard raw, URL padded, URL raw) of 32 bytes.
errs::Result<std::array<uint8_t, FileVaultKeySize>> parse_file_vault_key(std::string_view content);

}  // namespace halyx::credentials
