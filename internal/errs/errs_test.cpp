#include "internal/errs/errs.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace halyx::errs {
namespace {

const Error& ErrNotFound = sentinel("not found");

TEST(Errors, WrapKeepsIdentityThroughLayers) {
  Error e = wrap(wrap(ErrNotFound, "read row"), "open store");
  EXPECT_EQ(e.message(), "open store: read row: not found");
  EXPECT_TRUE(is(e, ErrNotFound));
  EXPECT_FALSE(is(e, sentinel("not found")));  // same text, other identity
  EXPECT_FALSE(wrap(Error{}, "x"));
}

TEST(Errors, ErrorfCollectsEveryErrorArgument) {
  Error a = New("a failed"), b = sentinel("b failed");
  Error e = errorf("step {}: {} / {}", 3, a, b);
  EXPECT_EQ(e.message(), "step 3: a failed / b failed");
  EXPECT_TRUE(is(e, a));
  EXPECT_TRUE(is(e, b));
}

TEST(Errors, JoinDropsEmptyAndKeepsEach) {
  EXPECT_FALSE(join(Error{}, Error{}));
  Error a = New("first");
  EXPECT_EQ(join(Error{}, a), a);
  Error j = join(a, wrap(ErrNotFound, "second"));
  EXPECT_EQ(j.message(), "first\nsecond: not found");
  EXPECT_TRUE(is(j, ErrNotFound));
  EXPECT_TRUE(is(j, a));
}

TEST(Errors, TypedDetailsAndErrno) {
  Error v = wrap(validation("rules[2].pattern", "must not be blank"), "save policy");
  ASSERT_NE(as<ValidationError>(v), nullptr);
  EXPECT_EQ(as<ValidationError>(v)->field, "rules[2].pattern");
  EXPECT_EQ(v.message(), "save policy: rules[2].pattern: must not be blank");
  EXPECT_EQ(as<SysErrno>(v), nullptr);

  Error s = wrap(from_errno(EADDRINUSE, "bind"), "listen tcp 127.0.0.1:1");
  EXPECT_EQ(s.message(), "listen tcp 127.0.0.1:1: bind: address already in use");
  EXPECT_TRUE(has_errno(s, EADDRINUSE));
  EXPECT_FALSE(has_errno(s, EACCES));
  EXPECT_EQ(fmt::format("{}", s), s.message());
}

}  // namespace
}  // namespace halyx::errs
