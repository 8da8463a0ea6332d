#include "internal/httpwire/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace halyx::httpwire {
namespace {

// An idle connection gives its first-size block back; the next connection on
// the thread reads into the same memory, while a grown buffer is freed.
TEST(RecvBuffer, IdleBlocksAreReusedOnTheirThread) {
  std::thread([] {
    RecvBuffer a;
    char* first = a.prepare(100);
    std::memcpy(first, "hello", 5);
    a.commit(5);
    EXPECT_EQ(a.view(), "hello");
    a.consume(5);
    a.shrink(0);
    EXPECT_EQ(a.room(), 0u);

    RecvBuffer b;
    EXPECT_EQ(b.prepare(100), first);
    EXPECT_EQ(b.room(), kRecvBlockSize);

    // Growing past the first size keeps the bytes; the large block is not kept.
    b.append("abc", 3);
    std::string big(kRecvBlockSize, 'x');
    b.append(big.data(), big.size());
    EXPECT_EQ(b.size(), kRecvBlockSize + 3);
    EXPECT_EQ(b.view().substr(0, 4), "abcx");
    b.consume(b.size());
    b.shrink(0);
    RecvBuffer c;
    EXPECT_EQ(c.prepare(1), first);  // the first block went back when b grew
  }).join();
}

}  // namespace
}  // namespace halyx::httpwire
