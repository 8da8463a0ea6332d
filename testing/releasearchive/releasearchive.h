// Test support: runtime release archives built in memory, hostile ones
// included. Tar entries take any type flag and optional pax records; zip
// entries take any creator, external attributes, method and stored CRC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyx::testing_support {

struct TarEntry {
  std::string name;
  char type = '0';
  std::string content;
  uint32_t mode = 0644;
  std::string link;
  // Written as a pax extended header before the entry.
  std::vector<std::pair<std::string, std::string>> pax;
  // Overrides the size field (the content stays as given).
  std::optional<int64_t> size;
};

class TarBuilder {
 public:
  TarBuilder& file(std::string name, std::string content, uint32_t mode = 0644);
  TarBuilder& dir(std::string name);
  TarBuilder& symlink(std::string name, std::string target);
  TarBuilder& add(TarEntry e);
  // The archive with its two closing zero blocks.
  std::string bytes() const;

 private:
  std::vector<TarEntry> entries_;
};

struct ZipEntry {
  std::string name;
  std::string content;
  // Upper 16 bits of the external attributes for a Unix creator.
  uint32_t unix_mode = 0100644;
  bool unix_creator = true;
  bool deflate = true;
  // Replaces the CRC-32 written in both headers.
  std::optional<uint32_t> crc;
  // Replaces the uncompressed size written in both headers.
  std::optional<uint32_t> declared_size;
};

class ZipBuilder {
 public:
  ZipBuilder& file(std::string name, std::string content, uint32_t unix_mode = 0100644);
  ZipBuilder& dir(std::string name);
  ZipBuilder& add(ZipEntry e);
  std::string bytes() const;

 private:
  std::vector<ZipEntry> entries_;
};

std::string gzipBytes(std::string_view data);
std::string zstdBytes(std::string_view data);

// A release archive in the given format ("tar.gz", "tar.zst", "zip") holding
// the executable at exe_path (mode 0755), a library and a symlink to it.
std::string sampleReleaseArchive(std::string_view format, std::string_view exe_path, std::string_view exe_content = "#!/bin/sh\necho ok\n");

}  // namespace halyx::testing_support
