/*
 * Checks what callers can rely on in an Error chain: wrapping adds text in front of the message,
 * while the cause, the sentinel and the payload stay reachable from the outermost error. Errors
 * made from errno values and the two states of Result are checked the same way.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvel::base {
namespace {

struct Payload {
  int code;
};

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
}

TEST(Error, WrapKeepsCauseAndFindsSentinelAndPayloadDownTheChain) {
  static const Error kSentinel = Error::Sentinel("the thing is off");
  Error inner = Error::WithPayload("remote failed", Payload{42}, kSentinel);
  // Each Wrapf puts its own text and a colon before the message it wraps, so the last wrap reads
  // first; cause() peels off just that one layer.
  Error outer = Wrapf(Wrapf(inner, "handling {}", "x"), "step {}", 2);
  EXPECT_EQ(outer.message(), "step 2: handling x: remote failed");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_FALSE(outer.Is(ErrNotExist()));
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, 42);
  // A payload type that no link of the chain carries yields null, so the pointer needs a test
  // before use.
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_EQ(outer.cause().message(), "handling x: remote failed");
}

TEST(Error, ErrnoKinds) {
  Error e = Wrapf(FromErrno(ENOENT), "opening {}", "/x/agent.log");
  EXPECT_TRUE(e.Is(ErrNotExist()));
  EXPECT_EQ(e.message(), "opening /x/agent.log: No such file or directory");
  ASSERT_NE(e.As<Errno>(), nullptr);
  EXPECT_EQ(e.As<Errno>()->code, ENOENT);
  EXPECT_TRUE(FromErrno(EACCES).Is(ErrPermission()));
  EXPECT_FALSE(FromErrno(EIO).Is(ErrNotExist()));
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Errorf("no {}", "luck");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no luck");
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_EQ(fmt::format("{}", bad.error()), "no luck");
}

}  // namespace
}  // namespace orvel::base
