#include "internal/httpwire/buffer.h"

#include <array>

namespace halyx::httpwire {

namespace {

// A request's thread reads its client's connection and its provider's: a
// handful of blocks covers both, and the thread's count is bounded.
constexpr size_t kSpareBlocks = 4;

struct SpareBlocks {
  std::array<std::unique_ptr<char[]>, kSpareBlocks> blocks;
  size_t count = 0;
};

thread_local SpareBlocks spares;

}  // namespace

std::unique_ptr<char[]> take_spare_block() {
  if (spares.count > 0) return std::move(spares.blocks[--spares.count]);
  return std::make_unique_for_overwrite<char[]>(kRecvBlockSize);
}

void keep_spare_block(std::unique_ptr<char[]> block) {
  if (block && spares.count < kSpareBlocks) spares.blocks[spares.count++] = std::move(block);
}

}  // namespace halyx::httpwire
