#include "internal/ggufmeta/ggufmeta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::ggufmeta {

namespace {

enum : uint32_t {
  ggufTypeUint8 = 0,
  ggufTypeInt8 = 1,
  ggufTypeUint16 = 2,
  ggufTypeInt16 = 3,
  ggufTypeUint32 = 4,
  ggufTypeInt32 = 5,
  ggufTypeFloat32 = 6,
  ggufTypeBool = 7,
  ggufTypeString = 8,
  ggufTypeArray = 9,
  ggufTypeUint64 = 10,
  ggufTypeInt64 = 11,
  ggufTypeFloat64 = 12,
};

const errs::Error& errStringTooLarge() {
  static const errs::Error e = errs::New("gguf string is too large");
  return e;
}

// An open file read from its start; closed with the object.
class FileReader : public Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  errs::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return errs::fail(errs::from_errno(errno, "read"));
    }
  }

 private:
  int fd_;
};

errs::Result<std::unique_ptr<FileReader>> open_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::fail(errs::from_errno(errno, "open " + path));
  return std::make_unique<FileReader>(fd);
}

size_t fixed_size(uint32_t type) {
  switch (type) {
    case ggufTypeUint8:
    case ggufTypeInt8:
    case ggufTypeBool:
      return 1;
    case ggufTypeUint16:
    case ggufTypeInt16:
      return 2;
    case ggufTypeUint32:
    case ggufTypeInt32:
    case ggufTypeFloat32:
      return 4;
    case ggufTypeUint64:
    case ggufTypeInt64:
    case ggufTypeFloat64:
      return 8;
    default:
      return 0;
  }
}

errs::Error unsupported(uint32_t type) { return errs::errorf("unsupported gguf metadata type {}", type); }

// Reads exactly n bytes: nothing at all is EOF, a part is unexpected EOF.
class In {
 public:
  explicit In(Reader& r) : r_(r) {}

  errs::Status readN(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto k = r_.read(out + got, n - got);
      if (!k) return errs::fail(k.error());
      if (*k == 0) return errs::fail(got == 0 ? ErrEOF : http::ErrUnexpectedEOF);
      got += *k;
    }
    return {};
  }
  // Discards n bytes; EOF inside is unexpected.
  errs::Status discard(uint64_t n) {
    char buf[8192];
    bool first = true;
    while (n > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      auto st = readN(buf, chunk);
      if (!st) return errs::fail(!first && errs::is(st.error(), ErrEOF) ? http::ErrUnexpectedEOF : st.error());
      first = false;
      n -= chunk;
    }
    return {};
  }
  template <class T>
  errs::Result<T> readLE() {
    unsigned char b[sizeof(T)];
    if (auto st = readN(reinterpret_cast<char*>(b), sizeof b); !st) return errs::fail(st.error());
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof b; ++i) v |= uint64_t{b[i]} << (8 * i);
    return static_cast<T>(v);
  }
  // A length-prefixed string; the bound is checked before any allocation.
  errs::Result<std::string> readBoundedString(uint64_t bound) {
    auto len = readLE<uint64_t>();
    if (!len) return errs::fail(len.error());
    if (*len > bound) return errs::fail(errStringTooLarge());
    std::string s(static_cast<size_t>(*len), '\0');
    if (auto st = readN(s.data(), s.size()); !st) {
      return errs::fail(errs::is(st.error(), ErrEOF) && *len > 0 ? http::ErrUnexpectedEOF : st.error());
    }
    return s;
  }

 private:
  Reader& r_;
};

// Fewer bytes than a value needs, anywhere in it.
bool isTruncatedRead(const errs::Error& err) {
  return errs::is(err, ErrEOF) || errs::is(err, http::ErrUnexpectedEOF);
}

// After a value's first bytes were read, a clean end is a cut value.
errs::Error cut(const errs::Error& err) { return errs::is(err, ErrEOF) ? http::ErrUnexpectedEOF : err; }

errs::Status skipValue(In& in, uint32_t type, int depth) {
  if (size_t n = fixed_size(type)) return in.discard(n);
  if (type == ggufTypeString) {
    auto len = in.readLE<uint64_t>();
    if (!len) return errs::fail(len.error());
    if (*len > maxStringBytes) return errs::fail(errStringTooLarge());
    if (auto st = in.discard(*len); !st) return errs::fail(cut(st.error()));
    return {};
  }
  if (type != ggufTypeArray) return errs::fail(unsupported(type));
  if (depth >= maxArrayDepth) return errs::fail("gguf metadata array nesting is too deep");
  auto elem = in.readLE<uint32_t>();
  if (!elem) return errs::fail(elem.error());
  auto count = in.readLE<uint64_t>();
  if (!count) return errs::fail(cut(count.error()));
  if (*count > maxArrayValues) return errs::fail("gguf metadata array is too large");
  if (size_t n = fixed_size(*elem)) {
    if (auto st = in.discard(*count * n); !st) return errs::fail(cut(st.error()));
    return {};
  }
  for (uint64_t i = 0; i < *count; ++i) {
    if (auto st = skipValue(in, *elem, depth + 1); !st) return errs::fail(cut(st.error()));
  }
  return {};
}

// A scalar by the type table; arrays are skipped (nullopt).
errs::Result<std::optional<Scalar>> captureOrSkip(In& in, uint32_t type) {
  auto as = [](auto v) -> errs::Result<std::optional<Scalar>> { return std::optional<Scalar>(Scalar(v)); };
  switch (type) {
    case ggufTypeUint8: {
      auto v = in.readLE<uint8_t>();
      if (!v) return errs::fail(v.error());
      return as(int64_t{*v});
    }
    case ggufTypeInt8: {
      auto v = in.readLE<uint8_t>();
      if (!v) return errs::fail(v.error());
      return as(int64_t{static_cast<int8_t>(*v)});
    }
    case ggufTypeUint16: {
      auto v = in.readLE<uint16_t>();
      if (!v) return errs::fail(v.error());
      return as(int64_t{*v});
    }
    case ggufTypeInt16: {
      auto v = in.readLE<uint16_t>();
      if (!v) return errs::fail(v.error());
      return as(int64_t{static_cast<int16_t>(*v)});
    }
    case ggufTypeUint32: {
      auto v = in.readLE<uint32_t>();
      if (!v) return errs::fail(v.error());
      return as(int64_t{*v});
    }
    case ggufTypeInt32: {
      auto v = in.readLE<uint32_t>();
      if (!v) return errs::fail(v.error());
      return as(int64_t{static_cast<int32_t>(*v)});
    }
    case ggufTypeFloat32: {
      auto v = in.readLE<uint32_t>();
      if (!v) return errs::fail(v.error());
      float f;
      uint32_t bits = *v;
      std::memcpy(&f, &bits, sizeof f);
      return as(static_cast<double>(f));
    }
    case ggufTypeBool: {
      auto v = in.readLE<uint8_t>();
      if (!v) return errs::fail(v.error());
      return as(*v != 0);
    }
    case ggufTypeString: {
      auto s = in.readBoundedString(maxStringBytes);
      if (!s) return errs::fail(s.error());
      return as(std::move(*s));
    }
    case ggufTypeUint64:
    case ggufTypeInt64: {
      auto v = in.readLE<uint64_t>();
      if (!v) return errs::fail(v.error());
      return as(static_cast<int64_t>(*v));
    }
    case ggufTypeFloat64: {
      auto v = in.readLE<uint64_t>();
      if (!v) return errs::fail(v.error());
      double d;
      uint64_t bits = *v;
      std::memcpy(&d, &bits, sizeof d);
      return as(d);
    }
    case ggufTypeArray:
      if (auto st = skipValue(in, type, 0); !st) return errs::fail(st.error());
      return std::optional<Scalar>();
    default:
      return errs::fail(unsupported(type));
  }
}

std::string le_bytes(uint64_t v, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

void writeHashString(hashing::Sha256& h, std::string_view s) {
  h.update(le_bytes(s.size(), 8));
  h.update(s);
}

// Feeds one value into the key's digest as it streams from the file. The
// count of an array's elements is reported for the token count.
errs::Status hashValue(In& in, hashing::Sha256& h, uint32_t type, int depth, std::string* text, uint64_t* count) {
  if (size_t n = fixed_size(type)) {
    char buf[8];
    if (auto st = in.readN(buf, n); !st) return errs::fail(st.error());
    h.update(std::string_view(buf, n));
    return {};
  }
  if (type == ggufTypeString) {
    auto s = in.readBoundedString(maxStringBytes);
    if (!s) return errs::fail(s.error());
    writeHashString(h, *s);
    if (text) *text = std::move(*s);
    return {};
  }
  if (type != ggufTypeArray) return errs::fail(unsupported(type));
  if (depth >= maxArrayDepth) return errs::fail("gguf metadata array nesting is too deep");
  auto elem = in.readLE<uint32_t>();
  if (!elem) return errs::fail(elem.error());
  auto n = in.readLE<uint64_t>();
  if (!n) return errs::fail(cut(n.error()));
  if (*n > maxArrayValues) return errs::fail("gguf metadata array is too large");
  h.update(le_bytes(*elem, 4));
  h.update(le_bytes(*n, 8));
  if (count) *count = *n;
  for (uint64_t i = 0; i < *n; ++i) {
    if (auto st = hashValue(in, h, *elem, depth + 1, nullptr, nullptr); !st) return errs::fail(cut(st.error()));
  }
  return {};
}

struct Header {
  uint32_t version = 0;
  uint64_t count = 0;
};

errs::Result<Header> readHeader(In& in) {
  char magic[4];
  if (auto st = in.readN(magic, 4); !st) return errs::fail(errs::wrap(st.error(), "read gguf magic"));
  if (std::string_view(magic, 4) != "GGUF") return errs::fail("invalid gguf magic");
  Header h;
  auto v = in.readLE<uint32_t>();
  if (!v) return errs::fail(errs::wrap(v.error(), "read gguf version"));
  h.version = *v;
  auto tensors = in.readLE<uint64_t>();
  if (!tensors) return errs::fail(errs::wrap(tensors.error(), "read gguf tensor count"));
  auto count = in.readLE<uint64_t>();
  if (!count) return errs::fail(errs::wrap(count.error(), "read gguf metadata count"));
  h.count = *count;
  return h;
}

struct Entry {
  std::string key;
  uint32_t type = 0;
};

errs::Result<Entry> readEntryHead(In& in) {
  auto key = in.readBoundedString(maxMetadataKeyBytes);
  if (!key) return errs::fail(errs::wrap(key.error(), "read gguf metadata key"));
  auto type = in.readLE<uint32_t>();
  if (!type) return errs::fail(errs::wrap(type.error(), fmt::format("read gguf metadata type {}", textfmt::quote(*key))));
  return Entry{std::move(*key), *type};
}

bool is_tokenizer(std::string_view key) { return key.starts_with("tokenizer."); }

bool fitScalarsComplete(const Metadata& meta, const ScalarKV& kv) {
  std::string arch = meta.Architecture;
  if (arch.empty()) {
    auto it = kv.find("general.architecture");
    if (it != kv.end() && std::holds_alternative<std::string>(it->second)) arch = std::get<std::string>(it->second);
  }
  if (arch.empty()) return false;
  auto has = [&](std::string_view suffix) { return kv.contains(arch + "." + std::string(suffix)); };
  return (has("block_count") || has("layers")) && has("attention.head_count") &&
         (has("attention.key_length") || has("embedding_length"));
}

}  // namespace

errs::Result<Metadata> Parse(Reader& r) {
  In in(r);
  auto header = readHeader(in);
  if (!header) return errs::fail(header.error());
  Metadata meta;
  meta.Version = header->version;
  std::map<std::string, std::string> digests;
  for (uint64_t i = 0; i < header->count; ++i) {
    auto entry = readEntryHead(in);
    if (!entry) return errs::fail(entry.error());
    const std::string quoted = textfmt::quote(entry->key);
    if (entry->key == "general.architecture" && entry->type == ggufTypeString) {
      auto s = in.readBoundedString(maxStringBytes);
      if (!s) return errs::fail(errs::wrap(s.error(), "read gguf architecture"));
      meta.Architecture = *s;
      continue;
    }
    if (is_tokenizer(entry->key)) {
      hashing::Sha256 h;
      writeHashString(h, entry->key);
      h.update(le_bytes(entry->type, 4));
      std::string text;
      uint64_t count = 0;
      if (auto st = hashValue(in, h, entry->type, 0, &text, &count); !st) {
        return errs::fail(errs::wrap(st.error(), fmt::format("read gguf tokenizer metadata {}", quoted)));
      }
      digests[entry->key] = hashing::hex(h.finish());
      meta.TokenizerPresent = true;
      if (entry->key == "tokenizer.ggml.model" && entry->type == ggufTypeString && !text.empty()) {
        meta.TokenizerModel = text;
      }
      if (entry->key == "tokenizer.ggml.tokens" && entry->type == ggufTypeArray && count > 0) {
        meta.TokenizerTokens = count;
      }
      continue;
    }
    auto v = captureOrSkip(in, entry->type);
    if (!v) return errs::fail(errs::wrap(v.error(), fmt::format("skip gguf metadata {}", quoted)));
  }
  if (!digests.empty()) {
    hashing::Sha256 h;
    for (const auto& [key, digest] : digests) {
      writeHashString(h, key);
      writeHashString(h, digest);
    }
    meta.TokenizerHash = hashing::hex(h.finish());
  }
  return meta;
}

errs::Result<Metadata> ParseFile(const std::string& path) {
  auto f = open_file(path);
  if (!f) return errs::fail(f.error());
  return Parse(**f);
}

errs::Result<ScalarKV> ParseHeaderScalars(Reader& r) {
  In in(r);
  auto header = readHeader(in);
  if (!header) return errs::fail(header.error());
  ScalarKV kv;
  for (uint64_t i = 0; i < header->count; ++i) {
    auto key = in.readBoundedString(maxMetadataKeyBytes);
    if (!key) return errs::fail(errs::wrap(key.error(), "read gguf metadata key"));
    if (is_tokenizer(*key)) break;
    auto type = in.readLE<uint32_t>();
    if (!type) return errs::fail(errs::wrap(type.error(), fmt::format("read gguf metadata type {}", textfmt::quote(*key))));
    auto v = captureOrSkip(in, *type);
    if (!v) return errs::fail(errs::wrap(v.error(), fmt::format("skip gguf metadata {}", textfmt::quote(*key))));
    if (*v) kv[*key] = std::move(**v);
  }
  return kv;
}

FitScalars ParseFitScalars(Reader& r) {
  FitScalars out;
  In in(r);
  auto header = readHeader(in);
  if (!header) {
    out.err = header.error();
    return out;
  }
  out.meta.Version = header->version;
  for (uint64_t i = 0; i < header->count; ++i) {
    auto fail = [&](const errs::Error& err) {
      if (!(fitScalarsComplete(out.meta, out.scalars) && isTruncatedRead(err))) out.err = err;
    };
    auto entry = readEntryHead(in);
    if (!entry) {
      fail(entry.error());
      return out;
    }
    if (is_tokenizer(entry->key) && fitScalarsComplete(out.meta, out.scalars)) {
      out.meta.TokenizerPresent = true;
      return out;
    }
    auto v = captureOrSkip(in, entry->type);
    if (!v) {
      fail(errs::wrap(v.error(), fmt::format("skip gguf metadata {}", textfmt::quote(entry->key))));
      return out;
    }
    if (!*v) continue;
    if (entry->key == "general.architecture" && std::holds_alternative<std::string>(**v)) {
      out.meta.Architecture = std::get<std::string>(**v);
    }
    out.scalars[entry->key] = std::move(**v);
  }
  return out;
}

errs::Result<Classification> ParseClassification(Reader& r) {
  In in(r);
  auto header = readHeader(in);
  if (!header) return errs::fail(header.error());
  Classification c;
  for (uint64_t i = 0; i < header->count; ++i) {
    auto key = in.readBoundedString(maxMetadataKeyBytes);
    if (!key) return errs::fail(errs::wrap(key.error(), "read gguf metadata key"));
    if (is_tokenizer(*key)) break;
    auto type = in.readLE<uint32_t>();
    const std::string quoted = textfmt::quote(*key);
    if (!type) return errs::fail(errs::wrap(type.error(), fmt::format("read gguf metadata type {}", quoted)));
    auto read_error = [&](const errs::Error& e) { return errs::wrap(e, fmt::format("read gguf metadata {}", quoted)); };
    std::string* target = nullptr;
    if (*key == "general.architecture") target = &c.Architecture;
    if (*key == "general.name") target = &c.Name;
    if (*key == "general.type") target = &c.Type;
    if (key->ends_with(".decision.type")) target = &c.DecisionType;
    if (target && *type == ggufTypeString) {
      auto s = in.readBoundedString(maxClassificationStringBytes);
      if (!s) return errs::fail(read_error(s.error()));
      *target = std::move(*s);
      continue;
    }
    if (*key == "general.tags") {
      if (*type != ggufTypeArray) {
        if (auto st = skipValue(in, *type, 0); !st) return errs::fail(read_error(st.error()));
        c.Tags.clear();
        continue;
      }
      auto elem = in.readLE<uint32_t>();
      if (!elem) return errs::fail(read_error(elem.error()));
      auto n = in.readLE<uint64_t>();
      if (!n) return errs::fail(read_error(cut(n.error())));
      if (*n > maxClassificationTags) return errs::fail(read_error(errs::New("classification tag array is too large")));
      std::vector<std::string> tags;
      for (uint64_t k = 0; k < *n; ++k) {
        if (*elem == ggufTypeString) {
          auto s = in.readBoundedString(maxClassificationStringBytes);
          if (!s) return errs::fail(read_error(cut(s.error())));
          tags.push_back(std::move(*s));
        } else if (auto st = skipValue(in, *elem, 1); !st) {
          return errs::fail(read_error(cut(st.error())));
        }
      }
      c.Tags = std::move(tags);
      continue;
    }
    if (auto st = skipValue(in, *type, 0); !st) {
      return errs::fail(errs::wrap(st.error(), fmt::format("skip gguf metadata {}", quoted)));
    }
  }
  return c;
}

errs::Result<Classification> ParseClassificationFile(const std::string& path) {
  auto f = open_file(path);
  if (!f) return errs::fail(f.error());
  return ParseClassification(**f);
}

int64_t ContextLength(const Metadata& meta, const ScalarKV& scalars) {
  std::string arch(textfmt::trim_space(meta.Architecture));
  if (arch.empty()) {
    auto it = scalars.find("general.architecture");
    if (it != scalars.end() && std::holds_alternative<std::string>(it->second)) {
      arch = std::string(textfmt::trim_space(std::get<std::string>(it->second)));
    }
  }
  if (arch.empty()) return 0;
  auto it = scalars.find(arch + ".context_length");
  if (it == scalars.end()) return 0;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i > 0 ? *i : 0;
  if (const auto* d = std::get_if<double>(&it->second)) {
    if (*d > 0 && std::floor(*d) == *d && *d < 9223372036854775808.0) return static_cast<int64_t>(*d);
  }
  return 0;
}

}  // namespace halyx::ggufmeta
