// A tiny writer of GGUF files for tests: the header and key-value entries in
// the file's own little-endian layout, and raw bytes for hostile files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::testing {

class GGUFWriter {
 public:
  enum Type : uint32_t { U8 = 0, I8, U16, I16, U32, I32, F32, Bool, String, Array, U64, I64, F64 };

  explicit GGUFWriter(uint32_t version = 3) { header(version); }

  // Entries in writing order; the count in the header follows them.
  GGUFWriter& str(std::string_view key, std::string_view value);
  GGUFWriter& u32(std::string_view key, uint32_t value);
  GGUFWriter& u64(std::string_view key, uint64_t value);
  GGUFWriter& f32(std::string_view key, float value);
  GGUFWriter& f64(std::string_view key, double value);
  GGUFWriter& strings(std::string_view key, const std::vector<std::string>& values);
  GGUFWriter& u32s(std::string_view key, const std::vector<uint32_t>& values);
  // A key followed by raw bytes standing for its type and value.
  GGUFWriter& raw(std::string_view key, std::string_view type_and_value);

  // The whole file; count overrides the number of entries written.
  std::string bytes() const;
  std::string bytes(uint64_t count) const;
  // Writes the file; false on failure.
  bool write(const std::string& path) const;

  static std::string le32(uint32_t v);
  static std::string le64(uint64_t v);
  static std::string gstr(std::string_view s);

 private:
  void header(uint32_t version);
  std::string head_;
  std::string body_;
  uint64_t count_ = 0;
};

}  // namespace halyx::testing
