// The header and key-value metadata of a GGUF model file, read without ever
// touching tensor information or data. Every read is bounded, so a damaged
// or hostile file fails with a message instead of exhausting memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/http/body.h"

namespace halyx::ggufmeta {

inline constexpr uint64_t maxMetadataKeyBytes = 4096;
inline constexpr uint64_t maxStringBytes = uint64_t{32} << 20;
inline constexpr uint64_t maxArrayValues = 5'000'000;
inline constexpr int maxArrayDepth = 4;
inline constexpr uint64_t maxClassificationStringBytes = 65536;
inline constexpr uint64_t maxClassificationTags = 256;

// The input ended between values; a value cut in the middle gives
// http::ErrUnexpectedEOF.
inline const errs::Error& ErrEOF = errs::sentinel("EOF");

struct Metadata {
  uint32_t Version = 0;
  std::string Architecture;
  std::string TokenizerModel;
  // 64 lower-case hex characters; empty without any "tokenizer." key.
  std::string TokenizerHash;
  uint64_t TokenizerTokens = 0;
  bool TokenizerPresent = false;
};

// A captured scalar: every integer type as signed 64 bits (an unsigned
// 64-bit value keeps its bits), floats as double.
using Scalar = std::variant<int64_t, double, bool, std::string>;
using ScalarKV = std::map<std::string, Scalar>;

struct Classification {
  std::string Architecture;
  std::string Name;
  std::string Type;
  std::vector<std::string> Tags;
  std::string DecisionType;
};

// Any byte source: an open file, a prefix held in memory.
using Reader = http::Body;

errs::Result<Metadata> Parse(Reader& r);
errs::Result<Metadata> ParseFile(const std::string& path);
// The scalars before the first "tokenizer." key.
errs::Result<ScalarKV> ParseHeaderScalars(Reader& r);
// Reads until the keys a memory-fit estimate needs are known; a prefix that
// ends after they were read is a success. On failure the pair holds what
// was read so far beside the error.
struct FitScalars {
  Metadata meta;
  ScalarKV scalars;
  errs::Error err;
};
FitScalars ParseFitScalars(Reader& r);
errs::Result<Classification> ParseClassification(Reader& r);
errs::Result<Classification> ParseClassificationFile(const std::string& path);

// The trained context length; 0 when unknown.
int64_t ContextLength(const Metadata& meta, const ScalarKV& scalars);

}  // namespace halyx::ggufmeta
