#include "testing/ggufwriter/ggufwriter.h"

#include <cstring>
#include <fstream>

namespace halyx::testing {

std::string GGUFWriter::le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string GGUFWriter::le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string GGUFWriter::gstr(std::string_view s) { return le64(s.size()) + std::string(s); }

void GGUFWriter::header(uint32_t version) { head_ = "GGUF" + le32(version) + le64(0); }

GGUFWriter& GGUFWriter::raw(std::string_view key, std::string_view type_and_value) {
  body_ += gstr(key);
  body_ += type_and_value;
  ++count_;
  return *this;
}

GGUFWriter& GGUFWriter::str(std::string_view key, std::string_view value) { return raw(key, le32(String) + gstr(value)); }
GGUFWriter& GGUFWriter::u32(std::string_view key, uint32_t value) { return raw(key, le32(U32) + le32(value)); }
GGUFWriter& GGUFWriter::u64(std::string_view key, uint64_t value) { return raw(key, le32(U64) + le64(value)); }

GGUFWriter& GGUFWriter::f32(std::string_view key, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return raw(key, le32(F32) + le32(bits));
}

GGUFWriter& GGUFWriter::f64(std::string_view key, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return raw(key, le32(F64) + le64(bits));
}

GGUFWriter& GGUFWriter::strings(std::string_view key, const std::vector<std::string>& values) {
  std::string v = le32(Array) + le32(String) + le64(values.size());
  for (const auto& s : values) v += gstr(s);
  return raw(key, v);
}

GGUFWriter& GGUFWriter::u32s(std::string_view key, const std::vector<uint32_t>& values) {
  std::string v = le32(Array) + le32(U32) + le64(values.size());
  for (auto x : values) v += le32(x);
  return raw(key, v);
}

std::string GGUFWriter::bytes() const { return bytes(count_); }
std::string GGUFWriter::bytes(uint64_t count) const { return head_ + le64(count) + body_; }

bool GGUFWriter::write(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes();
  return static_cast<bool>(out);
}

}  // namespace halyx::testing
