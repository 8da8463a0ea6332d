#include "testing/releasearchive/releasearchive.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include <fmt/format.h>

namespace halyx::testing_support {

namespace {

void putOctal(std::string& block, size_t off, size_t len, uint64_t v) {
  std::string text = fmt::format("{:0{}o}", v, len - 1);
  std::memcpy(block.data() + off, text.data(), std::min(text.size(), len - 1));
}

std::string tarHeader(const std::string& name, char type, int64_t size, uint32_t mode, const std::string& link) {
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  putOctal(b, 100, 8, mode);
  putOctal(b, 108, 8, 0);
  putOctal(b, 116, 8, 0);
  putOctal(b, 124, 12, static_cast<uint64_t>(size));
  putOctal(b, 136, 12, 0);
  b[156] = type;
  std::memcpy(b.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(b.data() + 148, chk.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

void padTo512(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

void appendPAX(std::string& out, const std::string& header_name, char type,
               const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [k, v] : records) {
    std::string rec = " " + k + "=" + v + "\n";
    size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    body += std::to_string(len) + rec;
  }
  out += tarHeader(header_name, type, static_cast<int64_t>(body.size()), 0644, "");
  out += body;
  padTo512(out);
}

void le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, uint32_t v) {
  le16(s, static_cast<uint16_t>(v & 0xffff));
  le16(s, static_cast<uint16_t>(v >> 16));
}

// Deflate with the window bits of the wanted framing (-15 raw, 31 gzip).
std::string deflateBytes(std::string_view data, int window_bits, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

TarBuilder& TarBuilder::file(std::string name, std::string content, uint32_t mode) {
  return add(TarEntry{std::move(name), '0', std::move(content), mode, "", {}, {}});
}
TarBuilder& TarBuilder::dir(std::string name) { return add(TarEntry{std::move(name), '5', "", 0755, "", {}, {}}); }
TarBuilder& TarBuilder::symlink(std::string name, std::string target) {
  return add(TarEntry{std::move(name), '2', "", 0777, std::move(target), {}, {}});
}
TarBuilder& TarBuilder::add(TarEntry e) {
  entries_.push_back(std::move(e));
  return *this;
}

std::string TarBuilder::bytes() const {
  std::string out;
  for (const auto& e : entries_) {
    if (!e.pax.empty()) appendPAX(out, "PaxHeader", 'x', e.pax);
    if (e.type == 'g') {
      appendPAX(out, "pax_global_header", 'g', {{"comment", e.content}});
      continue;
    }
    out += tarHeader(e.name, e.type, e.size.value_or(static_cast<int64_t>(e.content.size())), e.mode, e.link);
    out += e.content;
    padTo512(out);
  }
  out.append(1024, '\0');
  return out;
}

ZipBuilder& ZipBuilder::file(std::string name, std::string content, uint32_t unix_mode) {
  ZipEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.unix_mode = unix_mode;
  return add(std::move(e));
}
ZipBuilder& ZipBuilder::dir(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  e.unix_mode = 040755;
  e.deflate = false;
  return add(std::move(e));
}
ZipBuilder& ZipBuilder::add(ZipEntry e) {
  entries_.push_back(std::move(e));
  return *this;
}

std::string ZipBuilder::bytes() const {
  std::string out;
  std::string central;
  for (const auto& e : entries_) {
    std::string data = e.deflate ? deflateBytes(e.content, -15, Z_DEFAULT_COMPRESSION) : e.content;
    uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size())));
    uint32_t usize = e.declared_size.value_or(static_cast<uint32_t>(e.content.size()));
    uint16_t method = e.deflate ? 8 : 0;
    uint32_t offset = static_cast<uint32_t>(out.size());
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, 0);
    le16(out, method);
    le16(out, 0);
    le16(out, 0);
    le32(out, crc);
    le32(out, static_cast<uint32_t>(data.size()));
    le32(out, usize);
    le16(out, static_cast<uint16_t>(e.name.size()));
    le16(out, 0);
    out += e.name;
    out += data;

    le32(central, 0x02014b50);
    le16(central, static_cast<uint16_t>((e.unix_creator ? 3 : 0) << 8 | 20));
    le16(central, 20);
    le16(central, 0);
    le16(central, method);
    le16(central, 0);
    le16(central, 0);
    le32(central, crc);
    le32(central, static_cast<uint32_t>(data.size()));
    le32(central, usize);
    le16(central, static_cast<uint16_t>(e.name.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le32(central, e.unix_creator ? e.unix_mode << 16 : 0);
    le32(central, offset);
    central += e.name;
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<uint16_t>(entries_.size()));
  le16(out, static_cast<uint16_t>(entries_.size()));
  le32(out, static_cast<uint32_t>(central.size()));
  le32(out, cd_offset);
  le16(out, 0);
  return out;
}

std::string gzipBytes(std::string_view data) { return deflateBytes(data, 15 + 16, Z_BEST_SPEED); }

std::string zstdBytes(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  out.resize(n);
  return out;
}

std::string sampleReleaseArchive(std::string_view format, std::string_view exe_path, std::string_view exe_content) {
  std::string exe(exe_path);
  if (format == "zip") {
    return ZipBuilder()
        .dir("lib/")
        .file("lib/libx.so.1", "library")
        .file(exe, std::string(exe_content), 0100755)
        .file("README", "read me")
        .bytes();
  }
  std::string tar = TarBuilder()
                        .dir("lib")
                        .file("lib/libx.so.1", "library")
                        .symlink("lib/libx.so", "libx.so.1")
                        .file(exe, std::string(exe_content), 0755)
                        .file("README", "read me")
                        .bytes();
  return format == "tar.zst" ? zstdBytes(tar) : gzipBytes(tar);
}

}  // namespace halyx::testing_support
