// The readers under archive planning and extraction: gzip and Zstandard
// streams, tar headers and contents, and zip archives held in memory read in
// central-directory order with CRC-32 and size checks. Their failures read as
// the usual archive readers word them ("archive/tar: invalid tar header",
// "zip: checksum error", "unexpected EOF").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/runtimerelease/archive.h"

namespace halyx::runtimerelease::formats {

// A gzip stream (one member or several in a row). open reads the header's
// first bytes.
errs::Result<std::unique_ptr<Reader>> openGzip(Reader& compressed);
// A Zstandard stream (one frame or several).
errs::Result<std::unique_ptr<Reader>> openZstd(Reader& compressed);

struct TarHeader {
  std::string Name;
  std::string Linkname;
  char Typeflag = '0';
  int64_t Size = 0;
  int64_t Mode = 0;
  // Extended records said the file is sparse.
  bool Sparse = false;
};

// Tar headers one after another. Extended (pax "x") and long-name ("L", "K")
// records apply to the header after them; a pax global header ("g") is
// returned as a header of its own.
class TarReader {
 public:
  explicit TarReader(Reader& r) : r_(r) {}
  // The next header; nullopt at the end of the archive.
  errs::Result<std::optional<TarHeader>> next();
  // The current entry's content; 0 at its end.
  errs::Result<size_t> read(char* buf, size_t n);

 private:
  errs::Status readBlock(char* block, bool& at_end);
  errs::Status skip(uint64_t n);
  // The body of an extended or long-name record.
  errs::Result<std::string> readBody(int64_t size);

  Reader& r_;
  uint64_t remaining_ = 0;  // content bytes of the current entry
  uint64_t padding_ = 0;    // after them, to the next block
};

// What a zip record's mode says it is.
enum class ZipKind { Regular, Directory, Symlink, Device, CharDevice, NamedPipe, Socket, Irregular };

struct ZipFile {
  std::string Name;
  uint16_t CreatorVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
  uint32_t ExternalAttrs = 0;
  uint64_t HeaderOffset = 0;

  ZipKind Kind() const;
  // The permission bits (0777) as the creator's attributes give them.
  uint32_t Perm() const;
};

class ZipArchive {
 public:
  // The central directory of an archive held in memory; data must outlive
  // the archive and its readers.
  static errs::Result<ZipArchive> open(std::string_view data);
  const std::vector<ZipFile>& files() const { return files_; }
  // The record's content, decompressed; a read past the declared size, a
  // short content or a CRC-32 mismatch fails the read.
  errs::Result<std::unique_ptr<Reader>> openFile(const ZipFile& f) const;

 private:
  std::string_view data_;
  int64_t base_ = 0;
  std::vector<ZipFile> files_;
};

// Reads a whole stream into memory.
errs::Result<std::string> readAll(Reader& r);

}  // namespace halyx::runtimerelease::formats
