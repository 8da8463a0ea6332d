#include "internal/runtimerelease/formats.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace halyx::runtimerelease::formats {

namespace {

constexpr size_t kInputChunk = 128 * 1024;

const errs::Error& errUnexpectedEOF() {
  static const errs::Error& e = errs::sentinel("unexpected EOF");
  return e;
}
const errs::Error& errTarHeader() {
  static const errs::Error& e = errs::sentinel("archive/tar: invalid tar header");
  return e;
}
const errs::Error& errZipFormat() {
  static const errs::Error& e = errs::sentinel("zip: not a valid zip file");
  return e;
}
const errs::Error& errZipChecksum() {
  static const errs::Error& e = errs::sentinel("zip: checksum error");
  return e;
}
const errs::Error& errZipAlgorithm() {
  static const errs::Error& e = errs::sentinel("zip: unsupported compression algorithm");
  return e;
}

// Fills buf as far as the reader goes; fewer bytes only at its end.
errs::Result<size_t> readFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.read(buf + got, n - got);
    if (!k) return errs::fail(k.error());
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

// ---- gzip

class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader& in) : in_(in), buf_(kInputChunk, '\0') {
    std::memset(&zs_, 0, sizeof zs_);
    inflateInit2(&zs_, 15 + 16);
  }
  ~GzipReader() override { inflateEnd(&zs_); }

  errs::Status start() {
    if (auto st = refill(); !st) return st;
    if (zs_.avail_in == 0) return errs::fail("EOF");
    if (zs_.avail_in < 2 && !in_eof_) {
      // One byte arrived alone: the header check needs the second.
      if (auto st = refillKeeping(); !st) return st;
    }
    if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b) return errs::fail("gzip: invalid header");
    return {};
  }

  errs::Result<size_t> read(char* out, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    n = std::min<size_t>(n, std::numeric_limits<uInt>::max());
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(n);
    while (zs_.avail_out == n) {
      if (zs_.avail_in == 0) {
        if (auto st = refill(); !st) return errs::fail(st.error());
        if (zs_.avail_in == 0) {
          if (member_end_) {
            done_ = true;
            return size_t{0};
          }
          return errs::fail(errUnexpectedEOF());
        }
      }
      if (member_end_) {
        // Another member follows the one that ended.
        if (zs_.avail_in < 2 && !in_eof_) {
          if (auto st = refillKeeping(); !st) return errs::fail(st.error());
        }
        if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b) {
          return errs::fail("gzip: invalid header");
        }
        inflateReset(&zs_);
        member_end_ = false;
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_end_ = true;
        if (zs_.avail_out != n) break;
        continue;
      }
      if (rc == Z_BUF_ERROR) continue;  // needs more input
      if (rc != Z_OK) return errs::fail(fmt::format("gzip: {}", zs_.msg ? zs_.msg : "invalid data"));
    }
    return n - zs_.avail_out;
  }

 private:
  errs::Status refill() {
    if (in_eof_) {
      zs_.avail_in = 0;
      return {};
    }
    auto k = in_.read(buf_.data(), buf_.size());
    if (!k) return errs::fail(k.error());
    if (*k == 0) in_eof_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_in = static_cast<uInt>(*k);
    return {};
  }
  // Keeps the unread input and appends to it.
  errs::Status refillKeeping() {
    std::string rest(reinterpret_cast<char*>(zs_.next_in), zs_.avail_in);
    auto k = in_.read(buf_.data() + rest.size(), buf_.size() - rest.size());
    if (!k) return errs::fail(k.error());
    if (*k == 0) in_eof_ = true;
    std::memmove(buf_.data(), rest.data(), rest.size());
    zs_.next_in = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_in = static_cast<uInt>(rest.size() + *k);
    return {};
  }

  Reader& in_;
  std::string buf_;
  z_stream zs_;
  bool in_eof_ = false;
  bool member_end_ = false;
  bool done_ = false;
};

// ---- zstd

class ZstdReader : public Reader {
 public:
  explicit ZstdReader(Reader& in) : in_(in), buf_(ZSTD_DStreamInSize(), '\0'), ds_(ZSTD_createDStream()) {
    ZSTD_initDStream(ds_);
  }
  ~ZstdReader() override { ZSTD_freeDStream(ds_); }

  errs::Result<size_t> read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    ZSTD_outBuffer o{out, n, 0};
    while (o.pos == 0) {
      if (input_.pos == input_.size) {
        if (eof_) {
          if (frame_open_) return errs::fail(errUnexpectedEOF());
          return size_t{0};
        }
        auto k = in_.read(buf_.data(), buf_.size());
        if (!k) return errs::fail(k.error());
        if (*k == 0) {
          eof_ = true;
          continue;
        }
        input_ = ZSTD_inBuffer{buf_.data(), *k, 0};
      }
      size_t rc = ZSTD_decompressStream(ds_, &o, &input_);
      if (ZSTD_isError(rc)) return errs::fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      frame_open_ = rc != 0;
    }
    return o.pos;
  }

 private:
  Reader& in_;
  std::string buf_;
  ZSTD_DStream* ds_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false;
  bool frame_open_ = false;
};

// ---- tar fields

constexpr size_t kBlock = 512;
// Extended header and long-name bodies larger than this are refused.
constexpr int64_t kMaxSpecialFileSize = 1 << 20;

std::string tarString(const char* field, size_t n) {
  size_t len = 0;
  while (len < n && field[len] != '\0') ++len;
  return std::string(field, len);
}

errs::Result<int64_t> tarNumber(const char* field, size_t n) {
  auto b = reinterpret_cast<const unsigned char*>(field);
  if (n > 0 && (b[0] & 0x80) != 0) {
    // Base-256: big-endian two's complement with the marker bit set.
    bool negative = (b[0] & 0x40) != 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = i == 0 ? static_cast<unsigned char>(b[0] & 0x7f) : b[i];
      if (negative) c = static_cast<unsigned char>(~c & (i == 0 ? 0x7f : 0xff));
      if (i > 0 && v >> 56 != 0) return errs::fail(errTarHeader());
      v = v << 8 | c;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return errs::fail(errTarHeader());
    return negative ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
  }
  size_t start = 0;
  size_t end = n;
  while (start < end && (field[start] == ' ' || field[start] == '\0')) ++start;
  while (end > start && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
  int64_t v = 0;
  for (size_t i = start; i < end; ++i) {
    if (field[i] < '0' || field[i] > '7') return errs::fail(errTarHeader());
    if (v > (std::numeric_limits<int64_t>::max() >> 3)) return errs::fail(errTarHeader());
    v = v * 8 + (field[i] - '0');
  }
  return v;
}

bool tarChecksumValid(const char* block) {
  auto chk = tarNumber(block + 148, 8);
  if (!chk) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *chk == unsigned_sum || *chk == signed_sum;
}

// Header-only kinds carry no content whatever their size field says.
bool headerOnly(char flag) { return flag == '1' || flag == '2' || flag == '3' || flag == '4' || flag == '5' || flag == '6'; }

struct PAXRecords {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<int64_t> size;
  bool sparse = false;
};

errs::Status parsePAX(std::string_view body, PAXRecords& out) {
  while (!body.empty()) {
    size_t sp = body.find(' ');
    if (sp == std::string_view::npos || sp == 0) return errs::fail(errTarHeader());
    int64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (body[i] < '0' || body[i] > '9' || len > (1 << 24)) return errs::fail(errTarHeader());
      len = len * 10 + (body[i] - '0');
    }
    if (len <= static_cast<int64_t>(sp) + 1 || static_cast<size_t>(len) > body.size()) return errs::fail(errTarHeader());
    std::string_view record = body.substr(sp + 1, static_cast<size_t>(len) - sp - 1);
    body.remove_prefix(static_cast<size_t>(len));
    if (record.empty() || record.back() != '\n') return errs::fail(errTarHeader());
    record.remove_suffix(1);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return errs::fail(errTarHeader());
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.linkpath = std::string(value);
    } else if (key == "size") {
      int64_t v = 0;
      if (value.empty()) return errs::fail(errTarHeader());
      for (char c : value) {
        if (c < '0' || c > '9' || v > (std::numeric_limits<int64_t>::max() - 9) / 10) return errs::fail(errTarHeader());
        v = v * 10 + (c - '0');
      }
      out.size = v;
    } else if (key.starts_with("GNU.sparse.")) {
      out.sparse = true;
    }
  }
  return {};
}

// ---- zip fields

uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
uint64_t le64(const char* p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr size_t kCentralLen = 46;
constexpr size_t kEndLen = 22;

// One central-directory header at data[off]; its length, or nullopt when no
// header starts there.
std::optional<size_t> readCentralHeader(std::string_view data, size_t off, ZipFile& f, errs::Error& err) {
  if (off > data.size() || data.size() - off < kCentralLen || le32(data.data() + off) != kCentralSig) return std::nullopt;
  const char* p = data.data() + off;
  f.CreatorVersion = le16(p + 4);
  f.Flags = le16(p + 8);
  f.Method = le16(p + 10);
  f.CRC32 = le32(p + 16);
  uint32_t csize = le32(p + 20);
  uint32_t usize = le32(p + 24);
  size_t name_len = le16(p + 28);
  size_t extra_len = le16(p + 30);
  size_t comment_len = le16(p + 32);
  f.ExternalAttrs = le32(p + 38);
  uint32_t offset = le32(p + 42);
  size_t total = kCentralLen + name_len + extra_len + comment_len;
  if (data.size() - off < total) {
    err = errUnexpectedEOF();
    return std::nullopt;
  }
  f.Name.assign(p + kCentralLen, name_len);
  f.CompressedSize = csize;
  f.UncompressedSize = usize;
  f.HeaderOffset = offset;
  bool need_usize = usize == 0xffffffffu;
  bool need_csize = csize == 0xffffffffu;
  bool need_offset = offset == 0xffffffffu;
  std::string_view extra(p + kCentralLen + name_len, extra_len);
  while (extra.size() >= 4) {
    uint16_t id = le16(extra.data());
    size_t size = le16(extra.data() + 2);
    if (extra.size() - 4 < size) break;
    std::string_view field = extra.substr(4, size);
    extra.remove_prefix(4 + size);
    if (id != 0x0001) continue;
    auto take = [&](uint64_t& out) {
      if (field.size() < 8) return false;
      out = le64(field.data());
      field.remove_prefix(8);
      return true;
    };
    if ((need_usize && !take(f.UncompressedSize)) || (need_csize && !take(f.CompressedSize)) ||
        (need_offset && !take(f.HeaderOffset))) {
      err = errZipFormat();
      return std::nullopt;
    }
    need_usize = need_csize = need_offset = false;
  }
  return total;
}

class ZipFileReader : public Reader {
 public:
  ZipFileReader(std::string_view compressed, const ZipFile& f) : in_(compressed), f_(f) {
    if (f.Method == 8) {
      std::memset(&zs_, 0, sizeof zs_);
      inflateInit2(&zs_, -15);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      zs_.avail_in = static_cast<uInt>(std::min<size_t>(in_.size(), std::numeric_limits<uInt>::max()));
      consumed_ = zs_.avail_in;
      inflating_ = true;
    }
  }
  ~ZipFileReader() override {
    if (inflating_) inflateEnd(&zs_);
  }

  errs::Result<size_t> read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    n = std::min<size_t>(n, std::numeric_limits<uInt>::max());
    size_t got = 0;
    if (f_.Method == 0) {
      got = std::min(n, in_.size() - pos_);
      std::memcpy(out, in_.data() + pos_, got);
      pos_ += got;
    } else if (!stream_end_) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = static_cast<uInt>(n);
      while (zs_.avail_out == n && !stream_end_) {
        if (zs_.avail_in == 0 && consumed_ < in_.size()) {
          size_t more = std::min<size_t>(in_.size() - consumed_, std::numeric_limits<uInt>::max());
          zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data() + consumed_));
          zs_.avail_in = static_cast<uInt>(more);
          consumed_ += more;
        }
        int rc = inflate(&zs_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          stream_end_ = true;
        } else if (rc == Z_BUF_ERROR) {
          if (zs_.avail_in == 0) return errs::fail(errUnexpectedEOF());
        } else if (rc != Z_OK) {
          return errs::fail(fmt::format("flate: {}", zs_.msg ? zs_.msg : "corrupt input"));
        }
      }
      got = n - zs_.avail_out;
    }
    if (got > 0) {
      if (f_.UncompressedSize - read_ < got) return errs::fail(errZipFormat());
      read_ += got;
      crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(out), got);
      return got;
    }
    if (read_ != f_.UncompressedSize) return errs::fail(errUnexpectedEOF());
    if (crc_ != f_.CRC32) return errs::fail(errZipChecksum());
    return size_t{0};
  }

 private:
  std::string_view in_;
  const ZipFile& f_;
  z_stream zs_{};
  bool inflating_ = false;
  bool stream_end_ = false;
  size_t pos_ = 0;
  size_t consumed_ = 0;
  uint64_t read_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
};

}  // namespace

errs::Result<std::unique_ptr<Reader>> openGzip(Reader& compressed) {
  auto r = std::make_unique<GzipReader>(compressed);
  if (auto st = r->start(); !st) return errs::fail(st.error());
  return std::unique_ptr<Reader>(std::move(r));
}

errs::Result<std::unique_ptr<Reader>> openZstd(Reader& compressed) {
  return std::unique_ptr<Reader>(std::make_unique<ZstdReader>(compressed));
}

errs::Result<std::string> readAll(Reader& r) {
  std::string out;
  size_t chunk = 1 << 20;
  for (;;) {
    size_t at = out.size();
    out.resize(at + chunk);
    auto k = r.read(out.data() + at, chunk);
    if (!k) return errs::fail(k.error());
    out.resize(at + *k);
    if (*k == 0) return out;
  }
}

// ---- tar

errs::Status TarReader::readBlock(char* block, bool& at_end) {
  auto got = readFull(r_, block, kBlock);
  if (!got) return errs::fail(got.error());
  at_end = *got == 0;
  if (*got != 0 && *got != kBlock) return errs::fail(errUnexpectedEOF());
  return {};
}

errs::Status TarReader::skip(uint64_t n) {
  char buf[64 * 1024];
  while (n > 0) {
    auto k = r_.read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
    if (!k) return errs::fail(k.error());
    if (*k == 0) return errs::fail(errUnexpectedEOF());
    n -= *k;
  }
  return {};
}

errs::Result<std::string> TarReader::readBody(int64_t size) {
  if (size < 0 || size > kMaxSpecialFileSize) return errs::fail(errTarHeader());
  std::string body(static_cast<size_t>(size), '\0');
  auto got = readFull(r_, body.data(), body.size());
  if (!got) return errs::fail(got.error());
  if (*got != body.size()) return errs::fail(errUnexpectedEOF());
  return body;
}

errs::Result<std::optional<TarHeader>> TarReader::next() {
  if (auto st = skip(remaining_ + padding_); !st) return errs::fail(st.error());
  remaining_ = padding_ = 0;
  PAXRecords pax;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  char block[kBlock];
  for (;;) {
    bool at_end = false;
    if (auto st = readBlock(block, at_end); !st) return errs::fail(st.error());
    if (at_end) return std::optional<TarHeader>();
    bool zero = std::all_of(block, block + kBlock, [](char c) { return c == '\0'; });
    if (zero) {
      if (auto st = readBlock(block, at_end); !st) return errs::fail(st.error());
      if (at_end || std::all_of(block, block + kBlock, [](char c) { return c == '\0'; })) {
        return std::optional<TarHeader>();
      }
      return errs::fail(errTarHeader());
    }
    if (!tarChecksumValid(block)) return errs::fail(errTarHeader());
    TarHeader h;
    std::string_view magic(block + 257, 6);
    std::string_view version(block + 263, 2);
    bool ustar = magic == std::string_view("ustar\0", 6) && version == "00";
    h.Name = tarString(block, 100);
    if (ustar) {
      std::string prefix = tarString(block + 345, 155);
      if (!prefix.empty()) h.Name = prefix + "/" + h.Name;
    }
    h.Linkname = tarString(block + 157, 100);
    h.Typeflag = block[156];
    auto mode = tarNumber(block + 100, 8);
    auto size = tarNumber(block + 124, 12);
    if (!mode || !size) return errs::fail(errTarHeader());
    h.Mode = *mode;
    h.Size = *size;
    if (h.Typeflag == 'x' || h.Typeflag == 'g' || h.Typeflag == 'L' || h.Typeflag == 'K') {
      int64_t body_size = h.Size;
      uint64_t pad = (kBlock - static_cast<uint64_t>(body_size) % kBlock) % kBlock;
      auto body = readBody(body_size);
      if (!body) return errs::fail(body.error());
      if (auto st = skip(pad); !st) return errs::fail(st.error());
      if (h.Typeflag == 'g') {
        // A global header stands on its own; whoever reads it decides.
        PAXRecords global;
        if (auto st = parsePAX(*body, global); !st) return errs::fail(st.error());
        h.Size = 0;
        return std::optional<TarHeader>(std::move(h));
      }
      if (h.Typeflag == 'x') {
        if (auto st = parsePAX(*body, pax); !st) return errs::fail(st.error());
      } else {
        std::string text = tarString(body->data(), body->size());
        (h.Typeflag == 'L' ? long_name : long_link) = std::move(text);
      }
      continue;
    }
    if (long_name) h.Name = *long_name;
    if (long_link) h.Linkname = *long_link;
    if (pax.path) h.Name = *pax.path;
    if (pax.linkpath) h.Linkname = *pax.linkpath;
    if (pax.size) h.Size = *pax.size;
    h.Sparse = pax.sparse;
    if (h.Typeflag == '\0') h.Typeflag = h.Name.ends_with("/") ? '5' : '0';
    if (h.Size < 0) return errs::fail(errTarHeader());
    uint64_t content = headerOnly(h.Typeflag) ? 0 : static_cast<uint64_t>(h.Size);
    remaining_ = content;
    padding_ = (kBlock - content % kBlock) % kBlock;
    return std::optional<TarHeader>(std::move(h));
  }
}

errs::Result<size_t> TarReader::read(char* buf, size_t n) {
  if (remaining_ == 0 || n == 0) return size_t{0};
  auto k = r_.read(buf, static_cast<size_t>(std::min<uint64_t>(n, remaining_)));
  if (!k) return errs::fail(k.error());
  if (*k == 0) return errs::fail(errUnexpectedEOF());
  remaining_ -= *k;
  return *k;
}

// ---- zip

ZipKind ZipFile::Kind() const {
  ZipKind kind = ZipKind::Regular;
  switch (CreatorVersion >> 8) {
    case 3:    // Unix
    case 19: {  // macOS
      uint32_t type = (ExternalAttrs >> 16) & 0170000;
      switch (type) {
        case 0: case 0100000: kind = ZipKind::Regular; break;
        case 0040000: kind = ZipKind::Directory; break;
        case 0120000: kind = ZipKind::Symlink; break;
        case 0060000: kind = ZipKind::Device; break;
        case 0020000: kind = ZipKind::CharDevice; break;
        case 0010000: kind = ZipKind::NamedPipe; break;
        case 0140000: kind = ZipKind::Socket; break;
        default: kind = ZipKind::Irregular; break;
      }
      break;
    }
    case 0:    // FAT
    case 11:   // NTFS
    case 14:   // VFAT
      if ((ExternalAttrs & 0x10) != 0) kind = ZipKind::Directory;
      break;
    default:
      break;
  }
  if (kind == ZipKind::Regular && Name.ends_with("/")) kind = ZipKind::Directory;
  return kind;
}

uint32_t ZipFile::Perm() const {
  switch (CreatorVersion >> 8) {
    case 3:
    case 19:
      return (ExternalAttrs >> 16) & 0777;
    case 0:
    case 11:
    case 14: {
      uint32_t perm = (ExternalAttrs & 0x10) != 0 ? 0777 : 0666;
      if ((ExternalAttrs & 0x01) != 0) perm &= ~0222u;
      return perm;
    }
    default:
      return 0;
  }
}

errs::Result<ZipArchive> ZipArchive::open(std::string_view data) {
  if (data.size() < kEndLen) return errs::fail(errZipFormat());
  // The end record: the last signature whose comment fits in what follows.
  size_t end_off = std::string_view::npos;
  size_t lowest = data.size() > kEndLen + 65535 ? data.size() - kEndLen - 65535 : 0;
  for (size_t i = data.size() - kEndLen + 1; i-- > lowest;) {
    if (le32(data.data() + i) == kEndSig && i + kEndLen + le16(data.data() + i + 20) <= data.size()) {
      end_off = i;
      break;
    }
  }
  if (end_off == std::string_view::npos) return errs::fail(errZipFormat());
  const char* e = data.data() + end_off;
  uint64_t records = le16(e + 10);
  uint64_t dir_size = le32(e + 12);
  uint64_t dir_offset = le32(e + 16);
  int64_t dir_end = static_cast<int64_t>(end_off);
  if (records == 0xffff || dir_size == 0xffff || dir_offset == 0xffffffffu) {
    if (end_off >= 20 && le32(e - 20) == kEnd64LocatorSig) {
      uint64_t at = le64(e - 20 + 8);
      if (at > data.size() || data.size() - at < 56 || le32(data.data() + at) != kEnd64Sig) {
        return errs::fail(errZipFormat());
      }
      const char* z = data.data() + at;
      records = le64(z + 32);
      dir_size = le64(z + 40);
      dir_offset = le64(z + 48);
      dir_end = static_cast<int64_t>(at);
    }
  }
  if (dir_size > static_cast<uint64_t>(dir_end) || dir_offset > static_cast<uint64_t>(dir_end)) {
    return errs::fail(errZipFormat());
  }
  int64_t base = dir_end - static_cast<int64_t>(dir_size) - static_cast<int64_t>(dir_offset);
  int64_t at = base + static_cast<int64_t>(dir_offset);
  if (at < 0 || at >= static_cast<int64_t>(data.size())) return errs::fail(errZipFormat());
  if (base > 0) {
    // Some archives state a wrong base; prefer the plain offsets when a
    // central header is found there.
    ZipFile probe;
    errs::Error ignored;
    if (readCentralHeader(data, static_cast<size_t>(dir_offset), probe, ignored)) base = 0;
  }
  ZipArchive z;
  z.data_ = data;
  z.base_ = base;
  size_t off = static_cast<size_t>(base + static_cast<int64_t>(dir_offset));
  for (;;) {
    ZipFile f;
    errs::Error err;
    auto len = readCentralHeader(data, off, f, err);
    if (err) return errs::fail(err);
    if (!len) break;
    z.files_.push_back(std::move(f));
    off += *len;
  }
  if (static_cast<uint16_t>(z.files_.size()) != static_cast<uint16_t>(records)) return errs::fail(errZipFormat());
  return z;
}

errs::Result<std::unique_ptr<Reader>> ZipArchive::openFile(const ZipFile& f) const {
  uint64_t at = static_cast<uint64_t>(base_) + f.HeaderOffset;
  if (at > data_.size() || data_.size() - at < 30) return errs::fail(errUnexpectedEOF());
  const char* p = data_.data() + at;
  if (le32(p) != kLocalSig) return errs::fail(errZipFormat());
  uint64_t start = at + 30 + le16(p + 26) + le16(p + 28);
  if (start > data_.size() || data_.size() - start < f.CompressedSize) return errs::fail(errUnexpectedEOF());
  if (f.Method != 0 && f.Method != 8) return errs::fail(errZipAlgorithm());
  std::string_view body = data_.substr(start, f.CompressedSize);
  return std::unique_ptr<Reader>(std::make_unique<ZipFileReader>(body, f));
}

}  // namespace halyx::runtimerelease::formats

namespace halyx::runtimerelease {

errs::Result<size_t> FileReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return errs::fail(errs::from_errno(errno, "read"));
  }
}

errs::Result<size_t> BytesReader::read(char* buf, size_t n) {
  size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace halyx::runtimerelease
